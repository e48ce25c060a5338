#include "engine/onnx/core/tokens.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTokensTarget = "transcribe_onnx::decode::tokens";
constexpr std::string_view kGreedyTarget = "transcribe_onnx::decode::greedy";

// Length of the white-space character at s[i] (0 when none): ASCII and the Unicode
// White_Space characters.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto cp3 = [&](std::uint32_t& cp) {
    if (i + 2 >= s.size() || c < 0xE0 || c > 0xEF) return false;
    cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    return true;
  };
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  std::uint32_t cp = 0;
  if (cp3(cp)) {
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Start of the white-space character that ends at `end` (exclusive), or npos.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return end - len;
  return std::string_view::npos;
}

std::optional<std::int64_t> parse_signed(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(v));
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

template <typename F>
void for_each_line(std::string_view text, F f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto p = space_before(s, e);
    if (p == std::string_view::npos || p < b) break;
    e = p;
  }
  return std::string(s.substr(b, e - b));
}

Res<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return io_error(ec);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return io_error(std::error_code(EIO, std::generic_category()));
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return io_error("stream did not contain valid UTF-8");
  return text;
}

TokenMap parse_tokens_txt(std::string_view text) {
  TokenMap map;
  for_each_line(text, [&](std::string_view raw) {
    std::string line = trim_unicode(raw);
    if (line.empty()) return;
    // The last white-space character anywhere in the line.
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i < line.size();) {
      auto n = space_at(line, i);
      if (n) {
        at = i;
        i += n;
      } else {
        ++i;
      }
    }
    if (at == std::string::npos) return;
    auto id = parse_signed(std::string_view(line).substr(at + space_at(line, at)));
    if (!id) return;
    map[*id] = line.substr(0, at);
  });
  return map;
}

Res<TokenMap> load_tokens_txt(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto map = parse_tokens_txt(*text);
  log::info(kTokensTarget, "Loaded {} tokens from {}", map.size(), path.string());
  return map;
}

std::optional<std::string> base64_decode(std::string_view t) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = t[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (i + 4 != t.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

void decode_base64_pieces(TokenMap& map) {
  for (auto& [id, piece] : map) {
    auto d = base64_decode(piece);
    if (d && is_valid_utf8(*d)) piece = std::move(*d);
  }
}

Res<Vocab> parse_vocab_txt(std::string_view text) {
  std::vector<std::pair<std::uint64_t, std::string>> kept;
  Vocab v;
  std::uint64_t largest = 0;
  Res<void> bad{};
  for_each_line(text, [&](std::string_view line) {
    if (!bad) return;
    while (!line.empty()) {
      auto p = space_before(line, line.size());
      if (p == std::string_view::npos) break;
      line = line.substr(0, p);
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view piece = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_unsigned(id_text);
    if (!id) return;
    if (*id > kMaxVocabId) {
      bad = config(fmt::format("vocabulary id {} is above the limit of {}", *id, kMaxVocabId));
      return;
    }
    if (piece == "<blk>") v.blank_id = static_cast<std::int32_t>(*id);
    largest = std::max(largest, *id);
    kept.emplace_back(*id, std::string(piece));
  });
  if (!bad) return std::unexpected(bad.error());
  v.pieces.assign(static_cast<std::size_t>(largest) + 1, std::string());
  for (auto& [id, piece] : kept) v.pieces[static_cast<std::size_t>(id)] = marker_to_space(piece);
  return v;
}

Res<Vocab> load_vocab_txt(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto v = parse_vocab_txt(*text);
  if (!v) return v;
  log::info(kTokensTarget, "Loaded {} vocab tokens from {}", v->pieces.size(), path.string());
  return v;
}

std::unordered_map<std::string, std::size_t> build_token_index(std::span<const std::string> pieces) {
  std::unordered_map<std::string, std::size_t> idx;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (!pieces[i].empty()) idx[pieces[i]] = i;
  return idx;
}

std::size_t argmax_first(std::span<const float> scores) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t at = 0;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (scores[i] > best) {
      best = scores[i];
      at = i;
    }
  return at;
}

namespace ctc {
std::vector<CtcHypothesis> greedy_decode(const LogitsView& l, std::span<const std::size_t> lengths,
                                         std::uint64_t blank_id) {
  std::vector<CtcHypothesis> out;
  for (std::int64_t s = 0; s < l.dims[0] && static_cast<std::size_t>(s) < lengths.size(); ++s) {
    CtcHypothesis h;
    auto len = std::min<std::int64_t>(static_cast<std::int64_t>(lengths[static_cast<std::size_t>(s)]), l.dims[1]);
    std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
    for (std::int64_t t = 0; t < len; ++t) {
      const float* row = l.data + s * l.strides[0] + t * l.strides[1];
      float best = -std::numeric_limits<float>::infinity();
      std::uint64_t at = 0;
      for (std::int64_t k = 0; k < l.dims[2]; ++k) {
        float x = row[k * l.strides[2]];
        if (x > best) {
          best = x;
          at = static_cast<std::uint64_t>(k);
        }
      }
      if (at != blank_id && at != previous) {
        h.tokens.push_back(at);
        h.frames.push_back(static_cast<std::uint32_t>(t));
      }
      previous = at;
    }
    out.push_back(std::move(h));
  }
  return out;
}
}  // namespace ctc

bool repeat_guard_accept(RepeatGuard& g, std::size_t token) {
  if (token == g.eos_id) return false;
  if (token == g.last_token) {
    ++g.repeat_count;
    if (g.repeat_count > g.max_repeats) {
      log::warn(kGreedyTarget, "Greedy decode: token {} repeated {} consecutive times, stopping", token, g.repeat_count);
      return false;
    }
  } else {
    g.repeat_count = 1;
  }
  g.last_token = token;
  return true;
}

std::pair<bool, std::size_t> repeat_guard(RepeatGuard& g, std::span<const float> scores) {
  std::size_t token = argmax_first(scores);
  return {repeat_guard_accept(g, token), token};
}

std::optional<unsigned char> parse_byte_piece(std::string_view p) {
  if (p.size() != 6 || !p.starts_with("<0x") || p[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int a = hex(p[3]), b = hex(p[4]);
  if (a < 0 || b < 0) return std::nullopt;
  return static_cast<unsigned char>(a * 16 + b);
}

std::string marker_to_space(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.substr(i, 3) == "\xE2\x96\x81") {
      out += ' ';
      i += 3;
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::string join_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string pieces_to_text(std::span<const std::int64_t> ids, std::span<const std::string> pieces) {
  std::string bytes;
  for (auto id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= pieces.size()) continue;
    const std::string& p = pieces[static_cast<std::size_t>(id)];
    if (trim_unicode(p).empty() || p.starts_with("<|") || p == "<unk>" || p == "<pad>") continue;
    if (auto b = parse_byte_piece(p)) bytes.push_back(static_cast<char>(*b));
    else bytes += p;
  }
  return join_apostrophes(trim_unicode(lossy_utf8(bytes)));
}

}  // namespace bf::onnx
