#include "read/engine/g2p/npy.hpp"

#include <charconv>
#include <cstring>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace bf::read {

std::string shape_list(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::expected<NpyArray, std::string> read_npy_f32(std::string_view b) {
  if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY", 6) != 0) return std::unexpected("not an .npy array");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  const std::uint32_t major = byte(6);
  std::uint64_t hlen, hstart;
  if (major == 1) {
    hlen = byte(8) | (byte(9) << 8);
    hstart = 10;
  } else if ((major == 2 || major == 3) && b.size() >= 12) {
    hlen = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (static_cast<std::uint64_t>(byte(11)) << 24);
    hstart = 12;
  } else {
    return std::unexpected(fmt::format(".npy version {} not supported", major));
  }
  if (b.size() < hstart + hlen) return std::unexpected("truncated .npy header");
  const std::string_view header = b.substr(hstart, hlen);
  // UTF-8 check of the header.
  for (std::size_t i = 0; i < header.size();) {
    const unsigned char c = static_cast<unsigned char>(header[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > header.size()) return std::unexpected("truncated .npy header");
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(header[i + k]) & 0xC0) != 0x80) return std::unexpected("truncated .npy header");
    i += len;
  }
  if (header.find("'descr': '<f4'") == std::string_view::npos)
    return std::unexpected(fmt::format("expected little-endian float32, header {}", header));
  if (header.find("'fortran_order': True") != std::string_view::npos)
    return std::unexpected("fortran-ordered arrays are not supported");
  const auto sp = header.find("'shape': (");
  if (sp == std::string_view::npos) return std::unexpected("no shape in the .npy header");
  std::string_view rest = header.substr(sp + 10);
  if (auto close = rest.find(')'); close != std::string_view::npos) rest = rest.substr(0, close);
  NpyArray out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto comma = rest.find(',', start);
    std::string_view piece = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\n')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n')) piece.remove_suffix(1);
    if (!piece.empty()) {
      std::string_view digits = piece;
      if (digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec == std::errc::invalid_argument || (ec == std::errc() && p != digits.data() + digits.size()))
        return std::unexpected(fmt::format("shape {}: invalid digit found in string", piece));
      if (ec == std::errc::result_out_of_range)
        return std::unexpected(fmt::format("shape {}: number too large to fit in target type", piece));
      out.shape.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Bounded product: a damaged header must not ask for a huge buffer.
  const std::uint64_t data_bytes = b.size() - (hstart + hlen);
  unsigned __int128 count = 1;
  for (auto d : out.shape) {
    count *= d;
    if (count > data_bytes) count = static_cast<unsigned __int128>(data_bytes) + 1;
  }
  if (count * 4 != data_bytes)
    return std::unexpected(fmt::format("{} data bytes for shape {}", data_bytes, shape_list(out.shape)));
  out.data.resize(static_cast<std::size_t>(count));
  if (data_bytes > 0) std::memcpy(out.data.data(), b.data() + hstart + hlen, static_cast<std::size_t>(data_bytes));
  return out;
}

namespace {
std::string archive_text(archive* a) {
  return archive_error_string(a) ? archive_error_string(a) : "unreadable archive";
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// Reads the current entry's data whole; libarchive checks its CRC-32 at the end. Inflating
// stops at the size the header declares and at kMaxArchiveEntryBytes, so a small damaged or
// hostile file cannot make gigabytes of an entry.
std::expected<std::string, std::string> entry_data(archive* a, archive_entry* e) {
  const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  std::uint64_t cap = kMaxArchiveEntryBytes;
  if (archive_entry_size_is_set(e)) {
    const la_int64_t declared = archive_entry_size(e);
    if (declared < 0 || static_cast<std::uint64_t>(declared) > kMaxArchiveEntryBytes)
      return std::unexpected(fmt::format("{}: {} bytes, more than the {} an entry may hold", name, declared,
                                         kMaxArchiveEntryBytes));
    cap = static_cast<std::uint64_t>(declared);
  }
  std::string data;
  char buf[65536];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return std::unexpected(archive_text(a));
    if (n == 0) break;
    if (data.size() + static_cast<std::uint64_t>(n) > cap)
      return std::unexpected(fmt::format("{}: more data than its header declares", name));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Walks the entries; `want` empty reads every entry into `entries`, otherwise only the entry of
// that name into `found` (the others are skipped, never decompressed). Names are always listed.
std::expected<void, std::string> walk(archive* a, std::string_view want, std::vector<std::string>* names,
                                      std::vector<std::pair<std::string, std::string>>* entries,
                                      std::optional<std::string>* found) {
  archive_entry* e;
  while (true) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_text(a));
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    const bool wanted = entries || (found && name == want);
    if (wanted) {
      auto data = entry_data(a, e);
      if (!data) return std::unexpected(data.error());
      if (entries) entries->emplace_back(name, std::move(*data));
      else *found = std::move(*data);
    } else if (archive_read_data_skip(a) != ARCHIVE_OK) {
      return std::unexpected(archive_text(a));
    }
    if (names) names->push_back(std::move(name));
    if (found && *found) return {};
  }
}
}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open_file(const std::filesystem::path& path) {
  // Only the names now: an entry is read, and its checksum checked, when it is asked for, so a
  // voice pack costs one voice's array and a damaged entry fails only that voice.
  ZipArchive z;
  z.path_ = path;
  ArchiveReader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, path.c_str(), 65536) != ARCHIVE_OK) return std::unexpected(archive_text(r.a));
  if (auto w = walk(r.a, {}, &z.names_, nullptr, nullptr); !w) return std::unexpected(w.error());
  return z;
}

std::expected<ZipArchive, std::string> ZipArchive::open_memory(std::string_view bytes) {
  ZipArchive z;
  ArchiveReader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(archive_text(r.a));
  if (auto w = walk(r.a, {}, &z.names_, &z.entries_, nullptr); !w) return std::unexpected(w.error());
  return z;
}

std::expected<std::optional<std::string>, std::string> ZipArchive::read_entry(std::string_view name) const {
  if (!path_) {
    for (const auto& [n, d] : entries_)
      if (n == name) return std::optional<std::string>(d);
    return std::optional<std::string>();
  }
  ArchiveReader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, path_->c_str(), 65536) != ARCHIVE_OK) return std::unexpected(archive_text(r.a));
  std::optional<std::string> found;
  if (auto w = walk(r.a, name, nullptr, nullptr, &found); !w) return std::unexpected(w.error());
  return found;
}

std::optional<std::string> ZipArchive::read(std::string_view name) const {
  auto r = read_entry(name);
  return r ? *r : std::nullopt;
}

}  // namespace bf::read
