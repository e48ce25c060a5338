#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/backend.hpp"

#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace {

using namespace bf::testing;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

// A cache-aware RNN-T model (chunks of two encoder frames, eight frames of left context).
// Plain log-mel features (no utterance statistics), so a chunk's features do not depend on
// how much audio was fed before it.
// `heads`: 4 gives heads of 8 values (ggml's attention), 2 heads of 16 (our own attention
// steps, which join and update the key and value caches themselves).
bf::fixtures::ParakeetFixture streaming_fixture(const std::string& style = "chunked_limited",
                                                std::vector<int> menu = {8, 1, 8, 3},
                                                ggml_type matrix_type = GGML_TYPE_F32, int heads = 4) {
  bf::fixtures::ParakeetSpec s;
  s.matrix_type = matrix_type;
  s.n_heads = heads;
  s.head = "rnnt";
  s.style = style;
  s.normalize = "none";
  s.weight_scale = 2.0f;
  if (style == "chunked_limited") {
    s.att_left = 8;
    s.att_right = 1;
    s.att_choices = std::move(menu);
    s.conv_context_left = 4;
    s.conv_context_right = 0;
  } else {
    s.chunk_left = {4, 8};
    s.chunk_chunk = {1, 2};
    s.chunk_right = {0, 1};
  }
  auto fx = bf::fixtures::make_parakeet_fixture(s);
  std::vector<float> w = fx.find("joint.enc.weight")->values;
  for (auto& v : w) v *= 4.0f;
  fx.set("joint.enc.weight", w);
  return fx;
}

struct StreamRun {
  std::string text;
  std::vector<std::string> committed;  // after every feed
  std::vector<transcribe::Token> tokens;
};

StreamRun stream(transcribe_session* s, const std::vector<float>& pcm, size_t piece, const void* ext = nullptr) {
  StreamRun out;
  auto rp = run_params();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  EXPECT_EQ(transcribe_stream_begin(s, &rp, &sp), 0);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  for (size_t at = 0; at < pcm.size(); at += piece) {
    const size_t n = std::min(piece, pcm.size() - at);
    EXPECT_EQ(transcribe_stream_feed(s, pcm.data() + at, static_cast<int32_t>(n), &u), 0);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), 0);
    out.committed.emplace_back(t.committed);
  }
  EXPECT_EQ(transcribe_stream_finalize(s, &u), 0);
  EXPECT_EQ(u.committed_audio_ms, u.audio_ms);
  out.text = transcribe_full_text(s);
  out.tokens = s->result.tokens;
  EXPECT_EQ(transcribe_n_words(s), 0);  // streams carry tokens only
  EXPECT_EQ(transcribe_n_segments(s), 0);
  return out;
}

TEST(ParakeetStream, CacheAwareGrowsMonotonicallyAndMatchesOneFeed) {
  ModelPtr m = load_fixture(streaming_fixture(), "stream");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto pcm = speech_clip(40000);
  ASSERT_FALSE(pcm.empty());
  StreamRun pieces = stream(s.get(), pcm, 320);  // 20 ms
  ASSERT_FALSE(pieces.tokens.empty());
  for (size_t i = 1; i < pieces.committed.size(); ++i)
    ASSERT_EQ(pieces.committed[i].rfind(pieces.committed[i - 1], 0), 0u) << "committed text shrank at feed " << i;
  EXPECT_FALSE(pieces.committed.back().empty());
  StreamRun whole = stream(s.get(), pcm, pcm.size());
  EXPECT_EQ(pieces.text, whole.text);
  ASSERT_EQ(pieces.tokens.size(), whole.tokens.size());
  for (size_t i = 0; i < whole.tokens.size(); ++i) {
    EXPECT_EQ(pieces.tokens[i].id, whole.tokens[i].id);
    EXPECT_EQ(pieces.tokens[i].start_ms, whole.tokens[i].start_ms);
  }

  // Positions projected once per chunk length give what projecting them every chunk gives.
  static_cast<ParakeetSession*>(s.get())->pos_memo = false;
  StreamRun plain = stream(s.get(), pcm, pcm.size());
  static_cast<ParakeetSession*>(s.get())->pos_memo = true;
  EXPECT_GT(static_cast<ParakeetSession*>(s.get())->memo_len, 0);
  EXPECT_EQ(plain.text, whole.text);
  ASSERT_EQ(plain.tokens.size(), whole.tokens.size());
  for (size_t i = 0; i < plain.tokens.size(); ++i) EXPECT_EQ(plain.tokens[i].id, whole.tokens[i].id);

  // Against the offline run of the same model the stream sees less right context; the
  // difference is recorded, not asserted: tokens that differ by id at the same position.
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  const auto& offline = s->result.tokens;
  size_t same = 0;
  for (size_t i = 0; i < std::min(offline.size(), whole.tokens.size()); ++i) same += offline[i].id == whole.tokens[i].id;
  RecordProperty("offline_tokens", static_cast<int>(offline.size()));
  RecordProperty("stream_tokens", static_cast<int>(whole.tokens.size()));
  RecordProperty("tokens_equal_at_position", static_cast<int>(same));
  std::printf("stream vs offline: %zu stream tokens, %zu offline tokens, %zu equal at their position\n",
              whole.tokens.size(), offline.size(), same);
}

// A chunk graph kept across chunks of one shape, its caches written in place, gives every
// chunk's encoder output bit for bit as a graph built for each chunk with its caches copied,
// and as projecting the positions for every chunk does, through ggml's attention and
// through our own steps.
TEST(ParakeetStream, AKeptChunkGraphGivesWhatAGraphPerChunkGives) {
  for (int heads : {4, 2}) {
    SCOPED_TRACE(heads);
    ModelPtr m = load_fixture(streaming_fixture("chunked_limited", {8, 1, 8, 3}, GGML_TYPE_F32, heads),
                              "stream_kept" + std::to_string(heads));
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    auto* ps = static_cast<ParakeetSession*>(s.get());
    auto pcm = speech_clip(40000);
    ASSERT_FALSE(pcm.empty());
    struct Run {
      std::vector<std::vector<float>> outs;  // the last chunk's encoder output after each feed that ran one
      std::vector<int> ids;
      int builds = 0, chunks = 0;
    };
    auto run = [&](bool keep) {
      Run r;
      ps->keep_chunk_graph = keep;
      const int builds = ps->chunk_graph_builds;
      auto rp = run_params();
      transcribe_stream_params sp;
      transcribe_stream_params_init(&sp);
      EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      for (size_t at = 0; at < pcm.size(); at += 320) {
        const int done = ps->chunk_counter;
        const auto n = static_cast<int32_t>(std::min<size_t>(320, pcm.size() - at));
        EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data() + at, n, &u), 0);
        if (ps->chunk_counter != done) r.outs.push_back(ps->enc_host);
      }
      EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
      r.outs.push_back(ps->enc_host);
      for (const auto& t : s->result.tokens) r.ids.push_back(t.id);
      r.builds = ps->chunk_graph_builds - builds;
      r.chunks = ps->chunk_counter;
      return r;
    };
    const Run fresh = run(false);
    const Run kept = run(true), again = run(true);
    // Positions projected for every chunk in place of the ones kept per chunk length.
    ps->pos_memo = false;
    const Run projected = run(true);
    ps->pos_memo = true;
    ps->keep_chunk_graph = true;
    ASSERT_GT(fresh.outs.size(), 8u);
    EXPECT_EQ(fresh.builds, fresh.chunks);  // one graph per chunk
    EXPECT_LT(kept.builds, 6);                   // first, later (before and after the position memo), last
    EXPECT_FALSE(fresh.ids.empty());
    for (const Run* r : {&kept, &again, &projected}) {
      ASSERT_EQ(r->outs.size(), fresh.outs.size());
      for (size_t i = 0; i < fresh.outs.size(); ++i) EXPECT_EQ(r->outs[i], fresh.outs[i]) << "chunk output " << i;
      EXPECT_EQ(r->ids, fresh.ids);
    }
  }
}

// The positions are projected for the chunk shape that repeats and kept for it, and the next
// stream finds that projection still there.
TEST(ParakeetStream, PositionsAreKeptForTheRepeatingChunkOnly) {
  ModelPtr m = load_fixture(streaming_fixture(), "stream_memo");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto* ps = static_cast<ParakeetSession*>(s.get());
  auto pcm = speech_clip(40000);
  ASSERT_FALSE(pcm.empty());
  // Cut where the last chunk is short, and where it has a chunk's length exactly.
  for (size_t cut : {pcm.size() - 900, pcm.size()}) {
    SCOPED_TRACE(cut);
    const std::vector<float> clip(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(cut));
    ps->pos_memo = false;
    const StreamRun projected = stream(s.get(), clip, 320);
    ps->pos_memo = true;
    const int fills = ps->memo_fills;
    const StreamRun first = stream(s.get(), clip, 320);
    const int first_fills = ps->memo_fills - fills;
    const int kept = ps->memo_len;
    const StreamRun second = stream(s.get(), clip, 320);
    EXPECT_LE(first_fills, 1);
    EXPECT_EQ(ps->memo_fills - fills, first_fills) << "a later stream projected the positions again";
    EXPECT_GT(ps->memo_len, 0);
    EXPECT_EQ(ps->memo_len, kept);
    ASSERT_FALSE(projected.tokens.empty());
    for (const StreamRun* r : {&first, &second}) {
      ASSERT_EQ(r->tokens.size(), projected.tokens.size());
      for (size_t i = 0; i < r->tokens.size(); ++i) EXPECT_EQ(r->tokens[i].id, projected.tokens[i].id);
    }
  }
}

// The last chunk, its audio cut wherever the key was released, and a later stream's first
// chunk read their positions from the table kept beside the repeating chunk's instead of
// projecting them inside their graph while the user waits: the same encoder output, bit for
// bit, as projecting them, through ggml's attention (4 heads) and our own (2), for float and
// Q8_0 position weights.
TEST(ParakeetStream, OtherChunkLengthsReadTheirPositionsFromTheKeptTable) {
  auto pcm = speech_clip(40000);
  ASSERT_FALSE(pcm.empty());
  bool shorter = false, longer = false;
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0})
    for (int heads : {4, 2}) {
      ModelPtr m = load_fixture(streaming_fixture("chunked_limited", {8, 1, 8, 3}, type, heads),
                                "stream_wide" + std::to_string(type) + "_" + std::to_string(heads));
      ASSERT_NE(m, nullptr);
      SessionPtr s = new_session(m.get());
      auto* ps = static_cast<ParakeetSession*>(s.get());
      // Cuts that leave the last chunk shorter than the repeating one, longer, and equal.
      for (size_t cut : {pcm.size() - 900, pcm.size() - 1500, pcm.size() - 2200, pcm.size()}) {
        SCOPED_TRACE(::testing::Message() << "type " << type << " heads " << heads << " cut " << cut);
        const std::vector<float> clip(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(cut));
        struct Run {
          std::vector<std::vector<float>> outs;  // every chunk's encoder output
          std::vector<int> ids;
          int wide_reads = 0, last_wide_reads = 0;
          int last_frames = 0;  // the finalisation's chunk (0: none)
        };
        auto run = [&] {
          Run r;
          const int reads = ps->memo_wide_reads;
          auto rp = run_params();
          transcribe_stream_params sp;
          transcribe_stream_params_init(&sp);
          EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
          transcribe_stream_update u;
          transcribe_stream_update_init(&u);
          for (size_t at = 0; at < clip.size(); at += 320) {
            const int done = ps->chunk_counter;
            const auto n = static_cast<int32_t>(std::min<size_t>(320, clip.size() - at));
            EXPECT_EQ(transcribe_stream_feed(s.get(), clip.data() + at, n, &u), 0);
            if (ps->chunk_counter != done) r.outs.push_back(ps->enc_host);
          }
          const int before_last = ps->memo_wide_reads;
          const int done = ps->chunk_counter;
          EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
          if (ps->chunk_counter != done) {
            r.outs.push_back(ps->enc_host);
            r.last_frames = ps->last_chunk_frames;
          }
          r.last_wide_reads = ps->memo_wide_reads - before_last;
          r.wide_reads = ps->memo_wide_reads - reads;
          for (const auto& t : s->result.tokens) r.ids.push_back(t.id);
          return r;
        };
        ps->pos_memo = false;
        const Run projected = run();
        ps->pos_memo = true;
        const Run first = run(), second = run();
        ASSERT_GT(ps->memo_len, 0);
        // The kept table's positions span cache + 2 chunk - 1.
        const int repeating = (ps->memo_len - static_cast<int>(ps->cache_channel[0]->ne[1]) + 1) / 2;
        EXPECT_EQ(projected.wide_reads, 0);
        // The first stream reads the table once it is made (its last chunk, unless that has the
        // repeating length); a later one also for its first chunk.
        EXPECT_GT(second.wide_reads, first.last_wide_reads > 0 ? 1 : 0);
        shorter = shorter || (first.last_frames != 0 && first.last_frames < repeating);
        longer = longer || first.last_frames > repeating;
        const bool other = first.last_frames != 0 && first.last_frames != repeating;
        EXPECT_EQ(first.last_wide_reads, other ? 1 : 0);
        EXPECT_EQ(second.last_wide_reads, other ? 1 : 0);
        ASSERT_FALSE(projected.ids.empty());
        for (const Run* r : {&first, &second}) {
          ASSERT_EQ(r->outs.size(), projected.outs.size());
          for (size_t i = 0; i < r->outs.size(); ++i) EXPECT_EQ(r->outs[i], projected.outs[i]) << "chunk output " << i;
          EXPECT_EQ(r->ids, projected.ids);
        }
      }
    }
  EXPECT_TRUE(shorter && longer) << "the cuts no longer give last chunks both shorter and longer than the repeating one";
}

// A stream whose context choice gives a shorter repeating chunk, after one that kept the
// wide table, keeps its own repeating chunk's positions (laid out for our attention) instead
// of reading the wide table for every chunk, with the output of projecting them.
TEST(ParakeetStream, AnotherContextChoiceKeepsItsOwnRepeatingPositions) {
  ModelPtr m = load_fixture(streaming_fixture("chunked_limited", {8, 1, 8, 3}, GGML_TYPE_F32, 2), "stream_choice");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto* ps = static_cast<ParakeetSession*>(s.get());
  auto pcm = speech_clip(40000);
  ASSERT_FALSE(pcm.empty());
  transcribe_parakeet_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = transcribe::parakeet::kTagPKST;
  // Chunks of four frames first (the wide table covers eight), then of two.
  ext.att_context_right = 3;
  ASSERT_FALSE(stream(s.get(), pcm, 320, &ext).tokens.empty());
  const int four = ps->memo_len;
  ext.att_context_right = 1;
  ps->pos_memo = false;
  const StreamRun projected = stream(s.get(), pcm, 320, &ext);
  ps->pos_memo = true;
  const int reads = ps->memo_wide_reads;
  const StreamRun kept = stream(s.get(), pcm, 320, &ext);
  const int Tc = static_cast<int>(ps->cache_channel[0]->ne[1]);
  EXPECT_EQ(four, Tc + 2 * 4 - 1);
  EXPECT_EQ(ps->memo_len, Tc + 2 * 2 - 1) << "the two-frame chunks still read the four-frame chunks' table";
  // The first chunk of the stream and its first repeating one (before the memo for two).
  EXPECT_LE(ps->memo_wide_reads - reads, 3);
  ASSERT_EQ(kept.tokens.size(), projected.tokens.size());
  for (size_t i = 0; i < kept.tokens.size(); ++i) EXPECT_EQ(kept.tokens[i].id, projected.tokens[i].id);
}

// Every chunk's encoder output, with the feed that ran it, and the stream's token ids.
struct ChunkOutputs {
  std::vector<std::pair<size_t, std::vector<float>>> outs;
  std::vector<int> ids;
};

ChunkOutputs chunk_outputs(transcribe_session* s, const std::vector<float>& pcm, size_t piece) {
  auto* ps = static_cast<ParakeetSession*>(s);
  ChunkOutputs r;
  auto rp = run_params();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(s, &rp, &sp), 0);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  for (size_t at = 0, feed = 0; at < pcm.size(); at += piece, ++feed) {
    const int done = ps->chunk_counter;
    const auto n = static_cast<int32_t>(std::min(piece, pcm.size() - at));
    EXPECT_EQ(transcribe_stream_feed(s, pcm.data() + at, n, &u), 0);
    if (ps->chunk_counter != done) r.outs.emplace_back(feed, ps->enc_host);
  }
  const int done = ps->chunk_counter;
  EXPECT_EQ(transcribe_stream_finalize(s, &u), 0);
  if (ps->chunk_counter != done) r.outs.emplace_back(SIZE_MAX, ps->enc_host);
  for (const auto& t : s->result.tokens) r.ids.push_back(t.id);
  return r;
}

// Features computed once per frame as the audio arrives give the stream what features
// recomputed over the kept audio at every feed gave it: the same chunks, on the same feeds,
// with the same encoder outputs.
TEST(ParakeetStream, FeaturesComputedOnceGiveWhatRecomputedFeaturesGave) {
  ModelPtr m = load_fixture(streaming_fixture(), "stream_features");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto* ps = static_cast<ParakeetSession*>(s.get());
  auto pcm = speech_clip(40000);
  ASSERT_FALSE(pcm.empty());
  for (size_t piece : {size_t{320}, size_t{1234}, size_t{17920}, pcm.size()}) {
    SCOPED_TRACE(piece);
    ps->incremental_features = false;
    const ChunkOutputs recomputed = chunk_outputs(s.get(), pcm, piece);
    ps->incremental_features = true;
    const ChunkOutputs once = chunk_outputs(s.get(), pcm, piece);
    EXPECT_TRUE(ps->mel_stream.has_value());
    ASSERT_FALSE(recomputed.outs.empty());
    ASSERT_EQ(once.outs.size(), recomputed.outs.size());
    for (size_t i = 0; i < once.outs.size(); ++i) {
      EXPECT_EQ(once.outs[i].first, recomputed.outs[i].first) << "chunk " << i;
      EXPECT_EQ(once.outs[i].second, recomputed.outs[i].second) << "chunk " << i;
    }
    EXPECT_EQ(once.ids, recomputed.ids);
  }
}

// A stream behind its audio (a feed that brings several chunks) runs the ready chunks through
// the encoder together: fewer passes, the same tokens at the same times, and each feed's
// last frames as one pass a chunk gives them, through ggml's attention and our own steps.
TEST(ParakeetStream, ReadyChunksShareOnePassWithTheSameResult) {
  for (int heads : {4, 2}) {
    SCOPED_TRACE(heads);
    ModelPtr m = load_fixture(streaming_fixture("chunked_limited", {8, 1, 8, 3}, GGML_TYPE_F32, heads),
                              "stream_together" + std::to_string(heads));
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    auto* ps = static_cast<ParakeetSession*>(s.get());
    const auto pcm = speech_clip(40000);
    ASSERT_FALSE(pcm.empty());
    // Three chunks a feed (2560 samples each), and everything in one feed.
    for (size_t piece : {size_t{7680}, pcm.size()}) {
      SCOPED_TRACE(piece);
      struct Run {
        ChunkOutputs out;
        StreamRun run;
        int passes = 0;
      };
      auto run = [&](int per_pass) {
        Run r;
        ps->chunks_per_pass = per_pass;
        r.out = chunk_outputs(s.get(), pcm, piece);
        r.passes = ps->chunk_counter;
        r.run = stream(s.get(), pcm, piece);
        return r;
      };
      const Run single = run(1), together = run(8);
      ps->chunks_per_pass = 8;
      ASSERT_FALSE(single.run.tokens.empty());
      EXPECT_LT(together.passes, single.passes);
      EXPECT_EQ(together.out.ids, single.out.ids);
      ASSERT_EQ(together.run.tokens.size(), single.run.tokens.size());
      for (size_t i = 0; i < single.run.tokens.size(); ++i) {
        EXPECT_EQ(together.run.tokens[i].id, single.run.tokens[i].id) << "token " << i;
        EXPECT_EQ(together.run.tokens[i].start_ms, single.run.tokens[i].start_ms) << "token " << i;
      }
      ASSERT_EQ(together.out.outs.size(), single.out.outs.size());
      for (size_t i = 0; i < single.out.outs.size(); ++i) {
        const auto& want = single.out.outs[i].second;
        const auto& got = together.out.outs[i].second;
        EXPECT_EQ(together.out.outs[i].first, single.out.outs[i].first) << "pass " << i;
        ASSERT_GE(got.size(), want.size()) << "pass " << i;
        double num = 0, den = 0;
        for (size_t j = 0; j < want.size(); ++j) {
          const double e = got[got.size() - want.size() + j] - want[j];
          num += e * e;
          den += static_cast<double>(want[j]) * want[j];
        }
        EXPECT_LT(std::sqrt(num / std::max(den, 1e-30)), 1e-4) << "pass " << i;
      }
    }
  }
}

// A Q8_0 model streams with its layers' product weights in the product kernel's layout (where
// the CPU has that kernel): every chunk's encoder output stays within the products' input
// rounding of what the same values held as F32 give (about 14 % RMS on this small model, as
// offline); weights read in a wrong layout give errors of the order of the output.
TEST(ParakeetStream, AQ8_0ModelStreamsCloseToItsF32Copy) {
  for (int heads : {4, 2}) {
    SCOPED_TRACE(heads);
    const bf::fixtures::ParakeetFixture q8 =
        streaming_fixture("chunked_limited", {8, 1, 8, 3}, GGML_TYPE_Q8_0, heads);
    bf::fixtures::ParakeetFixture f32 = q8;
    int quantised = 0;
    for (auto& t : f32.tensors)
      if (t.type == GGML_TYPE_Q8_0) {
        t.type = GGML_TYPE_F32;  // the values are Q8_0's already
        ++quantised;
      }
    ASSERT_GT(quantised, 0);
    ModelPtr mq = load_fixture(q8, "stream_q8_0_" + std::to_string(heads)),
             mf = load_fixture(f32, "stream_q8_0_f32_" + std::to_string(heads));
    ASSERT_NE(mq, nullptr);
    ASSERT_NE(mf, nullptr);
    const auto& layer = static_cast<ParakeetModel*>(mq.get())->w.layers[0];
    EXPECT_EQ(transcribe::q8_0_is_regrouped(layer.q_w), transcribe::q8_0_product_available());
    SessionPtr sq = new_session(mq.get()), sf = new_session(mf.get());
    const auto pcm = speech_clip(40000);
    ASSERT_FALSE(pcm.empty());
    const ChunkOutputs got = chunk_outputs(sq.get(), pcm, 320), want = chunk_outputs(sf.get(), pcm, 320);
    ASSERT_GT(want.outs.size(), 8u);
    ASSERT_EQ(got.outs.size(), want.outs.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < want.outs.size(); ++i) {
      ASSERT_EQ(got.outs[i].second.size(), want.outs[i].second.size()) << "chunk " << i;
      for (size_t j = 0; j < want.outs[i].second.size(); ++j) {
        const double e = got.outs[i].second[j] - want.outs[i].second[j];
        num += e * e;
        den += want.outs[i].second[j] * want.outs[i].second[j];
      }
    }
    EXPECT_LT(std::sqrt(num / den), 0.2);
  }
}

TEST(ParakeetStream, EdgeCasesOfTheCacheAwareStream) {
  ModelPtr m = load_fixture(streaming_fixture(), "stream_edges");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto rp = run_params();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // Finalize right after begin: nothing present, committed audio equals fed audio (0).
  ASSERT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
  ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
  EXPECT_EQ(s->result.present, 0);
  EXPECT_EQ(u.audio_ms, 0);
  EXPECT_EQ(u.committed_audio_ms, 0);
  // Less than one first chunk plus the margin: nothing decoded, nothing committed.
  ASSERT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
  auto pcm = speech_clip(40000);
  ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 2560, &u), 0);
  EXPECT_EQ(u.committed_audio_ms, 0);
  EXPECT_EQ(u.audio_ms, 160);
  EXPECT_EQ(u.changed, 0);
  // Reset, then a fresh stream whose token times start again at 0.
  transcribe_stream_reset(s.get());
  StreamRun first = stream(s.get(), pcm, 1600);
  StreamRun again = stream(s.get(), pcm, 1600);
  ASSERT_FALSE(again.tokens.empty());
  EXPECT_EQ(again.tokens.front().start_ms, first.tokens.front().start_ms);
  EXPECT_EQ(again.text, first.text);
}

TEST(ParakeetStream, ContextsThatWouldSizeHugeCachesAreRefusedAtLoad) {
  // The caches are layers x d_model x left context: a left context of 2^30 frames (or any
  // streaming size past its bound) is refused when the file is read, never allocated.
  struct Row {
    int left;
    std::vector<std::int32_t> choices;
    bool loads;
  } rows[] = {{8, {8, 1}, true}, {4096, {4096, 1}, true}, {4097, {4097, 1}, false},
              {1 << 30, {1 << 30, 1}, false}, {8, {8, 1, 1 << 30, 1}, false}, {-1, {-1, 1}, true}};
  for (const Row& r : rows) {
    bf::fixtures::ParakeetSpec spec;
    spec.head = "rnnt";
    spec.style = "chunked_limited";
    spec.att_left = r.left;
    spec.att_right = 1;
    spec.att_choices = r.choices;
    spec.conv_context_left = 4;
    spec.conv_context_right = 0;
    PlogCapture log;
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "stream_context");
    EXPECT_EQ(m != nullptr, r.loads) << "left " << r.left;
    if (!r.loads) {
      bool named = false;
      for (const auto& e : log.errors()) named |= e.find("out of range") != std::string::npos;
      EXPECT_TRUE(named) << "left " << r.left;
    }
  }
}

TEST(ParakeetStream, ExtensionChoicesAndTheirErrors) {
  ModelPtr m = load_fixture(streaming_fixture(), "stream_ext");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get());
  auto rp = run_params();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  transcribe_parakeet_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = transcribe::parakeet::kTagPKST;
  sp.ext = &ext;
  bf::testing::PlogCapture log;
  ext.att_context_right = 0;
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{
                              "parakeet: requested att_context_right=0 not in model's training menu; available: 1 3 "});
  ext.att_context_right = -2;
  log.clear();
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet: att_context_right=-2 is invalid; use -1 for the model "
                                                   "default or >=0 to pick an entry from the model's training menu"});
  ext.struct_size = 20;
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 14);
  ext.struct_size = sizeof ext;
  ext.att_context_right = 3;  // the menu's second entry: chunks of four frames
  ASSERT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
  EXPECT_EQ(static_cast<ParakeetSession*>(s.get())->ctx_right, 3);
  auto pcm = speech_clip(24000);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &u), 0);
  EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
}

// Chunks of one encoder frame and a cache of eight: a menu entry without a left limit sees
// exactly the keys that a left context of eight frames does.
TEST(ParakeetStream, AMenuEntryWithoutALeftLimitSeesTheWholeCache) {
  transcribe_parakeet_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = transcribe::parakeet::kTagPKST;
  ext.att_context_right = 0;
  auto pcm = speech_clip(24000);
  ASSERT_FALSE(pcm.empty());
  std::vector<StreamRun> runs;
  for (std::vector<int> menu : {std::vector<int>{8, 1, 8, 0}, std::vector<int>{8, 1, -1, 0}}) {
    ModelPtr m = load_fixture(streaming_fixture("chunked_limited", menu), "stream_left" + std::to_string(menu[2]));
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    runs.push_back(stream(s.get(), pcm, 1600, &ext));
    EXPECT_EQ(static_cast<ParakeetSession*>(s.get())->ctx_left, menu[2]);
  }
  ASSERT_FALSE(runs[0].tokens.empty());
  EXPECT_EQ(runs[1].text, runs[0].text);
  ASSERT_EQ(runs[1].tokens.size(), runs[0].tokens.size());
  for (size_t i = 0; i < runs[0].tokens.size(); ++i) {
    EXPECT_EQ(runs[1].tokens[i].id, runs[0].tokens[i].id);
    EXPECT_EQ(runs[1].tokens[i].start_ms, runs[0].tokens[i].start_ms);
  }
}

// With dumps on, every chunk leaves its inputs, output and (middle and last layer) caches.
TEST(ParakeetStream, ChunksAreDumpedUnderTheirNumbers) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bf_parakeet_stream_dumps_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe::debug_dump_reset_for_tests();
  auto pcm = speech_clip(16000);
  ASSERT_FALSE(pcm.empty());
  {
    ModelPtr m = load_fixture(streaming_fixture(), "stream_dumps");
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    stream(s.get(), pcm, pcm.size());
    for (int chunk : {0, 1}) {
      for (const char* what : {"mel_in", "enc_out", "channel_len", "cache_lc_in_1", "cache_lt_in_1", "cache_lc_out_1",
                               "cache_lt_out_1"}) {
        const std::string name = "stream.chunk." + std::to_string(chunk) + "." + what;
        EXPECT_TRUE(fs::exists(dir / (name + ".f32"))) << name;
      }
    }
    // The second chunk saw the frames the first one left in the cache.
    std::ifstream in(dir / "stream.chunk.1.channel_len.f32", std::ios::binary);
    float valid = -1;
    in.read(reinterpret_cast<char*>(&valid), sizeof valid);
    EXPECT_GT(valid, 0.0f);
  }
  {
    ModelPtr m = load_fixture(streaming_fixture("chunked_limited_with_rc"), "buffered_dumps");
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get());
    stream(s.get(), pcm, pcm.size());
    for (const char* name : {"stream.chunk.0.audio_in", "stream.chunk.1.audio_in", "stream.chunk.0.enc_out",
                             "stream.chunk.1.enc.final", "stream.chunk.1.enc.block.0.out"})
      EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".f32"))) << name;
  }
  ::unsetenv("TRANSCRIBE_DUMP_DIR");
  transcribe::debug_dump_reset_for_tests();
  fs::remove_all(dir);
}

TEST(ParakeetStream, BufferedStyle) {
  ModelPtr m = load_fixture(streaming_fixture("chunked_limited_with_rc"), "buffered");
  ASSERT_NE(m, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(m.get(), &caps), 0);
  EXPECT_EQ(caps.streaming, 1);
  SessionPtr s = new_session(m.get());
  auto rp = run_params();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  transcribe_parakeet_buffered_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = transcribe::parakeet::kTagPKBS;
  ext.left_ms = -1;
  ext.right_ms = -1;
  sp.ext = &ext;
  bf::testing::PlogCapture log;
  ext.chunk_ms = 100;
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{
                              "parakeet buffered: requested (L, C, R)_ms = (-1, 100, -1) is invalid. Use -1 on any field "
                              "to select the model default; otherwise the value must be 0 or a positive exact multiple "
                              "of the 80 ms encoder frame."});
  ext.chunk_ms = 240;
  log.clear();
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet buffered: requested (L, C, R) = (8, 3, 1) encoder frames "
                                                   "not in model menu. Allowed L=4,8, C=1,2, R=0,1,"});
  ext.chunk_ms = 160;  // two frames: in the menu
  auto pcm = speech_clip(32000);
  StreamRun r = stream(s.get(), pcm, 640, &ext);
  ASSERT_FALSE(r.tokens.empty());
  for (size_t i = 1; i < r.committed.size(); ++i) ASSERT_EQ(r.committed[i].rfind(r.committed[i - 1], 0), 0u);
  StreamRun whole = stream(s.get(), pcm, pcm.size(), &ext);
  EXPECT_EQ(r.text, whole.text);
}

}  // namespace
