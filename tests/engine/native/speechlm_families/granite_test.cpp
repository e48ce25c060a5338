// The granite_speech family against its double-precision reference, its prompt and run checks,
// the parsing of word times and speaker turns, and its load refusals.
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm_families/granite_reference.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/speechlm_families/speechlm_harness.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace {

using namespace bf::testing;
namespace fx_ = bf::fixtures;
namespace ref = bf::reference;
namespace gr = transcribe::granite;

struct Loaded {
  ModelPtr model;
  transcribe_status status = 0;
  gr::GraniteModel& m() const { return *static_cast<gr::GraniteModel*>(model.get()); }
};

Loaded load(const fx_::GraniteFixture& fx, const std::function<void(gguf_context*)>& edit = {}) {
  gr::register_granite_arch();
  const std::string path = temp_model_path("granite");
  EXPECT_TRUE(fx_::write_granite_gguf(fx, path, edit));
  Loaded l;
  l.model = load_model_file(path, &l.status);
  std::filesystem::remove(path);
  return l;
}

fx_::GraniteFixture random_fixture(const fx_::GraniteSpec& spec) {
  auto fx = fx_::make_granite_fixture(spec);
  for (const char* name : {"dec.token_embd.weight", "dec.output.weight"})
    steer_embeddings(fx, name, static_cast<size_t>(spec.lm.hidden), fx.eos);
  return fx;
}

struct RefCase {
  const char* name;
  ggml_type type;
  bool chat, tie;
  std::vector<int> cat;
  int samples;
  std::uint64_t seed;
};

class GraniteVsReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(GraniteVsReference, TextMatchesTheReferenceDecoding) {
  const RefCase& c = GetParam();
  fx_::GraniteSpec spec;
  spec.matrix_type = c.type;
  spec.chat_template = c.chat;
  spec.tie_word_embeddings = c.tie;
  spec.cat_hidden_layers = c.cat;
  spec.seed = c.seed;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(c.samples, 6);
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(gr::compute_stacked_mel(*l.m().frontend, clip.data(), static_cast<int32_t>(clip.size()), 1, stacked, T,
                                    "granite"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  ref::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t) feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto audio = ref::granite::audio_embeddings(fx, feats);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(l.m(), nullptr, prefix, suffix), 0);
  ref::chat_lm::Seq prompt;
  for (int id : prefix) prompt.push_back(ref::chat_lm::embedding(fx, id));
  prompt.insert(prompt.end(), audio.begin(), audio.end());
  for (int id : suffix) prompt.push_back(ref::chat_lm::embedding(fx, id));
  const auto want = ref::chat_lm::greedy(fx, ref::granite::decoder_config(fx), prompt, fx.eos, 256);
  std::vector<int32_t> text_ids(want.tokens.begin(), want.tokens.end());
  const bool stopped = text_ids.back() == fx.eos;
  if (stopped) text_ids.pop_back();
  ASSERT_FALSE(text_ids.empty());
  ASSERT_GT(want.min_gap, kMinLead) << "the case hinges on a near tie";

  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp),
            stopped ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(s.get())), l.m().tok.decode(text_ids));
  // The audio vectors themselves, so an encoder fault that leaves the greedy text alone shows.
  const auto& gs = *static_cast<gr::GraniteSession*>(s.get());
  ASSERT_EQ(gs.audio.size(), audio.size() * audio[0].size());
  double diff = 0, scale = 1e-12;
  for (size_t r = 0; r < audio.size(); ++r)
    for (size_t c = 0; c < audio[r].size(); ++c) {
      diff = std::max(diff, std::abs(gs.audio[r * audio[r].size() + c] - audio[r][c]));
      scale = std::max(scale, std::abs(audio[r][c]));
    }
  EXPECT_LT(diff / scale, c.type == GGML_TYPE_F32 ? 1e-3 : 2e-2);
  // The cache holds the prompt and the 256 reserved positions, rounded up to a multiple of 256.
  const int32_t need = static_cast<int32_t>(prompt.size()) + 256;
  EXPECT_EQ(gs.kv.n_ctx, (need + 255) / 256 * 256);
}

// One second leaves a partial last attention block and a padded last projector window; the
// third clip fills both exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteVsReference,
    ::testing::Values(RefCase{"f32_chat_captured_layer", GGML_TYPE_F32, true, false, {1}, 16000, 4},
                      RefCase{"f16_plain_tied", GGML_TYPE_F16, false, true, {}, 16000, 2},
                      RefCase{"f32_whole_blocks_and_windows", GGML_TYPE_F32, true, false, {1}, 3840 * 2 - 80, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// With dumps on, a run writes the features, the encoder's, the projector's and the prefill's
// dumps under their names, stages and shapes, and the projected audio is the reference's.
TEST(Granite, DumpsEncoderProjectorAndPrefill) {
  bf::test::DumpDir dumps;
  fx_::GraniteSpec spec;
  spec.seed = 4;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(16000, 6);
  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(gr::compute_stacked_mel(*l.m().frontend, clip.data(), static_cast<int32_t>(clip.size()), 1, stacked, T,
                                    "granite"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  ref::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t) feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto audio = ref::granite::audio_embeddings(fx, feats);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(l.m(), nullptr, prefix, suffix), 0);
  const int64_t A = static_cast<int64_t>(audio.size()), P = static_cast<int64_t>(prefix.size() + suffix.size()) + A,
                H = 32, V = static_cast<int64_t>(fx.vocab.pieces.size());
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "encoder", {T, static_cast<int64_t>(W)}},
                                 {"enc.input_linear.out", "encoder", {T, 16}},
                                 {"enc.block.0.out", "encoder", {T, 16}},
                                 {"enc.block.1.out", "encoder", {T, 16}},
                                 {"enc.out", "encoder", {T, 32}},  // block 1 kept beside the last
                                 {"proj.out", "projector", {A, H}},
                                 {"dec.token_emb", "decoder", {P, H}},
                                 {"dec.audio_injected", "decoder", {P, H}},
                                 {"dec.block.0.out", "decoder", {P, H}},
                                 {"dec.block.1.out", "decoder", {P, H}},
                                 {"dec.out_before_head", "decoder", {P, H}},
                                 {"dec.logits_raw", "decoder", {V}}});
  const auto qformer = dumps.read("proj.qformer.out");
  ASSERT_TRUE(qformer.has_value());
  EXPECT_EQ(qformer->stage, "projector");
  EXPECT_EQ(dumps.names().size(), 13u);
  const auto proj = dumps.read("proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), audio.size() * H);
  double diff = 0, scale = 1e-12;
  for (size_t r = 0; r < audio.size(); ++r)
    for (size_t c = 0; c < static_cast<size_t>(H); ++c) {
      diff = std::max(diff, std::abs(proj->values[r * H + c] - audio[r][c]));
      scale = std::max(scale, std::abs(audio[r][c]));
    }
  EXPECT_LT(diff / scale, 1e-3);
}

TEST(Granite, HostTablesOfTheEncoder) {
  EXPECT_EQ(gr::make_attention_dists(2, 5), (std::vector<int32_t>{5, 4, 6, 5}));
  const auto m = gr::make_last_block_mask(3, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m[static_cast<size_t>(i * 3)], 0.0f);
    EXPECT_TRUE(std::isinf(m[static_cast<size_t>(i * 3 + 1)]) && std::isinf(m[static_cast<size_t>(i * 3 + 2)]));
  }
  EXPECT_EQ(gr::make_last_block_mask(3, 3), std::vector<float>(9, 0.0f));
}

TEST(Granite, WordTimestampsParse) {
  struct Case {
    std::string text;
    int64_t duration;
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
  };
  const Case cases[] = {
      {"hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}},
      // A lower tag than the one before wraps by 100 s.
      {"a [T:990] b [T:5]", 20000, {{"a", 0, 9900}, {"b", 9900, 10050}}},
      // The word after the last tag ends at the duration or, when later, at the last tag.
      {"a [T:50] tail", 2000, {{"a", 0, 500}, {"tail", 500, 2000}}},
      {"a [T:50] tail", 100, {{"a", 0, 500}, {"tail", 500, 500}}},
      // "_" and empty words are dropped but move the next word's start.
      {"_ [T:10] [T:20] x [T:30]", 1000, {{"x", 200, 300}}},
      // No complete tag: one word holding the whole text.
      {"  just [T: text  ", 700, {{"just [T: text", 0, 700}}},
      {"[T: 12 ]spaced", 900, {{"spaced", 120, 900}}},
  };
  for (const Case& c : cases) {
    std::string clean;
    std::vector<transcribe::Word> words;
    std::vector<transcribe::Segment> segs;
    EXPECT_EQ(gr::parse_word_timestamps(c.text, c.duration, clean, words, segs), !c.words.empty()) << c.text;
    ASSERT_EQ(words.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].start_ms, std::get<1>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].end_ms, std::get<2>(c.words[i])) << c.text;
    }
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].n_words, static_cast<int32_t>(words.size()));
  }
  std::string clean;
  std::vector<transcribe::Word> words;
  std::vector<transcribe::Segment> segs;
  EXPECT_FALSE(gr::parse_word_timestamps("  _ ", 500, clean, words, segs));
  EXPECT_TRUE(segs.empty());
}

TEST(Granite, SpeakerTurnsParse) {
  std::vector<transcribe::Segment> segs;
  std::vector<transcribe::SpeakerSegment> spk;
  std::string full;
  EXPECT_FALSE(gr::parse_speaker_turns("no tags [Speaker x] here", segs, spk, full));
  ASSERT_TRUE(gr::parse_speaker_turns("intro [Speaker 1]: hi there [Speaker 0] stays [Speaker 2]:yo", segs, spk, full));
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "intro");
  EXPECT_EQ(segs[0].speaker, 0);
  EXPECT_EQ(segs[1].text, "hi there [Speaker 0] stays");
  EXPECT_EQ(segs[1].speaker, 1);
  EXPECT_EQ(segs[2].text, "yo");
  EXPECT_EQ(segs[2].speaker, 2);
  ASSERT_EQ(spk.size(), 2u);
  EXPECT_EQ(spk[0].speaker, 1);
  EXPECT_TRUE(std::isnan(spk[0].score));
  EXPECT_EQ(full, "intro hi there [Speaker 0] stays yo");
  // Digits that overflow or run to the end are text.
  EXPECT_FALSE(gr::parse_speaker_turns("[Speaker 99999999999] a [Speaker 3", segs, spk, full));
}

TEST(Granite, PromptTasksAndRunChecks) {
  Loaded l = load(fx_::make_granite_fixture(fx_::GraniteSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto& m = l.m();
  // Windows of 6 frames give 3 tokens each, a frame being two hops; 64 positions for the prompt.
  expect_context_budget(m, 2048, 64, 6.0 / 3.0 * 2.0 * m.hp.fe_hop_length * 1000.0 / m.hp.fe_sample_rate,
                        int64_t{2} * 8 * 2 * 2, 3 * 6.0 / 3.0 * 2.0 * m.hp.fe_hop_length * 1000.0 / m.hp.fe_sample_rate);
  auto rp = run_params();
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(m, &rp, prefix, suffix), 0);
  EXPECT_EQ(m.tok.decode(prefix),
            "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
            "professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
  EXPECT_EQ(m.tok.decode(suffix), "can you transcribe the speech into a written format?<|end_of_text|>\n"
                                  "<|start_of_role|>assistant<|end_of_role|>");
  rp.task = TRANSCRIBE_TASK_TRANSLATE;
  rp.target_language = "ZH-CN";
  ASSERT_EQ(gr::build_prompt(m, &rp, prefix, suffix), 0);
  EXPECT_EQ(m.tok.decode(suffix).substr(0, 40), "can you translate the speech into Mandar");
  rp.target_language = "ko";
  PlogCapture log;
  EXPECT_EQ(gr::build_prompt(m, &rp, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(log.errors().back(), "granite: target_language 'ko' is not advertised");
  rp = run_params();
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  rp.diarize = TRANSCRIBE_CONTROL_ON;
  EXPECT_EQ(gr::build_prompt(m, &rp, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // validate_run, through the C interface: diarization excludes translation and word times.
  SessionPtr s = new_session(l.model.get());
  const auto clip = synthetic_clip(4000, 1);
  auto bad = run_params();
  bad.diarize = TRANSCRIBE_CONTROL_ON;
  bad.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &bad),
            TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_EQ(gr::validate_run(s.get(), &bad), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  bad.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  bad.task = TRANSCRIBE_TASK_TRANSLATE;
  EXPECT_EQ(gr::validate_run(s.get(), &bad), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // Without a chat template the plain form is used.
  fx_::GraniteSpec plain;
  plain.chat_template = false;
  Loaded p = load(fx_::make_granite_fixture(plain));
  ASSERT_NE(p.model, nullptr);
  ASSERT_EQ(gr::build_prompt(p.m(), nullptr, prefix, suffix), 0);
  EXPECT_EQ(p.m().tok.decode(prefix), "USER: ");
  EXPECT_EQ(p.m().tok.decode(suffix), "can you transcribe the speech into a written format?\n ASSISTANT:");
}

TEST(Granite, LoadRefusesFilesItCannotRun) {
  const auto fx = fx_::make_granite_fixture(fx_::GraniteSpec{});
  auto arr = [](std::vector<int32_t> v) {
    return [v](gguf_context* g) {
      gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, v.data(), v.size());
    };
  };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  struct Case {
    std::function<void(gguf_context*)> edit;
    std::string message;
  };
  const Case cases[] = {
      {arr({0}), "granite: cat_hidden_layers entry 0 names no encoder block (entries count blocks from 1)"},
      {arr({2}), "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {arr({1, 1}), "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) "
                    "= 48"},
      {u32("stt.granite.window_size", 4),
       "granite: window_size (4) / downsample_rate (2) must give a positive multiple of 3 queries (windows of at most 4096 frames)"},
      {u32("stt.granite.downsample_rate", 0),
       "granite: window_size (6) / downsample_rate (0) must give a positive multiple of 3 queries (windows of at most 4096 frames)"},
      {u32("stt.granite.encoder.context_size", 9), "granite: context_size (9) > max_pos_emb (8)"},
      {[](gguf_context* g) { gguf_set_val_f32(g, "stt.granite.decoder.residual_multiplier", 0.0f); },
       "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.3, residual=0)"},
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", "per_feature"); },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
  };
  for (const Case& c : cases) {
    PlogCapture log;
    Loaded l = load(fx, c.edit);
    EXPECT_EQ(l.model, nullptr) << c.message;
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty()) << c.message;
    EXPECT_EQ(log.errors().back(), c.message);
  }
  // Word times and speakers are advertised only when the file says so.
  fx_::GraniteSpec quiet;
  quiet.word_timestamps = false;
  quiet.speaker_diarization = false;
  Loaded l = load(fx_::make_granite_fixture(quiet));
  ASSERT_NE(l.model, nullptr);
  EXPECT_EQ(l.m().caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(l.m().features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION), 0u);
}

}  // namespace
