// Writes small ZIP and gzip-compressed tar archives for the engine-archive tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bf::translator {

struct ArchiveEntry {
  std::string name;
  std::string body;
  enum Kind { file, dir, symlink, hardlink } kind = file;
  std::string target = {};
};

inline void write_archive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) archive_write_set_format_zip(a);
  else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0644);
    if (e.kind == ArchiveEntry::dir) archive_entry_set_filetype(en, AE_IFDIR);
    else if (e.kind == ArchiveEntry::symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.target.c_str());
    } else if (e.kind == ArchiveEntry::hardlink) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.target.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.body.size()));
    }
    archive_write_header(a, en);
    if (e.kind == ArchiveEntry::file) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace bf::translator
