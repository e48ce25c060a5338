#!/usr/bin/env python3
"""Writes src/managers/models/catalog/catalog.json, the embedded model catalog.

Digests, exact sizes and pinned revisions of the hub files are not known to this tree, so
the document leaves them out (null); a file without a digest is never offered for download.
"""
import json
import pathlib
import sys

WHISPER_LANGS = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro "
                 "da hu ta no th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu "
                 "is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo "
                 "uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su").split()
assert len(WHISPER_LANGS) == 99 and len(set(WHISPER_LANGS)) == 99
EU25 = ("bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk").split()
QWEN = ("zh en yue ar de fr es pt id it ko ru th vi ja tr hi ms nl sv da fi pl cs fil fa el "
        "hu mk ro").split()
FUN_MLT = ("zh en yue ja ko vi id th ms tl ar hi bg hr cs da nl et fi el hu ga lv lt mt pl "
           "pt ro sk sl sv").split()
VOXTRAL = "en es fr pt hi de nl it".split()
COHERE = "en fr de it es pt el nl pl zh ja ko vi ar".split()
GRANITE = "en fr de es pt ja".split()

SET_F32 = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16", "F32"]
SET_BF16 = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "BF16", "F16"]
SET_MOON = ["Q8_0", "F16", "F32"]
SET_LARGE = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16"]

# (folder without "-gguf", name, family, architecture, languages, primary, caps
#  (streaming, translate, lang_detect), file set, default quant, licence, rank, recommended,
#  description)
ROWS = [
    ("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "parakeet", "parakeet", ["en"], None, (True, False, False), SET_F32, "Q8_0", "cc-by-4.0", 2, True, "Fast English dictation with live preview."),
    ("nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", "nemotron", "parakeet", EU25, None, (True, False, False), SET_F32, "Q8_0", "other", 3, True, "Streaming multilingual dictation for European languages."),
    ("canary-180m-flash", "Canary 180M Flash", "canary", "canary", ["en", "de", "es", "fr"], None, (False, True, False), SET_F32, "Q8_0", "cc-by-4.0", 1, True, "Small and quick; English, German, Spanish and French."),
    ("cohere-transcribe-03-2026", "Cohere Transcribe 03-2026", "cohere", "cohere_asr", COHERE, None, (False, False, False), SET_BF16, "Q5_K_M", "apache-2.0", 4, True, "Accurate multilingual transcription."),
    ("whisper-medium", "Whisper Medium", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q8_0", "mit", 5, True, "Multilingual, detects the spoken language; usable for meetings."),
    ("Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime", "voxtral", "voxtral_realtime", VOXTRAL, None, (True, False, True), SET_BF16, "Q5_K_M", "apache-2.0", 6, False, "Realtime speech model with live preview."),
    ("parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", "parakeet", "parakeet", EU25, None, (False, False, True), SET_F32, "Q8_0", "cc-by-4.0", 7, False, "Fast dictation in 25 European languages."),
    ("parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q8_0", "cc-by-4.0", 8, False, "Fast English dictation."),
    ("Qwen3-ASR-0.6B", "Qwen3 ASR 0.6B", "qwen3", "qwen3_asr", QWEN, None, (False, False, True), SET_BF16, "Q8_0", "apache-2.0", 9, False, "Compact multilingual speech model."),
    ("Fun-ASR-MLT-Nano-2512", "Fun ASR MLT Nano 2512", "fun", "funasr_nano", FUN_MLT, None, (False, False, True), SET_BF16, "Q8_0", "apache-2.0", 10, False, "Multilingual nano speech model."),
    ("canary-1b-flash", "Canary 1B Flash", "canary", "canary", ["en", "de", "es", "fr"], None, (False, True, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Canary with one billion parameters; English, German, Spanish and French."),
    ("canary-1b-v2", "Canary 1B v2", "canary", "canary", EU25, None, (False, True, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Canary for 25 European languages with translation."),
    ("canary-qwen-2.5b", "Canary Qwen 2.5B", "canary", "canary_qwen", ["en"], None, (False, False, False), SET_BF16, "Q5_K_M", "cc-by-4.0", None, False, "Large English speech language model."),
    ("cohere-transcribe-arabic-07-2026", "Cohere Transcribe Arabic 07-2026", "cohere", "cohere_asr", ["ar", "en"], ["ar"], (False, False, False), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Cohere transcription tuned for Arabic."),
    ("Fun-ASR-Nano-2512", "Fun ASR Nano 2512", "fun", "funasr_nano", ["zh", "en", "ja"], None, (False, False, True), SET_BF16, "Q8_0", "apache-2.0", None, False, "Nano speech model for Chinese, English and Japanese."),
    ("gigaam-v3-ctc", "GigaAM v3 CTC", "gigaam", "gigaam", ["ru"], None, (False, False, False), SET_F32, "Q8_0", "apache-2.0", None, False, "Russian dictation, CTC head."),
    ("gigaam-v3-e2e-ctc", "GigaAM v3 E2E CTC", "gigaam", "gigaam", ["ru"], None, (False, False, False), SET_F32, "Q8_0", "apache-2.0", None, False, "Russian dictation with punctuation, CTC head."),
    ("gigaam-v3-rnnt", "GigaAM v3 RNN-T", "gigaam", "gigaam", ["ru"], None, (False, False, False), SET_F32, "Q8_0", "apache-2.0", None, False, "Russian dictation, transducer head."),
    ("gigaam-v3-e2e-rnnt", "GigaAM v3 E2E RNN-T", "gigaam", "gigaam", ["ru"], None, (False, False, False), SET_F32, "Q8_0", "apache-2.0", None, False, "Russian dictation with punctuation, transducer head."),
    ("granite-speech-4.1-2b-nar", "Granite Speech 4.1 2B NAR", "granite", "granite_speech_nar", GRANITE, None, (False, True, False), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Non-autoregressive Granite speech model."),
    ("granite-4.0-1b-speech", "Granite 4.0 1B Speech", "granite", "granite_speech", GRANITE, None, (False, True, False), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Granite speech model with one billion parameters."),
    ("granite-speech-4.1-2b", "Granite Speech 4.1 2B", "granite", "granite_speech", GRANITE, None, (False, True, False), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Granite speech model with two billion parameters."),
    ("granite-speech-4.1-2b-plus", "Granite Speech 4.1 2B Plus", "granite", "granite_speech", GRANITE, None, (False, True, False), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Granite speech model, extended."),
    ("moonshine-streaming-tiny", "Moonshine Streaming Tiny", "moonshine", "moonshine_streaming", ["en"], None, (True, False, False), SET_MOON, "Q8_0", "apache-2.0", None, False, "Tiny English streaming model."),
    ("moonshine-tiny", "Moonshine Tiny", "moonshine", "moonshine", ["en"], None, (False, False, False), SET_MOON, "Q8_0", "apache-2.0", None, False, "Tiny English model."),
    ("moonshine-base", "Moonshine Base", "moonshine", "moonshine", ["en"], None, (False, False, False), SET_MOON, "Q8_0", "apache-2.0", None, False, "Small English model."),
    ("moonshine-streaming-small", "Moonshine Streaming Small", "moonshine", "moonshine_streaming", ["en"], None, (True, False, False), SET_MOON, "Q8_0", "apache-2.0", None, False, "Small English streaming model."),
    ("moonshine-streaming-medium", "Moonshine Streaming Medium", "moonshine", "moonshine_streaming", ["en"], None, (True, False, False), SET_MOON, "Q8_0", "apache-2.0", None, False, "Medium English streaming model."),
    ("moss-transcribe-diarize", "MOSS Transcribe Diarize", "moss", "moss", ["zh", "en"], None, (False, False, True), SET_BF16, "Q8_0", "other", None, False, "Transcription with speaker turns."),
    ("nemotron-speech-streaming-en-0.6b", "Nemotron Speech Streaming EN 0.6B", "nemotron", "parakeet", ["en"], None, (True, False, False), SET_F32, "Q8_0", "other", None, False, "Streaming English dictation."),
    ("parakeet-tdt_ctc-110m", "Parakeet TDT-CTC 110M", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q8_0", "cc-by-4.0", None, False, "Very small English model."),
    ("multitalker-parakeet-streaming-0.6b-v1", "Multitalker Parakeet Streaming 0.6B", "parakeet", "parakeet", ["en"], None, (True, False, False), None, "Q8_0", "other", None, False, "Streaming English transcription of overlapping speakers."),
    ("parakeet-ctc-0.6b", "Parakeet CTC 0.6B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q8_0", "cc-by-4.0", None, False, "English dictation, CTC head."),
    ("parakeet-rnnt-0.6b", "Parakeet RNN-T 0.6B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q8_0", "cc-by-4.0", None, False, "English dictation, transducer head."),
    ("parakeet-ctc-1.1b", "Parakeet CTC 1.1B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Larger English model, CTC head."),
    ("parakeet-primeline", "Parakeet Primeline", "parakeet", "parakeet", ["de", "en"], ["de"], (False, False, False), SET_F32, "Q8_0", "other", None, False, "Parakeet tuned for German."),
    ("parakeet-tdt-1.1b", "Parakeet TDT 1.1B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Larger English model, TDT head."),
    ("parakeet-rnnt-1.1b", "Parakeet RNN-T 1.1B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Larger English model, transducer head."),
    ("parakeet-tdt_ctc-1.1b", "Parakeet TDT-CTC 1.1B", "parakeet", "parakeet", ["en"], None, (False, False, False), SET_F32, "Q5_K_M", "cc-by-4.0", None, False, "Larger English model, hybrid head."),
    ("Qwen3-ASR-1.7B", "Qwen3 ASR 1.7B", "qwen3", "qwen3_asr", QWEN, None, (False, False, True), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Larger multilingual speech model."),
    ("SenseVoiceSmall", "SenseVoice Small", "sensevoice", "sensevoice", ["zh", "en", "yue", "ja", "ko"], None, (False, False, True), SET_BF16, "Q8_0", "apache-2.0", None, False, "Quick model for Chinese, Cantonese, English, Japanese and Korean."),
    ("Voxtral-Mini-3B-2507", "Voxtral Mini 3B", "voxtral", "voxtral", VOXTRAL, None, (False, True, True), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Speech language model with three billion parameters."),
    ("Voxtral-Small-24B-2507", "Voxtral Small 24B", "voxtral", "voxtral", VOXTRAL, None, (False, True, True), SET_BF16, "Q5_K_M", "apache-2.0", None, False, "Large speech language model; needs much memory."),
    ("whisper-tiny", "Whisper Tiny", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q8_0", "mit", None, False, "Tiny multilingual model."),
    ("whisper-tiny.en", "Whisper Tiny EN", "whisper", "whisper", ["en"], None, (False, False, False), SET_F32, "Q8_0", "mit", None, False, "Tiny English model."),
    ("whisper-base", "Whisper Base", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q8_0", "mit", None, False, "Small multilingual model."),
    ("whisper-base.en", "Whisper Base EN", "whisper", "whisper", ["en"], None, (False, False, False), SET_F32, "Q8_0", "mit", None, False, "Small English model."),
    ("whisper-small.en", "Whisper Small EN", "whisper", "whisper", ["en"], None, (False, False, False), SET_F32, "Q8_0", "mit", None, False, "English model of medium size."),
    ("whisper-small", "Whisper Small", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q8_0", "mit", None, False, "Multilingual model of medium size."),
    ("whisper-medium.en", "Whisper Medium EN", "whisper", "whisper", ["en"], None, (False, False, False), SET_F32, "Q8_0", "mit", None, False, "Accurate English model."),
    ("whisper-large-v3-turbo", "Whisper Large v3 Turbo", "whisper", "whisper", WHISPER_LANGS, None, (False, False, True), SET_LARGE, "Q8_0", "apache-2.0", None, False, "Fast large multilingual model."),
    ("@ivrit", "Hebrew Ivrit Whisper Turbo", "whisper", "whisper", ["he", "en"], ["he"], (False, False, False), None, "F16", "apache-2.0", None, False, "Whisper turbo tuned for Hebrew."),
    ("Breeze-ASR-25", "Breeze ASR 25", "whisper", "whisper", ["zh", "en"], ["zh"], (False, False, False), SET_F32, "Q5_K_M", "apache-2.0", None, False, "Whisper tuned for Taiwanese Mandarin with English."),
    ("whisper-large", "Whisper Large", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q5_K_M", "mit", None, False, "Large multilingual model."),
    ("whisper-large-v2", "Whisper Large v2", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_F32, "Q5_K_M", "mit", None, False, "Large multilingual model, second version."),
    ("whisper-large-v3", "Whisper Large v3", "whisper", "whisper", WHISPER_LANGS, None, (False, True, True), SET_LARGE, "Q5_K_M", "apache-2.0", None, False, "Large multilingual model, third version."),
]


def quant_file(name, quant):
    return {"filename": name, "quant": quant, "size_bytes": None, "sha256": None}


def row(entry):
    (folder, name, family, arch, langs, primary, caps, fileset, default, lic, rank, rec, desc) = entry
    if folder == "@ivrit":
        rid, slug = "ivrit-ai/whisper-large-v3-turbo-ggml", "hebrew-ivrit-whisper-turbo"
        files = [quant_file("ggml-model.bin", "F16")]
    else:
        rid, slug = f"brookfen/{folder}-gguf", folder
        stem = "MOSS-Transcribe-Diarize" if folder == "moss-transcribe-diarize" else folder
        if fileset is None:  # the multitalker row: a plain and a bundled file per quant
            quants = SET_F32
            files = [quant_file(f"{stem}-{q}.gguf", q) for q in quants]
            files += [quant_file(f"bundle/{stem}-{q}.gguf", q) for q in quants]
        else:
            files = [quant_file(f"{stem}-{q}.gguf", q) for q in fileset]
    out = {
        "id": rid,
        "revision": None,
        "slug": slug,
        "name": name,
        "architecture": arch,
        "family": family,
        "description": desc,
        "license": lic,
        "language_count": len(langs),
        "languages": langs,
    }
    if primary:
        out["primary_languages"] = primary
    out["capabilities"] = {"streaming": caps[0], "translate": caps[1], "lang_detect": caps[2],
                           "timestamps": True}
    out["speed_score"] = None
    out["accuracy_score"] = None
    out["speed_source"] = None
    out["accuracy_source"] = None
    out["files"] = files
    out["default_quant"] = default
    out["recommended"] = rec
    out["recommended_rank"] = rank
    return out


def main():
    doc = {"catalog_version": 2, "generated_at": "2026-12-15T00:00:00Z",
           "models": [row(r) for r in ROWS]}
    assert len(doc["models"]) == 56
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
        pathlib.Path(__file__).resolve().parents[2] / "src/managers/models/catalog/catalog.json")
    target.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
