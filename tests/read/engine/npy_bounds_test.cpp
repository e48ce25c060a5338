// Archive entries and arrays from files that were damaged or made to hurt: an entry that
// inflates far beyond any array is refused before it is held, and an empty array is an array.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "read/engine/g2p/npy.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr,
                     [](struct archive*, void* u, const void* b, size_t n) -> la_ssize_t {
                       static_cast<std::string*>(u)->append(static_cast<const char*>(b), n);
                       return static_cast<la_ssize_t>(n);
                     },
                     nullptr);
  for (const auto& [name, body] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string npy_of(const std::string& shape, std::size_t data_bytes) {
  const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
  std::string b = "\x93NUMPY\x01";
  b.push_back(0);
  b.push_back(static_cast<char>(header.size() & 0xFF));
  b.push_back(static_cast<char>(header.size() >> 8));
  return b + header + std::string(data_bytes, '\0');
}

// A deflate bomb: a few hundred kilobytes that would inflate past the limit of one entry.
TEST(VoicePackArchive, AnEntryInflatingPastTheLimitIsRefusedAndTheOthersStillRead) {
  const std::string small = npy_of("(2, 4)", 32);
  const std::string zip = zip_of({{"af_small.npy", small}, {"bomb.npy", std::string(kMaxArchiveEntryBytes + 1, '\0')}});
  ASSERT_LT(zip.size(), kMaxArchiveEntryBytes / 64) << "the fixture must be small on disk";

  auto whole = ZipArchive::open_memory(zip);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().find("bomb.npy"), std::string::npos) << whole.error();

  const fs::path file = fs::path(::testing::TempDir()) / ("bf-bomb-" + std::to_string(::getpid()) + ".zip");
  std::ofstream(file, std::ios::binary) << zip;
  auto pack = ZipArchive::open_file(file);
  ASSERT_TRUE(pack) << pack.error();
  auto bomb = pack->read_entry("bomb.npy");
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("more than the"), std::string::npos) << bomb.error();
  auto fine = pack->read_entry("af_small.npy");
  ASSERT_TRUE(fine && *fine) << (fine ? "absent" : fine.error());
  EXPECT_EQ(**fine, small);
  fs::remove(file);
}

TEST(ReadNpy, AnEmptyArrayReadsAsEmpty) {
  for (const char* shape : {"(0,)", "(0, 256)", "(510, 0, 256)"}) {
    auto a = read_npy_f32(npy_of(shape, 0));
    ASSERT_TRUE(a) << shape << ": " << a.error();
    EXPECT_TRUE(a->data.empty()) << shape;
  }
}

}  // namespace
}  // namespace bf::read
