#include <fstream>

#include <gtest/gtest.h>

#include "gguf_writer.hpp"
#include "managers/models/gguf_header.hpp"

namespace bf::models {
namespace {

using testing::GgufWriter;
namespace fs = std::filesystem;

class GgufHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bf-gguf-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& bytes, const char* name = "m.gguf") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(GgufHeader, ReadsTheWantedKeys) {
  GgufWriter w(3, 9);
  w.kv_str("general.name", "  Custom Whisper  ")
      .str("ignored.array").u32(9).u32(6).u64(3).u32(0).u32(0).u32(0)  // three floats skipped
      .kv_str("general.architecture", "whisper")
      .kv_strs("general.languages", {"en", "en", "de"})
      .kv_u32("stt.capability.streaming", 2)
      .kv_u16("stt.capability.translate", 1)
      .kv_bool("stt.capability.lang_detect", true)
      .kv_str("general.name", "Second")  // a later key replaces an earlier one
      .kv_str("stt.variant", "turbo");   // the seventh key ends the read
  GgufReadStats st;
  GgufHeaderInfo info = read_gguf_metadata(write(w.bytes()), &st);
  EXPECT_EQ(info.name, "Second");
  EXPECT_EQ(info.architecture, "whisper");
  EXPECT_EQ(info.variant, "turbo");
  EXPECT_EQ(info.languages, (std::vector<std::string>{"en", "en", "de"}));
  EXPECT_EQ(info.streaming, true);       // u32 2 counts as true
  EXPECT_EQ(info.translate, std::nullopt);  // u16 is not a capability type
  EXPECT_EQ(info.lang_detect, true);
  EXPECT_EQ(st.passes, 1);
  EXPECT_EQ(st.largest_buffer, kGgufFirstRead);
}

TEST_F(GgufHeader, LanguagesOfOtherShapes) {
  GgufWriter ints(3, 1);
  ints.str("general.languages").u32(9).u32(4).u64(1).u32(7);
  EXPECT_EQ(read_gguf_metadata(write(ints.bytes())).languages, std::nullopt);
  GgufWriter empty(3, 1);
  empty.str("general.languages").u32(9).u32(4).u64(0);
  EXPECT_EQ(read_gguf_metadata(write(empty.bytes())).languages, std::vector<std::string>{});
  GgufWriter bad_utf8(3, 1);
  bad_utf8.kv_str("general.name", "a\xFF" "b");
  EXPECT_EQ(read_gguf_metadata(write(bad_utf8.bytes())).name, "a\xEF\xBF\xBD" "b");
}

TEST_F(GgufHeader, EachInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xE2\x82" "b", "a" + r + "b"},           // a three-byte sequence cut short
      {"\xF0\x9F\x98" "x", r + "x"},             // a four-byte sequence cut short
      {"\xF0\x9F\x98", r},                       // cut short by the end of the text
      {"\xE0\x80" "z", r + r + "z"},              // overlong: the second byte is no continuation
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xC3\xA9\x80", "\xC3\xA9" + r},        // stray continuation after a good sequence
  };
  for (const auto& c : cases) {
    GgufWriter w(3, 1);
    w.kv_str("general.name", c.raw);
    EXPECT_EQ(read_gguf_metadata(write(w.bytes())).name, c.text) << c.text;
  }
}

TEST_F(GgufHeader, LongMetadataIsReadAfterOneEnlargement) {
  GgufWriter w(3, 2);
  w.kv_str("padding.key", std::string(100'000, 'p')).kv_str("general.name", "Late");
  GgufReadStats st;
  EXPECT_EQ(read_gguf_metadata(write(w.bytes()), &st).name, "Late");
  EXPECT_EQ(st.passes, 2);
  EXPECT_EQ(st.largest_buffer, 131072u);
}

TEST_F(GgufHeader, DamagedOrHostileHeadersGiveNothing) {
  auto hdr = [](std::uint32_t version, std::uint64_t kv) { return GgufWriter(version, kv); };
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::vector<Case> cases = {
      {"wrong magic", "GGML" + hdr(3, 0).bytes().substr(4), "bad magic"},
      {"version 1", hdr(1, 0).bytes(), "unsupported version"},
      {"version 4", hdr(4, 0).bytes(), "unsupported version"},
      {"too many keys", hdr(3, 1'000'001).bytes(), "too many keys"},
      {"30 bytes, ending inside the header", hdr(3, 1).str("general.name").bytes().substr(0, 30), "header ends"},
      {"string claims 2^40 bytes", hdr(3, 1).u64(1ull << 40).bytes(), "string length too large"},
      {"value string too long", hdr(3, 1).str("k").u32(8).u64(kGgufMaxString + 1).bytes(), "string length too large"},
      {"nested arrays", hdr(3, 1).str("k").u32(9).u32(9).u64(1).bytes(), "nested arrays are not allowed"},
      {"array too long", hdr(3, 1).str("k").u32(9).u32(0).u64(kGgufMaxArray + 1).bytes(), "array length too large"},
      {"kept array too long", hdr(3, 1).str("general.languages").u32(9).u32(8).u64(4097).bytes(),
       "stored array length too large"},
      {"unknown value type", hdr(3, 1).str("k").u32(13).bytes(), "unknown value type"},
      {"unknown element type", hdr(3, 1).str("k").u32(9).u32(77).u64(1).bytes(), "unknown array element type"},
  };
  for (const auto& c : cases) {
    GgufReadStats st;
    EXPECT_EQ(read_gguf_metadata(write(c.bytes), &st), GgufHeaderInfo{}) << c.what;
    EXPECT_NE(st.error.find(c.error), std::string::npos) << c.what << ": " << st.error;
    EXPECT_LE(st.largest_buffer, kGgufMaxRead) << c.what;
  }
}

TEST_F(GgufHeader, NeverReadsMoreThanSixteenMebibytes) {
  // A skipped array of 16 Mi eight-byte values points 128 MiB into a 40 MiB (sparse) file.
  GgufWriter w(3, 2);
  w.str("k").u32(9).u32(10).u64(kGgufMaxArray);
  fs::path p = write(w.bytes());
  fs::resize_file(p, 40ull << 20);
  GgufReadStats st;
  EXPECT_EQ(read_gguf_metadata(p, &st), GgufHeaderInfo{});
  EXPECT_EQ(st.largest_buffer, kGgufMaxRead);
  EXPECT_EQ(st.passes, 2);  // 64 KiB, then straight to the 16 MiB cap
}

TEST_F(GgufHeader, StopsOnceAllKeysAreFound) {
  GgufWriter w(3, 8);
  w.kv_str("general.name", "n").kv_str("general.architecture", "a").kv_str("stt.variant", "v")
      .kv_strs("general.languages", {"en"}).kv_bool("stt.capability.streaming", false)
      .kv_bool("stt.capability.translate", false).kv_bool("stt.capability.lang_detect", false)
      .str("garbage").u32(99);  // never reached
  GgufReadStats st;
  GgufHeaderInfo info = read_gguf_metadata(write(w.bytes()), &st);
  EXPECT_EQ(info.name, "n");
  EXPECT_EQ(info.streaming, false);
  EXPECT_TRUE(st.error.empty());
}

}  // namespace
}  // namespace bf::models
