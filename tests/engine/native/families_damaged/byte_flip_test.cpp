// Bytes of a tiny model's header, keys and tensor descriptions, and a sample of its
// tensor data, is flipped in turn: the load either fails with a status or the model runs a
// short clip to a status. Nothing may crash, read out of bounds or leak (checked under
// AddressSanitizer).
#include <fstream>
#include <functional>

#include <gguf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/moss/moss.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"
#include "tools/multitalker_fixture/multitalker_fixture.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"
#include "tools/speechlm_fixture/speechlm_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"
#include "tools/funasr_nano_fixture/funasr_nano_fixture.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"
#include "tools/canary_qwen_fixture/canary_qwen_fixture.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "tools/granite_fixture/granite_fixture.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"
#include "tools/granite_nar_fixture/granite_nar_fixture.hpp"

namespace {

using namespace bf::testing;

struct Family {
  const char* name;
  std::function<bool(const std::string&)> write;
  std::function<void()> register_arch;
  int clip_samples;
  // A live stream over the clip as well, for families that stream.
  bool stream = false;
  bool diarize = false;  // runs ask for diarization (multitalker decoding)
  size_t header_stride = 3;
};

std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ByteFlip : public ::testing::TestWithParam<Family> {};

TEST_P(ByteFlip, EveryFlipLoadsOrFailsCleanly) {
  const Family& f = GetParam();
  f.register_arch();
  const std::string clean = temp_model_path(std::string("flip_clean_") + f.name);
  const std::string path = temp_model_path(std::string("flip_") + f.name);
  ASSERT_TRUE(f.write(clean));
  const std::vector<char> bytes = read_all(clean);
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file(clean.c_str(), gp);
  ASSERT_NE(g, nullptr);
  const size_t data_at = gguf_get_data_offset(g);
  gguf_free(g);
  std::vector<size_t> positions;
  // Every third (or fourth) byte of the header: each length, count, type and value field of
  // four or more bytes is hit, at a varying byte within it.
  for (size_t i = 0; i < data_at; i += f.header_stride) positions.push_back(i);
  for (size_t i = data_at; i < bytes.size(); i += std::max<size_t>(1, (bytes.size() - data_at) / 64))
    positions.push_back(i);
  const auto clip = synthetic_clip(f.clip_samples, 3);
  PlogCapture quiet;
  int loaded = 0, refused = 0;
  for (size_t at : positions) {
    std::vector<char> damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    write_all(path, damaged);
    transcribe_status st = 0;
    ModelPtr m = load_model_file(path, &st);
    if (m == nullptr) {
      EXPECT_NE(st, 0) << "byte " << at;
      ++refused;
      continue;
    }
    ++loaded;
    SessionPtr s = new_session(m.get(), 1);
    auto rp = run_params();
    if (f.diarize) rp.diarize = TRANSCRIBE_CONTROL_ON;
    const transcribe_status rs = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
    EXPECT_GE(rs, 0) << "byte " << at;
    if (f.stream) {
      transcribe_stream_params sp;
      transcribe_stream_params_init(&sp);
      if (transcribe_stream_begin(s.get(), &rp, &sp) == 0) {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        const int32_t half = static_cast<int32_t>(clip.size() / 2);
        EXPECT_GE(transcribe_stream_feed(s.get(), clip.data(), half, &u), 0) << "byte " << at;
        transcribe_stream_update_init(&u);
        EXPECT_GE(transcribe_stream_feed(s.get(), clip.data() + half, half, &u), 0) << "byte " << at;
        transcribe_stream_update_init(&u);
        EXPECT_GE(transcribe_stream_finalize(s.get(), &u), 0) << "byte " << at;
        transcribe_stream_reset(s.get());
      }
    }
    quiet.clear();
  }
  std::printf("%s: %zu flips, %d loaded, %d refused\n", f.name, positions.size(), loaded, refused);
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
  std::filesystem::remove(clean);
  std::filesystem::remove(path);
}

bf::fixtures::SenseVoiceSpec small_sensevoice() {
  bf::fixtures::SenseVoiceSpec s;
  s.n_blocks = 2;
  s.tp_blocks = 1;
  s.d_model = 16;
  s.n_heads = 2;
  s.d_ff = 16;
  s.num_mels = 8;
  s.lfr_m = 2;
  s.lfr_n = 2;
  return s;
}

bf::fixtures::GigaamSpec small_gigaam(const char* head) {
  bf::fixtures::GigaamSpec s;
  s.head = head;
  s.n_layers = 1;
  s.d_model = 16;
  s.n_heads = 2;
  s.d_ff = 16;
  s.num_mels = 8;
  s.n_fft = 64;
  s.win_length = 64;
  s.pred_hidden = 8;
  s.joint_hidden = 8;
  return s;
}

bf::fixtures::MedAsrSpec small_medasr() {
  bf::fixtures::MedAsrSpec s;
  s.n_layers = 1;
  s.hidden = 16;
  s.n_heads = 2;
  s.intermediate = 16;
  s.sub_channels = 8;
  s.num_mels = 8;
  s.n_fft = 64;
  s.win_length = 64;
  return s;
}

bf::fixtures::SortformerSpec small_sortformer() {
  bf::fixtures::SortformerSpec s;
  s.speakers = 2;
  s.n_layers = 1;
  s.d_model = 16;
  s.n_heads = 2;
  s.d_ff = 16;
  s.sub_channels = 4;
  s.num_mels = 16;
  s.tf_d_model = 16;
  s.tf_heads = 2;
  s.tf_d_ff = 16;
  s.chunk_len = 4;
  s.fifo_len = 2;
  s.spkcache_len = 8;
  s.update_period = 2;
  return s;
}

// A cache-aware RNN-T parakeet with a speaker kernel and an embedded diarizer.
bf::fixtures::MultitalkerFixture small_multitalker() {
  bf::fixtures::ParakeetSpec a;
  a.head = "rnnt";
  a.style = "chunked_limited";
  a.att_left = 4;
  a.att_right = 1;
  a.conv_context_left = 2;
  a.conv_context_right = 0;
  a.conv_kernel = 3;
  a.n_layers = 1;
  a.d_model = 16;
  a.n_heads = 2;
  a.d_ff = 16;
  a.sub_channels = 4;
  a.num_mels = 16;
  a.pred_hidden = 8;
  a.joint_hidden = 8;
  a.spk_layers = {0};
  a.add_bg_spk = true;
  a.sampling_frames_first = 1;
  a.pre_encode_cache_size = 9;
  a.drop_extra_pre_encoded = 2;
  return bf::fixtures::make_multitalker_fixture(a, small_sortformer());
}

bf::fixtures::MoonshineSpec small_moonshine() {
  bf::fixtures::MoonshineSpec s;
  s.enc_layers = s.dec_layers = 1;
  s.d_model = 16;
  s.n_heads = 2;
  s.enc_ffn = s.dec_ffn = 16;
  s.channels = {16, 16, 16};
  s.kernels = {8, 3, 3};
  s.strides = {4, 2, 2};
  s.max_positions = 16;
  return s;
}

bf::fixtures::AedSpec small_aed(const char* family) {
  bf::fixtures::AedSpec s;
  s.family = family;
  s.enc_d_model = s.dec_d_model = 16;
  s.enc_heads = s.dec_heads = 2;
  s.enc_d_ff = s.dec_d_ff = 16;
  s.sub_channels = 2;
  s.max_position = 16;
  return s;
}

bf::fixtures::WhisperSpec small_whisper() {
  bf::fixtures::WhisperSpec s;
  s.real_vocab = false;
  s.d_model = 16;
  s.n_heads = 2;
  s.num_mels = 8;
  s.n_audio_ctx = 16;
  s.n_text_ctx = 12;
  s.n_samples = 4800;
  s.nb_max_frames = 30;
  return s;
}

// The legacy whisper format: every header byte, then a sample of the filter bank, the
// vocabulary and the tensor records. The window is always 30 s there, so the decoder's context
// is kept short.
TEST(LegacyWhisperByteFlip, EveryFlipLoadsOrFailsCleanly) {
  transcribe::whisper::register_whisper_arch();
  bf::fixtures::WhisperSpec s;
  s.d_model = 16;
  s.n_heads = 2;
  s.n_text_ctx = 8;
  s.matrix_type = GGML_TYPE_F16;
  const std::string clean = temp_model_path("flip_clean_whisper_bin");
  const std::string path = temp_model_path("flip_whisper_bin");
  ASSERT_TRUE(bf::fixtures::write_whisper_bin(bf::fixtures::make_whisper_fixture(s), clean));
  const std::vector<char> bytes = read_all(clean);
  std::vector<size_t> positions;
  for (size_t i = 0; i < 64; ++i) positions.push_back(i);
  for (size_t i = 64; i < bytes.size(); i += bytes.size() / 48) positions.push_back(i);
  const auto clip = synthetic_clip(1600, 3);
  PlogCapture quiet;
  int loaded = 0, refused = 0;
  for (size_t at : positions) {
    std::vector<char> damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    write_all(path, damaged);
    transcribe_status st = 0;
    ModelPtr m = load_model_file(path, &st);
    if (m == nullptr) {
      EXPECT_NE(st, 0) << "byte " << at;
      ++refused;
      continue;
    }
    ++loaded;
    // Past the header a flip changes a value, a name or a record size, never the geometry a
    // run depends on; a few such models still run.
    if (at >= 64 && loaded % 8 != 0) continue;
    SessionPtr ss = new_session(m.get(), 1);
    auto rp = run_params();
    rp.language = "en";
    EXPECT_GE(transcribe_run(ss.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), 0) << "byte " << at;
    quiet.clear();
  }
  std::printf("whisper .bin: %zu flips, %d loaded, %d refused\n", positions.size(), loaded, refused);
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
  std::filesystem::remove(clean);
  std::filesystem::remove(path);
}

bf::fixtures::MoonshineStreamingSpec small_moonshine_streaming() {
  bf::fixtures::MoonshineStreamingSpec s;
  s.enc_layers = s.dec_layers = 1;
  s.enc_d_model = s.dec_d_model = 16;
  s.enc_heads = s.dec_heads = 2;
  s.enc_head_dim = 8;
  s.enc_ffn = s.dec_ffn = 16;
  s.frame_len = 20;
  s.windows = {3, 2};
  s.max_positions = 24;
  return s;
}

bf::fixtures::FunAsrNanoSpec small_funasr_nano() {
  bf::fixtures::FunAsrNanoSpec s;
  s.n_blocks = 2;
  s.tp_blocks = 1;
  s.d_model = 8;
  s.d_ff = 8;
  s.kernel_size = 3;
  s.num_mels = 4;
  s.lfr_m = 2;
  s.ad_pre_ffn = 8;
  s.ad_block_ffn = 8;
  s.ad_heads = 2;
  s.lm = {1, 16, 16, 2, 1, 8, true};
  return s;
}

bf::fixtures::CanaryQwenSpec small_canary_qwen() {
  bf::fixtures::CanaryQwenSpec s;
  s.enc_layers = 1;
  s.d_model = 8;
  s.n_heads = 2;
  s.d_ff = 8;
  s.conv_kernel = 3;
  s.sub_channels = 2;
  s.lm = {1, 16, 16, 2, 1, 8, true};
  return s;
}

bf::fixtures::GraniteSpec small_granite() {
  bf::fixtures::GraniteSpec s;
  s.enc_layers = 2;
  s.hidden = 8;
  s.head_dim = 4;
  s.num_mels = 4;
  s.ctc_classes = 4;
  s.ff_mult = 1;
  s.conv_expansion = 1;
  s.prj_hidden = 8;
  s.prj_intermediate = 8;
  s.lm = {1, 16, 16, 2, 1, 8, false};
  s.tie_word_embeddings = true;  // the end-of-stream rig acts on the embedding
  return s;
}

bf::fixtures::GraniteNarSpec small_granite_nar() {
  bf::fixtures::GraniteNarSpec s;
  s.enc_layers = 2;
  s.hidden = 8;
  s.head_dim = 4;
  s.num_mels = 4;
  s.ctc_classes = 4;
  s.ff_mult = 1;
  s.conv_expansion = 1;
  s.layer_indices = {1, -1};
  s.prj_hidden = 8;
  s.prj_mlp_ratio = 1;
  s.lm = {1, 16, 16, 2, 1, 8, false};
  return s;
}

std::vector<Family> families() {
  return {Family{"sensevoice",
                             [](const std::string& p) {
                               return bf::fixtures::write_sensevoice_gguf(
                                   bf::fixtures::make_sensevoice_fixture(small_sensevoice()), p);
                             },
                             [] { transcribe::sensevoice::register_sensevoice_arch(); }, 1600},
                      Family{"gigaam_rnnt",
                             [](const std::string& p) {
                               return bf::fixtures::write_gigaam_gguf(
                                   bf::fixtures::make_gigaam_fixture(small_gigaam("rnnt")), p);
                             },
                             [] { transcribe::gigaam::register_gigaam_arch(); }, 1600},
                      Family{"gigaam_ctc",
                             [](const std::string& p) {
                               return bf::fixtures::write_gigaam_gguf(
                                   bf::fixtures::make_gigaam_fixture(small_gigaam("ctc")), p);
                             },
                             [] { transcribe::gigaam::register_gigaam_arch(); }, 1600},
                      Family{"medasr",
                             [](const std::string& p) {
                               return bf::fixtures::write_medasr_gguf(bf::fixtures::make_medasr_fixture(small_medasr()), p);
                             },
                             [] { transcribe::medasr::register_medasr_arch(); }, 1600},
                      Family{"sortformer",
                             [](const std::string& p) {
                               return bf::fixtures::write_sortformer_gguf(
                                   bf::fixtures::make_sortformer_fixture(small_sortformer()), p);
                             },
                             [] { transcribe::sortformer::register_sortformer_arch(); }, 16000},
                      Family{"parakeet_multitalker",
                             [](const std::string& p) {
                               return bf::fixtures::write_multitalker_gguf(small_multitalker(), p);
                             },
                             [] { transcribe::parakeet::register_parakeet_arch(); }, 4000, false, true, 4},
                      Family{"moonshine",
                             [](const std::string& p) {
                               return bf::fixtures::write_moonshine_gguf(
                                   bf::fixtures::make_moonshine_fixture(small_moonshine()), p);
                             },
                             [] { transcribe::moonshine::register_moonshine_arch(); }, 1600},
                      Family{"whisper",
                             [](const std::string& p) {
                               return bf::fixtures::write_whisper_gguf(
                                   bf::fixtures::make_whisper_fixture(small_whisper()), p);
                             },
                             [] { transcribe::whisper::register_whisper_arch(); }, 1600},
                      Family{"canary",
                             [](const std::string& p) {
                               return bf::fixtures::write_aed_gguf(bf::fixtures::make_aed_fixture(small_aed("canary")), p);
                             },
                             [] { transcribe::canary::register_canary_arch(); }, 1600},
                      Family{"cohere_asr",
                             [](const std::string& p) {
                               return bf::fixtures::write_aed_gguf(
                                   bf::fixtures::make_aed_fixture(small_aed("cohere_asr")), p);
                             },
                             [] { transcribe::cohere::register_cohere_arch(); }, 1600},
                      Family{"qwen3_asr",
                             [](const std::string& p) {
                               return bf::fixtures::write_qwen3_asr_gguf(bf::fixtures::rigged_qwen3_asr(), p);
                             },
                             [] { transcribe::qwen3_asr::register_qwen3_asr_arch(); }, 1600},
                      Family{"moonshine_streaming",
                             [](const std::string& p) {
                               return bf::fixtures::write_moonshine_streaming_gguf(
                                   bf::fixtures::make_moonshine_streaming_fixture(small_moonshine_streaming()), p);
                             },
                             [] { transcribe::moonshine_streaming::register_moonshine_streaming_arch(); }, 3200,
                             true},
                      Family{"voxtral",
                             [](const std::string& p) {
                               return bf::fixtures::write_voxtral_gguf(bf::fixtures::rigged_voxtral(), p);
                             },
                             [] { transcribe::voxtral::register_voxtral_arch(); }, 1600},
                      Family{"moss",
                             [](const std::string& p) { return bf::fixtures::write_moss_gguf(bf::fixtures::rigged_moss(), p); },
                             [] { transcribe::moss::register_moss_arch(); }, 1600},
                      Family{"voxtral_realtime",
                             [](const std::string& p) {
                               return bf::fixtures::write_voxtral_realtime_gguf(bf::fixtures::rigged_voxtral_realtime(), p);
                             },
                             [] { transcribe::voxtral_realtime::register_voxtral_realtime_arch(); }, 1600, true},
                      Family{"funasr_nano",
                             [](const std::string& p) {
                               // Decoding stops at once, so the runs of loadable flips stay short.
                               auto fx = bf::fixtures::make_funasr_nano_fixture(small_funasr_nano());
                               bf::fixtures::rig_end_of_stream_first(fx);
                               return bf::fixtures::write_funasr_nano_gguf(fx, p);
                             },
                             [] { transcribe::funasr_nano::register_funasr_nano_arch(); }, 1600},
                      Family{"canary_qwen",
                             [](const std::string& p) {
                               auto fx = bf::fixtures::make_canary_qwen_fixture(small_canary_qwen());
                               bf::fixtures::rig_end_of_stream_first(fx, "dec.blocks.", fx.spec.lm, fx.eos,
                                                                     fx.vocab.id(bf::fixtures::byte_piece('\n')));
                               return bf::fixtures::write_canary_qwen_gguf(fx, p);
                             },
                             [] { transcribe::canary_qwen::register_canary_qwen_arch(); }, 1600},
                      Family{"granite_speech",
                             [](const std::string& p) {
                               auto fx = bf::fixtures::make_granite_fixture(small_granite());
                               bf::fixtures::rig_end_of_stream_first(fx, "dec.blocks.", fx.spec.lm, fx.eos,
                                                                     fx.vocab.id("<|end_of_role|>"));
                               return bf::fixtures::write_granite_gguf(fx, p);
                             },
                             [] { transcribe::granite::register_granite_arch(); }, 1600},
                      Family{"granite_speech_nar",
                             [](const std::string& p) {
                               return bf::fixtures::write_granite_nar_gguf(
                                   bf::fixtures::make_granite_nar_fixture(small_granite_nar()), p);
                             },
                             [] { transcribe::granite_nar::register_granite_nar_arch(); }, 3200}};
}

INSTANTIATE_TEST_SUITE_P(Families, ByteFlip, ::testing::ValuesIn(families()),
                         [](const auto& info) { return std::string(info.param.name); });

// The family's log tag: its name without the variant a table row adds.
std::string log_tag(std::string name) {
  if (name.starts_with("granite_speech")) name.replace(0, 14, "granite");
  for (std::string_view s : {"_rnnt", "_ctc", "_multitalker"})
    if (name.ends_with(s)) name.erase(name.size() - s.size());
  if (name == "cohere_asr") name = "cohere";
  return name;
}

// In a death-test child: the load with the address space held to what the process already
// maps plus `headroom`, the engine's log on stderr, and the load's status as the exit code.
[[noreturn]] void load_within(const std::string& path, uint64_t headroom) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const uint64_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
  rlimit lim{limit, limit};
  setrlimit(RLIMIT_AS, &lim);
  transcribe_log_set([](int, const char* text, void*) { std::fprintf(stderr, "%s\n", text); }, nullptr);
  transcribe_status st = 0;
  ModelPtr m = load_model_file(path, &st);
  std::fflush(stderr);
  _exit(m ? 0 : st);
}

class WeightBuffer : public ::testing::TestWithParam<Family> {};

// A weight buffer the machine cannot give is the family's "ggml_backend_alloc_ctx_tensors
// failed" with status 4; a file whose weights do not bind is refused before that buffer is
// asked for. The file carries 4 GB of ballast (a hole on disk) and the child has 1 GB to spare.
TEST_P(WeightBuffer, AllocationFailsWithStatusFourAfterTheWeightsBind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow memory";
#endif
  const Family& f = GetParam();
  f.register_arch();
  const std::string path = temp_model_path(std::string("ballast_") + f.name);
  const std::string failed = log_tag(f.name) + ": ggml_backend_alloc_ctx_tensors failed";
  ASSERT_TRUE(f.write(path));
  ASSERT_TRUE(bf::gguf_fixture::add_sparse_ballast(path, 4ull << 30));
  EXPECT_EXIT(load_within(path, 1ull << 30), ::testing::ExitedWithCode(4), ::testing::HasSubstr(failed));
  // Only the front end's tensors left: the first missing weight ends the load, no buffer asked.
  ASSERT_TRUE(f.write(path));
  ASSERT_TRUE(bf::gguf_fixture::add_sparse_ballast(
      path, 4ull << 30, [](const std::string& name) { return !name.starts_with("frontend."); }));
  EXPECT_EXIT(load_within(path, 1ull << 30), ::testing::ExitedWithCode(4),
              ::testing::AllOf(::testing::HasSubstr("missing"), ::testing::Not(::testing::HasSubstr(failed))));
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Families, WeightBuffer, ::testing::ValuesIn(families()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
