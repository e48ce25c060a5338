#include "managers/models/language_pack_table.hpp"

namespace bf::models {

const std::array<LanguagePack, 56> LANGUAGE_PACKS = {{
    {"parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf", "dictation-en-1", "parakeet"},
    {"nemotron-3.5-asr-streaming-0.6b-gguf/nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", "dictation-multi-1", "nemotron"},
    {"canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf", "dictation-multi-2", "canary"},
    {"cohere-transcribe-03-2026-gguf/cohere-transcribe-03-2026-Q5_K_M.gguf", "dictation-multi-3", "cohere"},
    {"whisper-medium-gguf/whisper-medium-Q8_0.gguf", "dictation-multi-4", "whisper"},
    {"Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q5_K_M.gguf", "dictation-multi-5", "voxtral"},
    {"parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf", "dictation-multi-6", "parakeet"},
    {"parakeet-tdt-0.6b-v2-gguf/parakeet-tdt-0.6b-v2-Q8_0.gguf", "dictation-en-2", "parakeet"},
    {"Qwen3-ASR-0.6B-gguf/Qwen3-ASR-0.6B-Q8_0.gguf", "dictation-multi-7", "qwen3"},
    {"Fun-ASR-MLT-Nano-2512-gguf/Fun-ASR-MLT-Nano-2512-Q8_0.gguf", "dictation-multi-8", "fun"},
    {"canary-1b-flash-gguf/canary-1b-flash-Q5_K_M.gguf", "dictation-multi-9", "canary"},
    {"canary-1b-v2-gguf/canary-1b-v2-Q5_K_M.gguf", "dictation-multi-10", "canary"},
    {"canary-qwen-2.5b-gguf/canary-qwen-2.5b-Q5_K_M.gguf", "dictation-en-3", "canary"},
    {"cohere-transcribe-arabic-07-2026-gguf/cohere-transcribe-arabic-07-2026-Q5_K_M.gguf", "dictation-ar-1", "cohere"},
    {"Fun-ASR-Nano-2512-gguf/Fun-ASR-Nano-2512-Q8_0.gguf", "dictation-multi-12", "fun"},
    {"gigaam-v3-ctc-gguf/gigaam-v3-ctc-Q8_0.gguf", "dictation-ru-1", "gigaam"},
    {"gigaam-v3-e2e-ctc-gguf/gigaam-v3-e2e-ctc-Q8_0.gguf", "dictation-ru-2", "gigaam"},
    {"gigaam-v3-rnnt-gguf/gigaam-v3-rnnt-Q8_0.gguf", "dictation-ru-3", "gigaam"},
    {"gigaam-v3-e2e-rnnt-gguf/gigaam-v3-e2e-rnnt-Q8_0.gguf", "dictation-ru-4", "gigaam"},
    {"granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q5_K_M.gguf", "dictation-multi-13", "granite"},
    {"granite-4.0-1b-speech-gguf/granite-4.0-1b-speech-Q5_K_M.gguf", "dictation-multi-14", "granite"},
    {"granite-speech-4.1-2b-gguf/granite-speech-4.1-2b-Q5_K_M.gguf", "dictation-multi-15", "granite"},
    {"granite-speech-4.1-2b-plus-gguf/granite-speech-4.1-2b-plus-Q5_K_M.gguf", "dictation-multi-16", "granite"},
    {"moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf", "dictation-en-5", "moonshine"},
    {"moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf", "dictation-en-6", "moonshine"},
    {"moonshine-base-gguf/moonshine-base-Q8_0.gguf", "dictation-en-7", "moonshine"},
    {"moonshine-streaming-small-gguf/moonshine-streaming-small-Q8_0.gguf", "dictation-en-8", "moonshine"},
    {"moonshine-streaming-medium-gguf/moonshine-streaming-medium-Q8_0.gguf", "dictation-en-9", "moonshine"},
    {"moss-transcribe-diarize-gguf/MOSS-Transcribe-Diarize-Q8_0.gguf", "dictation-multi-17", "moss"},
    {"nemotron-speech-streaming-en-0.6b-gguf/nemotron-speech-streaming-en-0.6b-Q8_0.gguf", "dictation-en-10", "nemotron"},
    {"parakeet-tdt_ctc-110m-gguf/parakeet-tdt_ctc-110m-Q8_0.gguf", "dictation-en-11", "parakeet"},
    {"multitalker-parakeet-streaming-0.6b-v1-gguf/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf", "dictation-en-12", "parakeet"},
    {"parakeet-ctc-0.6b-gguf/parakeet-ctc-0.6b-Q8_0.gguf", "dictation-en-13", "parakeet"},
    {"parakeet-rnnt-0.6b-gguf/parakeet-rnnt-0.6b-Q8_0.gguf", "dictation-en-14", "parakeet"},
    {"parakeet-ctc-1.1b-gguf/parakeet-ctc-1.1b-Q5_K_M.gguf", "dictation-en-15", "parakeet"},
    {"parakeet-primeline-gguf/parakeet-primeline-Q8_0.gguf", "dictation-de-1", "parakeet"},
    {"parakeet-tdt-1.1b-gguf/parakeet-tdt-1.1b-Q5_K_M.gguf", "dictation-en-16", "parakeet"},
    {"parakeet-rnnt-1.1b-gguf/parakeet-rnnt-1.1b-Q5_K_M.gguf", "dictation-en-17", "parakeet"},
    {"parakeet-tdt_ctc-1.1b-gguf/parakeet-tdt_ctc-1.1b-Q5_K_M.gguf", "dictation-en-18", "parakeet"},
    {"Qwen3-ASR-1.7B-gguf/Qwen3-ASR-1.7B-Q5_K_M.gguf", "dictation-multi-18", "qwen3"},
    {"SenseVoiceSmall-gguf/SenseVoiceSmall-Q8_0.gguf", "dictation-multi-19", "sensevoice"},
    {"Voxtral-Mini-3B-2507-gguf/Voxtral-Mini-3B-2507-Q5_K_M.gguf", "dictation-multi-20", "voxtral"},
    {"Voxtral-Small-24B-2507-gguf/Voxtral-Small-24B-2507-Q5_K_M.gguf", "dictation-multi-21", "voxtral"},
    {"whisper-tiny-gguf/whisper-tiny-Q8_0.gguf", "dictation-multi-22", "whisper"},
    {"whisper-tiny.en-gguf/whisper-tiny.en-Q8_0.gguf", "dictation-en-19", "whisper"},
    {"whisper-base-gguf/whisper-base-Q8_0.gguf", "dictation-multi-23", "whisper"},
    {"whisper-base.en-gguf/whisper-base.en-Q8_0.gguf", "dictation-en-20", "whisper"},
    {"whisper-small.en-gguf/whisper-small.en-Q8_0.gguf", "dictation-en-21", "whisper"},
    {"whisper-small-gguf/whisper-small-Q8_0.gguf", "dictation-multi-24", "whisper"},
    {"whisper-medium.en-gguf/whisper-medium.en-Q8_0.gguf", "dictation-en-22", "whisper"},
    {"whisper-large-v3-turbo-gguf/whisper-large-v3-turbo-Q8_0.gguf", "dictation-multi-25", "whisper"},
    {"whisper-large-v3-turbo-ggml/ggml-model.bin", "dictation-he-1", "whisper"},
    {"Breeze-ASR-25-gguf/Breeze-ASR-25-Q5_K_M.gguf", "dictation-zh-3", "whisper"},
    {"whisper-large-gguf/whisper-large-Q5_K_M.gguf", "dictation-multi-26", "whisper"},
    {"whisper-large-v2-gguf/whisper-large-v2-Q5_K_M.gguf", "dictation-multi-27", "whisper"},
    {"whisper-large-v3-gguf/whisper-large-v3-Q5_K_M.gguf", "dictation-multi-28", "whisper"},
}};

const LanguagePack* language_pack_by_file(std::string_view model_file) {
  for (const auto& p : LANGUAGE_PACKS)
    if (p.model_file == model_file) return &p;
  return nullptr;
}

const LanguagePack* language_pack_by_id(std::string_view pack_id) {
  for (const auto& p : LANGUAGE_PACKS)
    if (p.pack_id == pack_id) return &p;
  return nullptr;
}

}  // namespace bf::models
