#include "engine/native/tokenizer/tokenizer.hpp"

#include <queue>

#include "engine/native/support/engine_log.hpp"
#include "engine/native/tokenizer/unicode.hpp"

namespace transcribe {
namespace {

const std::string kEmpty;
constexpr char kMergeSep = '\x1F';

std::string merge_key(std::string_view left, std::string_view right) {
  std::string k;
  k.reserve(left.size() + right.size() + 1);
  k.append(left);
  k += kMergeSep;
  k.append(right);
  return k;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Symbol {
  std::string text;
  int prev, next;
};

struct Candidate {
  int left, right;
  std::string text;
  int32_t rank;
};

struct CandidateOrder {
  // The queue's top is the lowest rank, then the leftmost pair.
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

}  // namespace

void Tokenizer::rebuild_vocab() {
  vocab_.clear();
  vocab_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) vocab_.emplace(pieces_[i], static_cast<int32_t>(i));
}

int32_t Tokenizer::load(const TokenizerData& d) {
  if (d.model == "gpt2") kind_ = byte_level;
  else if (d.model == "char") kind_ = raw_bytes;
  else if (d.model == "unigram" || d.model == "bpe") kind_ = sentencepiece;
  else return status::not_implemented;
  model_ = d.model;
  pre_ = d.pre.value_or("qwen2");
  if (d.tokens.empty()) return status::gguf_load_error;
  pieces_ = d.tokens;
  added_.clear();
  rebuild_vocab();
  scores_.clear();
  if (d.scores) {
    if (d.scores->size() != pieces_.size()) return status::gguf_load_error;
    scores_ = *d.scores;
  }
  types_.clear();
  if (d.token_types) {
    if (d.token_types->size() != pieces_.size()) return status::gguf_load_error;
    types_ = *d.token_types;
  }
  merges_.clear();
  if (d.merges) {
    const auto& m = *d.merges;
    for (std::size_t j = 0; j < m.size(); ++j) {
      const std::size_t sp = m[j].size() > 1 ? m[j].find(' ', 1) : std::string::npos;
      if (sp == std::string::npos) {
        log_printf(log_error, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                   m[j].c_str());
        return status::gguf_load_error;
      }
      merges_.emplace(merge_key(std::string_view(m[j]).substr(0, sp),
                                std::string_view(m[j]).substr(sp + 1)),
                      static_cast<int32_t>(j));
    }
  }
  if (d.unknown_id) special_.unknown = *d.unknown_id;
  if (d.bos_id) special_.bos = *d.bos_id;
  if (d.eos_id) special_.eos = *d.eos_id;
  if (d.blank_id) special_.blank = *d.blank_id;
  return status::ok;
}

int32_t Tokenizer::load(const gguf_context* ctx) {
  TokenizerData data;
  const int32_t st = read_tokenizer_data(ctx, data);
  if (st != status::ok) return st;
  return load(data);
}

int32_t Tokenizer::merge_rank(std::string_view left, std::string_view right) const {
  auto it = merges_.find(merge_key(left, right));
  return it == merges_.end() ? -1 : it->second;
}

int32_t Tokenizer::encode(std::string_view text, std::vector<int32_t>& ids) const {
  ids.clear();
  std::vector<std::string> words;
  const bool raw = kind_ == raw_bytes;
  if (raw) {
    if (pieces_.empty()) return status::gguf_load_error;
    if (text.empty()) return status::ok;
    if (!pre_.empty() && pre_ != "gpt2") {
      log_printf(log_error, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                 pre_.c_str());
      return status::invalid_argument;
    }
    words = unicode::split_gpt2_raw(text);
  } else {
    if (model_ != "gpt2") return status::not_implemented;
    if (merges_.empty()) {
      log_printf(log_error,
                 "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; "
                 "encode unavailable");
      return status::gguf_load_error;
    }
    if (text.empty()) return status::ok;
    if (pre_ == "gpt2") {
      words = unicode::split_gpt2(text);
    } else if (pre_ == "granite") {
      words = unicode::split_granite(text);
    } else {
      if (!pre_.empty() && pre_ != "qwen2")
        log_printf(log_warn, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                   pre_.c_str());
      words = unicode::split_qwen2(text);
    }
  }

  auto rank_of = [&](const std::string& l, const std::string& r) -> int32_t {
    if (raw) {
      auto it = vocab_.find(l + r);
      return it == vocab_.end() ? -1 : it->second;
    }
    return merge_rank(l, r);
  };

  for (const std::string& word : words) {
    std::vector<Symbol> sym;
    for (std::size_t pos = 0; pos < word.size();) {
      std::size_t len = raw ? 1 : static_cast<std::size_t>(unicode::utf8_len(static_cast<uint8_t>(word[pos])));
      len = std::min(len, word.size() - pos);
      sym.push_back({word.substr(pos, len), static_cast<int>(sym.size()) - 1, static_cast<int>(sym.size()) + 1});
      pos += len;
    }
    if (!sym.empty()) sym.back().next = -1;
    std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> queue;
    auto offer = [&](int l, int r) {
      if (l < 0 || r < 0) return;
      const int32_t rank = rank_of(sym[l].text, sym[r].text);
      if (rank >= 0) queue.push({l, r, sym[l].text + sym[r].text, rank});
    };
    for (int i = 0; i + 1 < static_cast<int>(sym.size()); ++i) offer(i, i + 1);
    while (!queue.empty()) {
      Candidate c = queue.top();
      queue.pop();
      Symbol& l = sym[c.left];
      Symbol& r = sym[c.right];
      if (l.text.empty() || r.text.empty() || l.next != c.right || l.text.size() + r.text.size() != c.text.size() ||
          l.text + r.text != c.text)
        continue;
      l.text += r.text;
      r.text.clear();
      l.next = r.next;
      if (r.next >= 0) sym[r.next].prev = c.left;
      offer(l.prev, c.left);
      offer(c.left, l.next);
    }
    for (int i = 0; i >= 0 && i < static_cast<int>(sym.size()); i = sym[i].next) {
      const std::string& s = sym[i].text;
      auto it = vocab_.find(s);
      if (it != vocab_.end()) {
        ids.push_back(it->second);
        continue;
      }
      for (std::size_t pos = 0; pos < s.size();) {
        std::size_t len = raw ? 1 : static_cast<std::size_t>(unicode::utf8_len(static_cast<uint8_t>(s[pos])));
        len = std::min(len, s.size() - pos);
        const std::string part = s.substr(pos, len);
        auto pit = vocab_.find(part);
        if (pit == vocab_.end()) {
          if (raw)
            log_printf(log_error, "tokenizer.encode: byte 0x%02X not in vocab",
                       static_cast<unsigned>(static_cast<uint8_t>(part[0])));
          else
            log_printf(log_error, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                       part.c_str());
          return status::gguf_load_error;
        }
        ids.push_back(pit->second);
        pos += len;
      }
    }
  }
  return status::ok;
}

std::string Tokenizer::decode(const int32_t* ids, int count) const {
  std::string out;
  if (ids == nullptr || count <= 0) return out;
  const int32_t n = n_tokens();
  for (int i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id >= n) continue;
    const std::string& p = pieces_[id];
    if (kind_ == raw_bytes) {
      out += p;
    } else if (kind_ == byte_level) {
      for (std::size_t pos = 0; pos < p.size();) {
        std::size_t len = std::min<std::size_t>(unicode::utf8_len(static_cast<uint8_t>(p[pos])), p.size() - pos);
        const std::string_view ch(p.data() + pos, len);
        const int b = unicode::byte_decode(ch);
        if (b >= 0) out += static_cast<char>(b);
        else out.append(ch);
        pos += len;
      }
    } else {
      if (p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>' && hex_digit(p[3]) >= 0 &&
          hex_digit(p[4]) >= 0) {
        out += static_cast<char>(hex_digit(p[3]) * 16 + hex_digit(p[4]));
        continue;
      }
      for (std::size_t pos = 0; pos < p.size();) {
        if (p.compare(pos, 3, "\xE2\x96\x81") == 0) {
          out += ' ';
          pos += 3;
        } else {
          out += p[pos++];
        }
      }
    }
  }
  return out;
}

const std::string& Tokenizer::token_text(int32_t id) const {
  if (id < 0 || id >= n_tokens()) return kEmpty;
  return pieces_[id];
}

bool Tokenizer::is_control(int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= types_.size()) return false;
  return types_[id] == 3;
}

int32_t Tokenizer::find_token(std::string_view piece) const {
  const std::string key(piece);
  if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
  if (auto it = added_.find(key); it != added_.end()) return it->second;
  return -1;
}

void Tokenizer::set_token_id(std::string piece, int32_t id) { added_[std::move(piece)] = id; }

int32_t Tokenizer::set_pieces(std::vector<std::string> pieces, SpecialIds special) {
  if (pieces.empty()) return status::invalid_argument;
  pieces_ = std::move(pieces);
  rebuild_vocab();
  kind_ = raw_bytes;
  model_.clear();
  pre_.clear();
  scores_.clear();
  types_.clear();
  merges_.clear();
  added_.clear();
  special_ = special;
  return status::ok;
}

bool Tokenizer::can_encode() const {
  return (model_ == "gpt2" && !merges_.empty()) || (kind_ == raw_bytes && !pieces_.empty());
}

}  // namespace transcribe
