// The shared pieces of the ONNX engines: finding graph files, sessions and metadata, the
// vocabulary formats and greedy decoding helpers.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/onnx/core/session.hpp"
#include "engine/onnx/core/tokens.hpp"
#include "engine/onnx/onnx_fixture_dir.hpp"

namespace bf::onnx {
namespace {

TEST(ModelFiles, ResolveModelPathPrefersTheQuantisedFileAndFallsBack) {
  TempDir d;
  log::ScopedCapture cap;
  EXPECT_EQ(resolve_model_path(d.path, "model", Quantization::INT8), d.path / "model.onnx");
  EXPECT_TRUE(cap.contains("int8 model not found at " + (d.path / "model.int8.onnx").string() +
                           ", falling back to model.onnx"));
  touch(d.path / "model.onnx");
  EXPECT_EQ(resolve_model_path(d.path, "model", Quantization::INT8), d.path / "model.onnx");
  touch(d.path / "model.int8.onnx");
  EXPECT_EQ(resolve_model_path(d.path, "model", Quantization::INT8), d.path / "model.int8.onnx");
  EXPECT_TRUE(cap.contains("Loading int8 model: " + (d.path / "model.int8.onnx").string()));
  // FP32 never looks: a folder that does not exist gives the plain name.
  EXPECT_EQ(resolve_model_path("/nonexistent", "encoder_model", Quantization::FP32),
            std::filesystem::path("/nonexistent/encoder_model.onnx"));
}

TEST(ModelFiles, FindOnnxFileProbesTheFolderBeforeItsOnnxSubfolder) {
  TempDir d;
  std::filesystem::create_directories(d.path / "onnx");
  touch(d.path / "onnx" / "a.onnx");
  touch(d.path / "b.onnx");
  EXPECT_EQ(*find_onnx_file(d.path, "a.onnx", "b.onnx", "c.onnx"), d.path / "b.onnx");
  auto missing = find_onnx_file(d.path, "x.onnx", "y.onnx", "c.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::ModelNotFound);
  EXPECT_EQ(missing.error().display(), "model not found: " + (d.path / "c.onnx").string());
}

TEST(ModelFiles, FirstOfSeveralNamesTheLastFileProbed) {
  TempDir d;
  constexpr std::string_view names[] = {"e.int8.onnx", "f.int8.onnx", "e.int4.onnx"};
  auto none = find_first_onnx_file(d.path, names);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "model not found: " + (d.path / "e.int4.onnx").string());
  std::filesystem::create_directories(d.path / "onnx");
  touch(d.path / "onnx" / "e.int4.onnx");
  EXPECT_EQ(*find_first_onnx_file(d.path, names), d.path / "onnx" / "e.int4.onnx");
  touch(d.path / "onnx" / "f.int8.onnx");
  EXPECT_EQ(*find_first_onnx_file(d.path, names), d.path / "onnx" / "f.int8.onnx");
}

// The child half of the next test: it loads a session in a process of its own, whose home,
// cache and temporary folders are a fresh folder, then leaves a mark there.
TEST(Sessions, ChildLoadsASession) {
  const char* mark = std::getenv("BF_ORT_LOCAL_MARK");
  if (!mark) GTEST_SKIP() << "run by LoadingASessionLeavesNoUsageRecord";
  ASSERT_TRUE(Session::create(fixture_dir() / "sense_voice" / "model.int8.onnx"));
  std::ofstream(mark) << "loaded";
}

// ONNX Runtime on its own keeps a device id and an event log under the cache folder (to send
// to Microsoft) and a log file in the temporary folder.
TEST(Sessions, LoadingASessionLeavesNoUsageRecord) {
  TempDir d;
  std::filesystem::create_directories(d.path / "tmp");
  const auto mark = d.path / "mark";
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool ours = v.starts_with("HOME=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("TMPDIR=") ||
                v.starts_with("ORT_DISABLE_TELEMETRY=");
    if (!ours) vars.emplace_back(v);
  }
  vars.push_back("HOME=" + d.path.string());
  vars.push_back("XDG_CACHE_HOME=" + (d.path / ".cache").string());
  vars.push_back("TMPDIR=" + (d.path / "tmp").string());
  vars.push_back("BF_ORT_LOCAL_MARK=" + mark.string());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Sessions.ChildLoadsASession";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(mark)) << "the child loaded no session";
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::recursive_directory_iterator(d.path))
    if (f.path() != mark && f.path() != d.path / "tmp") left.push_back(f.path().string());
  EXPECT_TRUE(left.empty()) << "written: " << testing::PrintToString(left);
}

TEST(Sessions, AMissingFileIsAnInferenceErrorNamingIt) {
  auto s = Session::create("/nonexistent/model.onnx");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::Inference);
  EXPECT_EQ(s.error().display(), "inference error: File at `/nonexistent/model.onnx` does not exist");
}

TEST(Sessions, AnAcceleratorThatCannotBeServedWarnsAndRunsOnTheCpu) {
  const auto model = fixture_dir() / "gigaam" / "model.onnx";
  for (auto [acc, warns] : {std::pair{OrtAccelerator::Cuda, true}, std::pair{OrtAccelerator::Rocm, true},
                            std::pair{OrtAccelerator::Auto, false}, std::pair{OrtAccelerator::Cpu, false}}) {
    set_ort_accelerator(acc);
    log::ScopedCapture cap;
    auto s = Session::create(model, 0);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(cap.contains("support is not built into this application; the session falls back to the CPU"), warns)
        << accelerator_name(acc);
    EXPECT_TRUE(cap.contains("Model input: name=features, type=tensor(float)[1, 64, -1]"));
  }
  set_ort_accelerator(OrtAccelerator::Auto);
}

TEST(Sessions, MetadataIsReadParsedOrDefaulted) {
  auto s = Session::create(fixture_dir() / "sense_voice" / "model.int8.onnx");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(**metadata_parse(*s, "vocab_size", std::nullopt), 9);
  EXPECT_EQ(*metadata_parse(*s, "absent_key", 42), 42);
  EXPECT_FALSE(s->metadata_string("with_itn")->has_value());  // stored, but empty
  EXPECT_EQ(*metadata_parse(*s, "with_itn", 14), 14);
  EXPECT_FALSE(*metadata_parse(*s, "absent_key", std::nullopt));
  auto floats = metadata_floats(*s, "neg_mean");
  ASSERT_TRUE(floats && *floats);
  EXPECT_EQ((*floats)->size(), 560u);
  EXPECT_FALSE(*metadata_floats(*s, "absent_key"));
}

TEST(Metadata, IntegerTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
    std::string_view reason;
  } cases[] = {
      {"+7", 7, ""},
      {"-12", -12, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", INT32_MIN, ""},
      {"2147483648", std::nullopt, "number too large to fit in target type"},
      {"-2147483649", std::nullopt, "number too small to fit in target type"},
      {" 7", std::nullopt, "invalid digit found in string"},
      {"7 ", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_i32(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

TEST(Metadata, FloatLists) {
  auto ok = parse_float_list("1.5, -2,3e-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<float>{1.5f, -2.0f, 0.3f}));
  auto special = parse_float_list("inf,nan,+4");
  ASSERT_TRUE(special);
  EXPECT_TRUE(std::isinf((*special)[0]) && std::isnan((*special)[1]) && (*special)[2] == 4.0f);
  EXPECT_EQ(parse_float_list("1,2,").error(), "cannot parse float from empty string");
  EXPECT_EQ(parse_float_list("1,x").error(), "invalid float literal");
  EXPECT_EQ(parse_float_list("1,2.5.1").error(), "invalid float literal");
}

TEST(InputNames, PreferredThenAliasesInOrder) {
  const std::vector<std::string> names{"input_ids", "x"};
  constexpr std::string_view aliases[] = {"missing", "input_ids"};
  EXPECT_EQ(resolve_input_name(names, "tokens", aliases), "input_ids");
  EXPECT_EQ(resolve_input_name(names, "x", aliases), "x");
  EXPECT_EQ(resolve_input_name({}, "tokens", aliases), "tokens");
  EXPECT_EQ(resolve_input_name(names, "tokens", {}), "tokens");
}

TEST(TokensTxt, LinesAndTheirPieces) {
  auto map = parse_tokens_txt(
      "\xE2\x96\x81hello 42\na b 7\n\xE2\x96\x81x  9\nonly\nx y\n\nz -3\n\xE2\x96\x81" "again 42\r\n");
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map[42], "\xE2\x96\x81" "again");
  EXPECT_EQ(map[7], "a b");
  EXPECT_EQ(map[9], "\xE2\x96\x81x ");
  EXPECT_EQ(map[-3], "z");
}

TEST(TokensTxt, Base64PiecesOfNanoExports) {
  TokenMap m{{1, "aGk="}, {2, "not base64!"}, {3, "/w=="}, {4, "aGl="}};
  decode_base64_pieces(m);
  EXPECT_EQ(m[1], "hi");
  EXPECT_EQ(m[2], "not base64!");
  EXPECT_EQ(m[3], "/w==");  // the byte 0xFF is not UTF-8
  EXPECT_EQ(m[4], "aGl=");  // non-zero trailing bits are not canonical
}

TEST(VocabTxt, PiecesBlankAndSkippedLines) {
  auto v = parse_vocab_txt("\xE2\x96\x81" "a 0\n<blk> 3\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pieces, (std::vector<std::string>{" a", "", "", "<blk>"}));
  EXPECT_EQ(v->blank_id, 3);
  auto w = parse_vocab_txt("a 1 extra\n b 2\nc -1\nd +2\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pieces, (std::vector<std::string>{"", "a", "d"}));
  EXPECT_FALSE(w->blank_id);
  auto empty = parse_vocab_txt("nothing here\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pieces, std::vector<std::string>{""});
  EXPECT_FALSE(empty->blank_id);
}

TEST(VocabTxt, AnIdBeyondAnyRealVocabularyIsRefused) {
  auto v = parse_vocab_txt("a 0\nb 4000000000\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::Config);
  EXPECT_NE(v.error().message.find("4000000000"), std::string::npos);
  EXPECT_TRUE(parse_vocab_txt("a 10000000\n"));
}

TEST(VocabTxt, ATextThatIsNotUtf8IsAnIoError) {
  TempDir d;
  std::ofstream(d.path / "vocab.txt") << "a 0\n\xFF\xFE 1\n";
  auto v = load_vocab_txt(d.path / "vocab.txt");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::Io);
  auto gone = load_vocab_txt(d.path / "absent.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "No such file or directory (os error 2)");
}

TEST(TokenIndex, LaterEqualPiecesWinAndEmptyOnesAreLeftOut) {
  std::vector<std::string> pieces{"a", "", "b", "a"};
  auto idx = build_token_index(pieces);
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx["a"], 3u);
  EXPECT_EQ(idx["b"], 2u);
}

// Logits with the given per-frame arg-maxes (score 1 there, 0 elsewhere).
std::vector<float> one_hot(std::span<const int> argmax, int vocab) {
  std::vector<float> l(argmax.size() * static_cast<size_t>(vocab), 0.0f);
  for (size_t t = 0; t < argmax.size(); ++t) l[t * static_cast<size_t>(vocab) + static_cast<size_t>(argmax[t])] = 1.0f;
  return l;
}

TEST(Ctc, BlanksSeparateRepeatsAndTiesPickTheFirstIndex) {
  const int path[] = {0, 5, 5, 0, 5, 7, 7, 0};
  auto l = one_hot(path, 8);
  std::size_t len = 8;
  auto h = ctc::greedy_decode(LogitsView::contiguous(l.data(), 1, 8, 8), std::span(&len, 1), 0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].tokens, (std::vector<std::uint64_t>{5, 5, 7}));
  EXPECT_EQ(h[0].frames, (std::vector<std::uint32_t>{1, 4, 5}));
  // Equal scores everywhere: index 0, which is emitted only when it is not the blank.
  std::vector<float> flat(3 * 4, 0.25f);
  len = 3;
  EXPECT_EQ(ctc::greedy_decode(LogitsView::contiguous(flat.data(), 1, 3, 4), std::span(&len, 1), 1)[0].tokens,
            std::vector<std::uint64_t>{0});
  EXPECT_TRUE(ctc::greedy_decode(LogitsView::contiguous(flat.data(), 1, 3, 4), std::span(&len, 1), 0)[0].tokens.empty());
  // Strided: the vocabulary axis first in memory.
  std::vector<float> t(8 * 8, 0.0f);
  for (int f = 0; f < 8; ++f) t[static_cast<size_t>(path[f] * 8 + f)] = 1.0f;
  len = 8;
  LogitsView strided{t.data(), {1, 8, 8}, {64, 1, 8}};
  EXPECT_EQ(ctc::greedy_decode(strided, std::span(&len, 1), 0)[0].tokens, (std::vector<std::uint64_t>{5, 5, 7}));
  EXPECT_TRUE(ctc::greedy_decode(LogitsView::contiguous(l.data(), 0, 8, 8), {}, 0).empty());
}

TEST(RepeatGuard, NinthEqualTokenStopsWithAWarning) {
  auto run = [](std::vector<int> argmaxes) {
    RepeatGuard g{2, 8};
    std::vector<std::size_t> kept;
    for (int a : argmaxes) {
      std::vector<float> scores(12, 0.0f);
      scores[static_cast<size_t>(a)] = 1.0f;
      auto [go, tok] = repeat_guard(g, scores);
      if (!go) break;
      kept.push_back(tok);
    }
    return kept;
  };
  log::ScopedCapture cap;
  EXPECT_EQ(run(std::vector<int>(9, 9)).size(), 8u);
  EXPECT_TRUE(cap.contains("Greedy decode: token 9 repeated 9 consecutive times, stopping"));
  EXPECT_EQ(run({9, 9, 4, 9}), (std::vector<std::size_t>{9, 9, 4, 9}));
  log::ScopedCapture quiet;
  EXPECT_TRUE(run({2, 5}).empty());
  EXPECT_FALSE(quiet.contains("Greedy decode"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(argmax_first(std::vector<float>{nan, 1.0f, 1.0f}), 1u);
  EXPECT_EQ(argmax_first(std::vector<float>{nan, nan}), 0u);
}

TEST(SentencePiece, BytePiecesAndText) {
  EXPECT_EQ(parse_byte_piece("<0xE2>"), 0xE2);
  EXPECT_EQ(parse_byte_piece("<0xe2>"), 0xE2);
  for (auto bad : {"<0xZZ>", "<0X41>", "<0xE2", "<0x4>"}) EXPECT_FALSE(parse_byte_piece(bad)) << bad;
  std::vector<std::string> pieces{" I", "<0xE2>", "<0x82>", "<0xAC>", " don", "'t", "<|endoftext|>", "<unk>", "<pad>", " "};
  std::vector<std::int64_t> ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 42, -1};
  EXPECT_EQ(pieces_to_text(ids, pieces), "I\xE2\x82\xAC don't");
  EXPECT_EQ(pieces_to_text(std::vector<std::int64_t>{1}, pieces), "\xEF\xBF\xBD");
  EXPECT_EQ(pieces_to_text(std::vector<std::int64_t>{7}, pieces), "");
  EXPECT_EQ(join_apostrophes("don 't"), "don't");
  EXPECT_EQ(join_apostrophes("a  'b"), "a 'b");
  EXPECT_EQ(marker_to_space("\xE2\x96\x81" "a\xE2\x96\x81" "b"), " a b");
}

}  // namespace
}  // namespace bf::onnx
