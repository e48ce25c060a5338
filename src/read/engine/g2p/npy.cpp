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
  std::memcpy(out.data.data(), b.data() + hstart + hlen, static_cast<std::size_t>(data_bytes));
  return out;
}

namespace {
std::expected<ZipArchive, std::string> read_all(archive* a, int open_rc, ZipArchive& z,
                                                std::vector<std::string>& names,
                                                std::vector<std::pair<std::string, std::string>>& entries) {
  auto fail_text = [&]() {
    std::string t = archive_error_string(a) ? archive_error_string(a) : "unreadable archive";
    archive_read_free(a);
    return std::unexpected(t);
  };
  if (open_rc != ARCHIVE_OK) return fail_text();
  archive_entry* e;
  while (true) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_text();
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string data;
    char buf[65536];
    while (true) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return fail_text();
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    names.push_back(name);
    entries.emplace_back(std::move(name), std::move(data));
  }
  archive_read_free(a);
  return std::move(z);
}
}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open_file(const std::filesystem::path& path) {
  ZipArchive z;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  int rc = archive_read_open_filename(a, path.c_str(), 65536);
  return read_all(a, rc, z, z.names_, z.entries_);
}

std::expected<ZipArchive, std::string> ZipArchive::open_memory(std::string_view bytes) {
  ZipArchive z;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  int rc = archive_read_open_memory(a, bytes.data(), bytes.size());
  return read_all(a, rc, z, z.names_, z.entries_);
}

std::optional<std::string> ZipArchive::read(std::string_view name) const {
  for (const auto& [n, d] : entries_)
    if (n == name) return d;
  return std::nullopt;
}

}  // namespace bf::read
