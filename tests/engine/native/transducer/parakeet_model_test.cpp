#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace {

using namespace bf::testing;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

bf::fixtures::ParakeetSpec base_spec(const std::string& head, const std::string& style = "regular") {
  bf::fixtures::ParakeetSpec s;
  s.head = head;
  s.style = style;
  if (style == "chunked_limited") {
    s.att_left = 8;
    s.att_right = 1;
  }
  return s;
}

// A CTC model whose network is rigged: the subsampling stack samples log-mel bin 8j into
// feature j, the blocks pass their input through (their residual branches are zero), and
// token k reads feature k. A tone at the centre of mel band 8k therefore spells token k.
bf::fixtures::ParakeetFixture rigged_ctc() {
  auto s = base_spec("ctc");
  s.normalize = "none";
  s.use_bias = false;
  s.conv_norm = "layer_norm";
  auto fx = bf::fixtures::make_parakeet_fixture(s);
  const int C = s.sub_channels, d = s.d_model, F3 = 10;
  auto fill = [&](const std::string& name, float v) { fx.set(name, std::vector<float>(fx.find(name)->values.size(), v)); };
  auto centre_tap = [&](const std::string& name) {
    std::vector<float> w(fx.find(name)->values.size(), 0.0f);
    for (int c = 0; c < C; ++c) w[static_cast<size_t>((c * 3 + 1) * 3 + 1)] = 1.0f;
    fx.set(name, w);
  };
  auto identity = [&](const std::string& name) {
    std::vector<float> w(static_cast<size_t>(C * C), 0.0f);
    for (int c = 0; c < C; ++c) w[static_cast<size_t>(c * C + c)] = 1.0f;
    fx.set(name, w);
  };
  centre_tap("enc.pre_encode.conv.0.weight");
  fill("enc.pre_encode.conv.0.bias", 6.0f);  // log-mel of silence (about -16.6) stays below zero
  centre_tap("enc.pre_encode.conv.2.weight");
  centre_tap("enc.pre_encode.conv.5.weight");
  identity("enc.pre_encode.conv.3.weight");
  identity("enc.pre_encode.conv.6.weight");
  for (const char* b : {"2", "3", "5", "6"}) fill(std::string("enc.pre_encode.conv.") + b + ".bias", 0.0f);
  std::vector<float> out(static_cast<size_t>(C * F3 * d), 0.0f);
  for (int j = 0; j < F3; ++j)
    for (int c = 0; c < C; ++c) out[static_cast<size_t>(j * C * F3 + c * F3 + j)] = 1.0f / C;
  fx.set("enc.pre_encode.out.weight", out);
  fill("enc.pre_encode.out.bias", 0.0f);
  for (int l = 0; l < s.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* z : {"ff1.linear2.weight", "ff2.linear2.weight", "attn.linear_out.weight", "conv.pointwise2.weight"})
      fill(p + z, 0.0f);
    fill(p + "norm_out.weight", 1.0f);
    fill(p + "norm_out.bias", 0.0f);
  }
  const int N = static_cast<int>(fx.pieces.size()) + 1;
  std::vector<float> head(static_cast<size_t>(N * d), 0.0f), bias(static_cast<size_t>(N), 0.0f);
  for (int k = 1; k <= 9; ++k) head[static_cast<size_t>(k * d + k)] = 1.0f;
  // Above the 1.48 that a frame with every band equally loud gives (the zeroed last frame).
  bias[static_cast<size_t>(N - 1)] = 2.5f;
  fx.set("head.ctc.weight", head);
  fx.set("head.ctc.bias", bias);
  return fx;
}

double band_centre_hz(int band) {
  const double lo = transcribe::slaney_hz_to_mel(0.0), hi = transcribe::slaney_hz_to_mel(8000.0);
  return transcribe::slaney_mel_to_hz(lo + (hi - lo) * (band + 1) / 81.0);
}

std::vector<float> spell(const std::vector<int>& tokens) {
  std::vector<float> pcm;
  for (int k : tokens) {
    const double f = band_centre_hz(8 * k);
    for (int i = 0; i < 5120; ++i) pcm.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * f * i / 16000.0)));
    pcm.insert(pcm.end(), 3840, 0.0f);
  }
  return pcm;
}

TEST(ParakeetModel, RiggedCtcSpellsAKnownSentence) {
  ModelPtr model = load_fixture(rigged_ctc(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto pcm = spell({1, 2, 3, 4, 5, 6, 7, 1, 8, 9});
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over the lazy dog");
  ASSERT_EQ(transcribe_n_words(s.get()), 9);
  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_get_word(s.get(), 4, &w), 0);
  EXPECT_STREQ(w.text, "jumps");
  EXPECT_EQ(w.n_tokens, 2);
  ASSERT_EQ(transcribe_n_segments(s.get()), 1);
  transcribe_token t;
  transcribe_token_init(&t);
  ASSERT_EQ(transcribe_get_token(s.get(), 1, &t), 0);
  // "quick" is the second tone: it starts at 0.56 s, within one 80 ms frame.
  EXPECT_NEAR(static_cast<double>(t.start_ms), 560.0, 80.0);
  EXPECT_EQ(t.end_ms - t.start_ms, 80);

  // Word timestamps drop the tokens; none keeps only the text.
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
  EXPECT_EQ(transcribe_n_words(s.get()), 9);
  EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_WORD);
}

TEST(ParakeetModel, LanguageTagsAndControlTokensAreFilteredUnlessKept) {
  // Tone 10 spells the language tag "<en-US>"; token 0 is a control token and never wins.
  auto fx = rigged_ctc();
  std::vector<float> head = fx.find("head.ctc.weight")->values;
  head[static_cast<size_t>(10 * 32 + 9)] = 1.0f;  // feature 9 also reads as the tag...
  head[static_cast<size_t>(9 * 32 + 9)] = 0.0f;   // ...instead of "dog"
  fx.set("head.ctc.weight", head);
  ModelPtr model = load_fixture(fx, "rigged_tag");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto pcm = spell({9, 1});
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the");
  EXPECT_STREQ(transcribe_raw_text(s.get()), "<en-US> the");
  rp.keep_special_tokens = 1;
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "<en-US> the");
  // Only a tag: no result at all.
  pcm = spell({9});
  rp.keep_special_tokens = 0;
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_EQ(transcribe_n_segments(s.get()), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "");
}

std::vector<int> ids_of(const transcribe::ResultSet& r) {
  std::vector<int> ids;
  for (const auto& t : r.tokens) ids.push_back(t.id);
  return ids;
}

std::vector<int64_t> times_of(const transcribe::ResultSet& r) {
  std::vector<int64_t> v;
  for (const auto& t : r.tokens) {
    v.push_back(t.start_ms);
    v.push_back(t.end_ms);
  }
  return v;
}

class ParakeetBatch : public ::testing::TestWithParam<bool> {};

// The rigged model, and a random TDT model whose attention and convolutions see the padding.
bf::fixtures::ParakeetFixture batch_fixture(bool random) {
  if (!random) return rigged_ctc();
  auto spec = base_spec("tdt");
  spec.weight_scale = 2.0f;
  auto fx = bf::fixtures::make_parakeet_fixture(spec);
  std::vector<float> w = fx.find("joint.enc.weight")->values;
  for (auto& v : w) v *= 4.0f;
  fx.set("joint.enc.weight", w);
  return fx;
}

TEST_P(ParakeetBatch, GivesEachClipItsSingleRunResult) {
  auto fx = batch_fixture(GetParam());
  ModelPtr model = load_fixture(fx, "batch");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  std::vector<std::vector<float>> clips = {spell({1, 2}), spell({3, 4, 5, 6, 7}), spell({8, 9, 1})};
  if (GetParam()) clips = {synthetic_clip(9000, 1), synthetic_clip(21000, 2), speech_clip(30000)};
  clips[0].resize(clips[0].size() + 1234, 0.0f);  // lengths that are not multiples of a frame
  auto rp = run_params();
  std::vector<transcribe::ResultSet> singles;
  for (const auto& c : clips) {
    ASSERT_EQ(transcribe_run(s.get(), c.data(), static_cast<int32_t>(c.size()), &rp), 0);
    singles.push_back(s->result);
    ASSERT_FALSE(singles.back().tokens.empty());
  }
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& c : clips) {
    ptrs.push_back(c.data());
    counts.push_back(static_cast<int32_t>(c.size()));
  }
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs.data(), counts.data(), 3, &rp), 0);
  ASSERT_EQ(s->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s->batch_results[i].status, 0);
    EXPECT_EQ(ids_of(s->batch_results[i].result), ids_of(singles[i])) << i;
    EXPECT_EQ(times_of(s->batch_results[i].result), times_of(singles[i])) << i;
    EXPECT_EQ(s->batch_results[i].result.full_text, singles[i].full_text) << i;
  }

  // An empty clip gets its own error; the others still get their results.
  counts[1] = 0;
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs.data(), counts.data(), 3, &rp), 0);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(s->batch_results[1].status, 1);
  EXPECT_FALSE(s->batch_results[1].result.present);
  EXPECT_EQ(s->batch_results[0].result.full_text, singles[0].full_text);
  EXPECT_EQ(s->batch_results[2].result.full_text, singles[2].full_text);
}

INSTANTIATE_TEST_SUITE_P(Models, ParakeetBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("random_tdt") : std::string("rigged_ctc"); });

TEST(ParakeetModel, CapabilitiesVariantAndExtensions) {
  struct Case {
    std::string head, style;
    bool file_streaming;
    int streaming;
  };
  for (const Case& c : {Case{"rnnt", "chunked_limited", false, 1}, Case{"tdt", "chunked_limited", true, 0},
                        Case{"ctc", "chunked_limited", false, 0}, Case{"rnnt", "regular", true, 0}}) {
    auto fx = bf::fixtures::make_parakeet_fixture(base_spec(c.head, c.style));
    bf::testing::PlogCapture log;
    ModelPtr m = load_fixture(fx, "caps", nullptr, [&](gguf_context* g) {
      if (c.file_streaming) gguf_set_val_bool(g, "stt.capability.streaming", true);
    });
    ASSERT_NE(m, nullptr) << c.head;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.get(), &caps), 0);
    EXPECT_EQ(caps.streaming, c.streaming) << c.head << " " << c.style;
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_model_supports(m.get(), 3), 1);
    EXPECT_STREQ(transcribe_model_variant_string(m.get()), "tdt-0.6b-v2");
    EXPECT_STREQ(transcribe_model_arch_string(m.get()), "parakeet");
    const auto* ops = m->ops;
    EXPECT_EQ(ops->ext_supported(m.get(), 1, transcribe::parakeet::kTagPKST), c.style == "chunked_limited");
    EXPECT_FALSE(ops->ext_supported(m.get(), 1, transcribe::parakeet::kTagPKBS));
    EXPECT_FALSE(ops->ext_supported(m.get(), 0, transcribe::parakeet::kTagPKST));
  }
}

// A file that says it embeds a diarizer must carry it; without the flag there is none. A
// layer-norm model folds no batch norms.
TEST(ParakeetModel, EmbeddedDiarizerFlagNeedsTheDiarizer) {
  auto spec = base_spec("ctc");
  spec.conv_norm = "layer_norm";
  auto fx = bf::fixtures::make_parakeet_fixture(spec);
  bf::testing::PlogCapture log;
  transcribe_status st = TRANSCRIBE_OK;
  ModelPtr bad = load_fixture(fx, "diar", &st, [](gguf_context* g) {
    gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", true);
  });
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"sortformer: missing KV stt.sortformer.max_speakers"});
  ModelPtr m = load_fixture(fx, "nodiar", nullptr, [](gguf_context* g) {
    gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", false);
    gguf_set_val_str(g, "stt.variant", "multitalker-test");
  });
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_DIARIZATION), 0);
  EXPECT_STREQ(transcribe_model_variant_string(m.get()), "multitalker-test");
  EXPECT_EQ(static_cast<ParakeetModel*>(m.get())->diarizer, nullptr);
  EXPECT_EQ(static_cast<ParakeetModel*>(m.get())->bn_ctx, nullptr);
}

// With dumps on, a run leaves the encoder's inputs and stages and the decoder's input under
// their names; batch items get their index appended.
TEST(ParakeetModel, DumpsNameEncoderStagesAndDecoderInput) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bf_parakeet_dumps_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe::debug_dump_reset_for_tests();
  auto spec = base_spec("ctc", "chunked_limited");
  spec.num_prompts = 4;
  ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "dumps");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto pcm = synthetic_clip(8000, 1);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  for (const char* name : {"enc.mel.in", "enc.pos_emb", "enc.attn.chunked_mask", "enc.pre_encode.out",
                           "enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                           "enc.block.0.out", "enc.block.1.out", "enc.final", "enc.prompted"}) {
    EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".f32"))) << name;
    EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".json"))) << name;
  }
  const auto host = static_cast<ParakeetSession*>(s.get())->encoder_frames();
  std::ifstream in(dir / "dec.enc_out_prompted.f32", std::ios::binary);
  std::vector<float> dumped(host.size() + 1);
  in.read(reinterpret_cast<char*>(dumped.data()), static_cast<std::streamsize>(dumped.size() * sizeof(float)));
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(host.size() * sizeof(float)));
  dumped.pop_back();
  EXPECT_EQ(dumped, host);
  const size_t single_bytes = host.size() * sizeof(float);

  auto longer = synthetic_clip(12000, 2);
  const float* ptrs[2] = {pcm.data(), longer.data()};
  const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(longer.size())};
  ASSERT_EQ(m->ops->run_batch(s.get(), ptrs, counts, 2, &rp), 0);
  EXPECT_TRUE(fs::exists(dir / "dec.enc_out_prompted.b0.f32"));
  EXPECT_TRUE(fs::exists(dir / "dec.enc_out_prompted.b1.f32"));
  EXPECT_EQ(fs::file_size(dir / "dec.enc_out_prompted.b0.f32"), single_bytes);  // its own length, not padded

  ::unsetenv("TRANSCRIBE_DUMP_DIR");
  transcribe::debug_dump_reset_for_tests();
  fs::remove_all(dir);
}

// The relative-position table made by runs of rows on several threads holds, bit for bit,
// sin and cos of (centre - row) times each pair's frequency; an odd width's last column is 0.
TEST(ParakeetModel, PositionTableOnAnyThreadCount) {
  struct Case {
    int P, d;
    double centre;
  };
  for (Case c : {Case{1, 16, 0.0}, Case{33, 17, 16.0}, Case{749, 64, 374.0}})
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(c.P) + "x" + std::to_string(c.d) + " on " + std::to_string(threads));
      std::vector<float> table;
      transcribe::parakeet::fill_position_table(table, c.P, c.d, c.centre, threads);
      ASSERT_EQ(table.size(), static_cast<size_t>(c.P) * c.d);
      size_t wrong = 0;
      for (int i = 0; i < c.P; ++i)
        for (int j = 0; j < c.d; ++j) {
          float want = 0.0f;
          if (j / 2 < c.d / 2) {
            const double f = std::exp(-9.2103405 / c.d * 2.0 * (j / 2));
            want = static_cast<float>(j % 2 == 0 ? std::sin((c.centre - i) * f) : std::cos((c.centre - i) * f));
          }
          const float got = table[static_cast<size_t>(i) * c.d + j];
          wrong += std::memcmp(&got, &want, sizeof got) != 0;
        }
      EXPECT_EQ(wrong, 0u);
    }
}

TEST(ParakeetModel, LoadAndRunErrors) {
  bf::testing::PlogCapture log;
  {
    auto fx = bf::fixtures::make_parakeet_fixture(base_spec("ctc"));
    fx.tensors.erase(fx.tensors.begin() + 3);  // enc.pre_encode.conv.3.weight
    transcribe_status st = 0;
    ModelPtr m = load_fixture(fx, "missing", &st);
    EXPECT_EQ(st, 4);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(log.errors().back(), "parakeet: missing tensor \"enc.pre_encode.conv.3.weight\"");
  }
  {
    // 84 mel bands cannot halve three times: the load refuses them.
    auto spec = base_spec("ctc");
    spec.num_mels = 84;
    log.clear();
    transcribe_status st = 0;
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "mels84", &st);
    EXPECT_EQ(st, 4);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet: n_mels=84 not divisible by subsampling_factor=8"});
  }
  {
    auto spec = base_spec("ctc");
    spec.num_prompts = 4;
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "prompt");
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    auto pcm = synthetic_clip(8000, 1);
    auto rp = run_params();
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), 0);  // no language: the first entry
    rp.language = "de-DE";
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), 0);
    rp.language = "fr-FR";
    log.clear();
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), 10);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet run: language \"fr-FR\" not in prompt dictionary"});
  }
  {
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(base_spec("tdt")), "short");
    SessionPtr s = new_session(m.get());
    float few[100] = {0};
    auto rp = run_params();
    log.clear();
    EXPECT_EQ(transcribe_run(s.get(), few, 100, &rp), 1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet run: MelFrontend::compute failed (invalid argument)"});
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 2);  // a TDT model cannot stream
  }
}

// The app passes the codes of general.languages ("en"); the prompt table holds locales.
TEST(ParakeetModel, PromptLanguagesMatchTheLanguagePartOfTheirLocale) {
  auto spec = base_spec("ctc");
  spec.num_prompts = 2;
  ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "prompt_lang", nullptr, [](gguf_context* g) {
    const char* langs[] = {"en", "de"};
    gguf_set_arr_str(g, "general.languages", langs, 2);
  });
  ASSERT_NE(m, nullptr);
  const auto& hp = static_cast<transcribe::parakeet::ParakeetModel*>(m.get())->hp;
  const std::pair<const char*, int> rows[] = {{"en-US", 0}, {"en", 0}, {"EN", 0}, {"en_GB", 0}, {"de", 1},
                                              {"de-AT", 1}, {"fr", -1}, {"e", -1}, {"-US", -1}};
  for (const auto& [language, id] : rows) EXPECT_EQ(transcribe::parakeet::prompt_id_for(hp, language), id) << language;
  SessionPtr s = new_session(m.get());
  auto pcm = synthetic_clip(8000, 1);
  auto rp = run_params();
  for (const char* language : {"en", "de"}) {
    rp.language = language;
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), TRANSCRIBE_OK) << language;
  }
}

}  // namespace
