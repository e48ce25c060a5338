// Compiling, applying and learning fixes.
//
// RE2 has neither look-around nor Unicode \b, so the whole-word rule is written with the
// neighbouring characters instead: a phrase must have no word character (Unicode) right
// before and right after it, which is what \b gives at a word-character end and \B at a
// punctuation end. Both neighbours are consumed by the match; the text is searched with a
// space on either side (standing for its start and end), and each next search starts at
// the last character of the previous phrase, which can be the next one's left neighbour.
#include <algorithm>
#include <mutex>

#include <re2/re2.h>

#include "base/log.hpp"
#include "text/learned_fixes.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text::vocab {

namespace {

const std::string& non_word_class() {
  static const std::string cls =
      uni::re2_class("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]", /*negate=*/true);
  return cls;
}
const std::string& white_space_class() {
  static const std::string cls = uni::re2_class("[[:White_Space:]]", false);
  return cls;
}

}  // namespace

std::optional<FixMatcher> build_matcher(std::span<const LearnedFix> fixes) {
  struct Entry {
    const LearnedFix* fix;
    std::string key;
    std::size_t key_chars;
  };
  std::vector<Entry> entries;
  for (const auto& f : fixes) {
    std::string key = normalize_key(f.heard);
    std::size_t n = uni::to_u32(key).size();
    entries.push_back({&f, std::move(key), n});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key_chars > b.key_chars; });
  FixMatcher matcher;
  std::vector<std::string> pieces;
  for (const auto& e : entries) {
    if (e.key.empty() || matcher.meant_by_key.contains(e.key)) continue;
    std::string piece;
    for (const auto& word : split_words(e.fix->heard)) {
      if (!piece.empty()) piece += white_space_class() + "+";
      piece += RE2::QuoteMeta(word);
    }
    pieces.push_back(std::move(piece));
    matcher.meant_by_key.emplace(e.key, e.fix->meant);
  }
  if (pieces.empty()) return std::nullopt;
  std::string alternation;
  for (const auto& p : pieces) {
    if (!alternation.empty()) alternation += '|';
    alternation += p;
  }
  const std::string pattern =
      non_word_class() + "((?i:" + alternation + "))" + non_word_class();
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  auto re = std::make_shared<RE2>(pattern, opts);
  if (!re->ok()) {
    log::error(kLogTarget, "learned fixes: could not build the matcher: {}", re->error());
    return std::nullopt;
  }
  matcher.regex = std::move(re);
  return matcher;
}

std::string apply_matcher(const FixMatcher& matcher, std::string_view text) {
  const std::string padded = " " + std::string(text) + " ";
  const re2::StringPiece whole(padded);
  std::string out;
  std::size_t copied = 1, from = 0;
  re2::StringPiece group[2];
  while (matcher.regex->Match(whole, from, padded.size(), RE2::UNANCHORED, group, 2)) {
    const std::size_t b = static_cast<std::size_t>(group[1].data() - padded.data());
    const std::size_t e = b + group[1].size();
    out.append(padded, copied, b - copied);
    const std::string_view found(padded.data() + b, e - b);
    auto it = matcher.meant_by_key.find(normalize_key(found));
    out += it != matcher.meant_by_key.end() ? std::string_view(it->second) : found;
    copied = e;
    from = uni::decode_before(padded, e).begin;  // phrases are never empty: this moves on
  }
  out.append(padded, copied, padded.size() - 1 - copied);
  return out;
}

Result<std::optional<LearnedFix>> learn_fix(VocabState& state, std::string_view heard_in,
                                            std::string_view meant_in, FixSource source, bool auto_fix) {
  const std::string heard = trim_word(heard_in);
  const std::string meant = trim_word(meant_in);

  if (!auto_fix) {
    const std::string heard_key = normalize_key(heard);
    const std::string meant_key = normalize_key(meant);
    std::unique_lock lock(state.mu_);
    if (state.poisoned_) return fail(std::string(kLockPoisoned));
    auto& fixes = state.lists_.fixes;
    auto it = std::find_if(fixes.begin(), fixes.end(), [&](const LearnedFix& f) {
      return f.auto_ && normalize_key(f.meant) == heard_key && normalize_key(f.heard) == meant_key;
    });
    if (it != fixes.end()) {
      log::info(kLogTarget, "learned fixes: auto fix '{}' -> '{}' retired (edited back)", it->heard, it->meant);
      state.lists_.retired.push_back({it->heard, it->meant});
      fixes.erase(it);
      state.set_matcher(build_matcher(fixes));
      // Saved while still locked, like every other change: a newer save can never be
      // overwritten by these lists.
      auto saved = state.save(state.lists_);
      if (!saved) return fail(saved.error());
      return std::optional<LearnedFix>{};
    }
  }

  if (!is_valid_fix(heard, meant)) {
    log::debug(kLogTarget, "learned fixes: not a word fix, not learned");
    return std::optional<LearnedFix>{};
  }
  LearnedFix fix{heard, meant, source,
                 std::chrono::duration_cast<std::chrono::seconds>(state.clock().wall_now().time_since_epoch()).count(),
                 auto_fix};

  std::unique_lock lock(state.mu_);
  if (state.poisoned_) return fail(std::string(kLockPoisoned));
  try {
    auto& fixes = state.lists_.fixes;
    const std::string key = normalize_key(fix.heard);
    std::erase_if(fixes, [&](const LearnedFix& f) { return normalize_key(f.heard) == key; });
    fixes.push_back(fix);
    state.set_matcher(build_matcher(fixes));
    auto saved = state.save(state.lists_);
    if (!saved) return fail(saved.error());
  } catch (...) {
    state.poisoned_ = true;
    return fail(std::string(kLockPoisoned));
  }
  log::info(kLogTarget, "learned fixes: '{}' -> '{}' ({}{})", fix.heard, fix.meant, log_name(fix.source),
            fix.auto_ ? ", auto" : "");
  return std::optional<LearnedFix>{fix};
}

std::vector<std::pair<std::string, std::string>> changed_pairs(std::string_view old_text,
                                                               std::string_view new_text) {
  const auto a = split_words(old_text);
  const auto b = split_words(new_text);
  std::vector<std::pair<std::string, std::string>> out;
  if (a.empty() || b.empty()) return out;
  if (static_cast<unsigned long long>(a.size()) * b.size() > 4'000'000ULL) return out;
  std::vector<std::string> ta, tb;
  for (const auto& w : a) ta.push_back(trim_word(w));
  for (const auto& w : b) tb.push_back(trim_word(w));
  const std::size_t n = a.size(), m = b.size();
  const std::size_t width = m + 1;
  std::vector<std::uint32_t> lcs((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * width + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = ta[i] == tb[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  auto join = [](const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t k = from; k < to; ++k) {
      if (!s.empty()) s += ' ';
      s += words[k];
    }
    return trim_word(s);
  };
  auto ends_sentence = [](const std::string& w) {
    return !w.empty() && (w.back() == '.' || w.back() == '!' || w.back() == '?');
  };
  auto close = [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
    if (i0 == i1 || j0 == j1) return;
    std::string heard = join(a, i0, i1), meant = join(b, j0, j1);
    const bool at_start = i0 == 0 || ends_sentence(a[i0 - 1]);
    if (at_start && split_words(heard).size() == 1 && uni::to_lower(heard) == uni::to_lower(meant)) return;
    if (is_valid_fix(heard, meant)) out.emplace_back(std::move(heard), std::move(meant));
  };

  std::size_t i = 0, j = 0;
  std::size_t i0 = 0, j0 = 0;
  bool open = false;
  while (i < n || j < m) {
    if (i < n && j < m && ta[i] == tb[j]) {
      if (open) close(i0, i, j0, j);
      open = false;
      ++i;
      ++j;
      continue;
    }
    if (!open) {
      open = true;
      i0 = i;
      j0 = j;
    }
    if (i < n && (j == m || at(i, j + 1) < at(i + 1, j))) ++i;
    else ++j;
  }
  if (open) close(i0, i, j0, j);
  return out;
}

}  // namespace bf::text::vocab
