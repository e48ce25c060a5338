// Auto-fix's word tests, the merge of an engine answer and the pending sightings.
#include "text/autofix.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text::autofix {

namespace {

using vocab::trim_word;

const std::set<std::string, std::less<>>& common_words() {
  static const std::set<std::string, std::less<>> s = {
      "a", "an", "the", "and", "or", "but", "of", "to", "in", "on", "at", "for", "with", "by", "from", "as",
      "is", "are", "was", "were", "be", "been", "it", "its", "it's", "this", "that", "these", "those", "i",
      "you", "he", "she", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "our", "their",
      "do", "does", "did", "not", "no", "so", "if", "then", "than", "there", "they're", "have", "has", "had",
      "will", "would", "can", "could",
      "\u05E9\u05DC", "\u05D0\u05EA", "\u05E2\u05DC", "\u05E2\u05DD", "\u05D6\u05D4", "\u05D6\u05D0\u05EA",
      "\u05D2\u05DD", "\u05D0\u05D1\u05DC", "\u05D0\u05D5", "\u05DB\u05D9", "\u05DC\u05D0", "\u05DB\u05DF",
      "\u05D0\u05E0\u05D9", "\u05D0\u05EA\u05D4", "\u05D4\u05D5\u05D0", "\u05D4\u05D9\u05D0",
      "\u05D0\u05E0\u05D7\u05E0\u05D5", "\u05D4\u05DD", "\u05D9\u05E9", "\u05D0\u05D9\u05DF", "\u05DE\u05D4",
      "\u05DE\u05D9", "\u05D0\u05DD", "\u05D4", "\u05D5", "\u05D1", "\u05DC", "\u05DE", "\u05E9"};
  return s;
}

bool is_hebrew_prefix(char32_t c) {
  return c == 0x05D1 || c == 0x05D4 || c == 0x05D5 || c == 0x05DB || c == 0x05DC || c == 0x05DE || c == 0x05E9;
}

bool has_apostrophe(std::string_view t) {
  return t.find('\'') != std::string_view::npos || t.find("\u2019") != std::string_view::npos;
}

bool has_digit(std::string_view t) {
  for (char32_t c : uni::to_u32(t))
    if ((c >= '0' && c <= '9') || (c > 0xB1 && uni::is_numeric(c))) return true;
  return false;
}

unsigned script_set(std::string_view t) {
  unsigned set = 0;
  for (char32_t c : uni::to_u32(t)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      set |= 1;
    } else if (c >= 0xAA && uni::is_alphabetic(c)) {
      if (c >= 0xC0 && c <= 0x24F) set |= 1;
      else if ((c >= 0x590 && c <= 0x5FF) || (c >= 0xFB1D && c <= 0xFB4F)) set |= 2;
      else set |= 4;
    }
  }
  return set;
}

std::size_t word_count(std::string_view t) { return split_words(t).size(); }

std::string join_range(const std::vector<std::string>& w, std::size_t a, std::size_t b) {
  std::string out;
  for (std::size_t k = a; k < b; ++k) {
    if (!out.empty()) out += ' ';
    out += w[k];
  }
  return out;
}

// Suffix table of longest-common-subsequence lengths over the trimmed words.
std::vector<std::vector<std::uint32_t>> lcs_table(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> ta, tb;
  for (auto& w : a) ta.push_back(trim_word(w));
  for (auto& w : b) tb.push_back(trim_word(w));
  std::vector<std::vector<std::uint32_t>> t(a.size() + 1, std::vector<std::uint32_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      t[i][j] = ta[i] == tb[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t;
}

// The input words stay (false) or the answer's words are taken (true).
bool take_answer(const std::vector<std::string>& in, std::size_t i0, std::size_t i1,
                 const std::vector<std::string>& ans, std::size_t j0, std::size_t j1,
                 const std::vector<std::string>& known) {
  std::string o = join_range(in, i0, i1);
  std::string a = join_range(ans, j0, j1);
  for (std::size_t k = i0; k < i1; ++k)
    if (is_known_word(known, in[k]) || has_digit(in[k]) || capitalized_mid_sentence(in, k)) return false;
  if (has_digit(a) || script_mismatch(o, a)) return false;
  std::string to = trim_word(o), ta = trim_word(a);
  if (!to.empty() && uni::to_lower(to) == uni::to_lower(ta)) return true;
  if (to.empty() || ta.empty()) return false;
  auto no = word_count(to), na = word_count(ta);
  if (no < 1 || no > 3 || na < 1 || na > 3) return false;
  if (all_common_words(to) || all_common_words(ta)) return false;
  return letter_distance(to, ta) <= 0.5 && !apostrophe_rewrite(to, ta);
}

std::string lower(std::string_view t) { return uni::to_lower(t); }

}  // namespace

std::u32string letters(std::string_view text) {
  std::u32string out;
  for (char32_t c : uni::to_u32(uni::to_lower(text)))
    if (uni::is_alphanumeric(c)) out.push_back(c);
  return out;
}

bool all_common_words(std::string_view phrase) {
  for (const auto& w : split_words(phrase))
    if (!common_words().contains(uni::to_lower(trim_word(w)))) return false;
  return true;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

double letter_distance(std::string_view a, std::string_view b) {
  auto la = letters(a), lb = letters(b);
  if (la.empty() && lb.empty()) return 0.0;
  return static_cast<double>(edit_distance(la, lb)) / static_cast<double>(std::max(la.size(), lb.size()));
}

bool apostrophe_rewrite(std::string_view a, std::string_view b) {
  return has_apostrophe(a) != has_apostrophe(b) && letters(a) != letters(b);
}

bool is_known_word(const std::vector<std::string>& sorted, std::string_view word) {
  std::string w = uni::to_lower(trim_word(word));
  if (w.empty() || sorted.empty()) return false;
  auto found = [&](std::string_view s) { return std::binary_search(sorted.begin(), sorted.end(), std::string(s)); };
  if (found(w)) return true;
  std::string_view rest = w;
  for (int strip = 0; strip < 2; ++strip) {
    auto first = uni::decode_at(rest, 0);
    if (!is_hebrew_prefix(first.cp) || first.end >= rest.size()) return false;
    rest = rest.substr(first.end);
    if (found(rest)) return true;
  }
  return false;
}

bool script_mismatch(std::string_view a, std::string_view b) {
  unsigned sa = script_set(a), sb = script_set(b);
  return sa != 0 && sb != 0 && sa != sb;
}

bool capitalized_mid_sentence(const std::vector<std::string>& words, std::size_t index) {
  if (index >= words.size()) return false;
  std::string w = trim_word(words[index]);
  if (w.empty()) return false;
  char32_t first = uni::decode_at(w, 0).cp;
  bool upper = (first >= 'A' && first <= 'Z') || (first >= 0xC0 && uni::is_uppercase(first));
  if (!upper) return false;
  if (w == "I" || w.starts_with("I'")) return false;
  if (index == 0) return false;
  std::string_view prev = words[index - 1];
  std::size_t e = prev.size();
  while (e > 0) {
    auto ch = uni::decode_before(prev, e);
    if (ch.cp == U'"' || ch.cp == U'\'' || ch.cp == U')' || ch.cp == 0x2019 || ch.cp == 0x201D) {
      e = ch.begin;
      continue;
    }
    return !(ch.cp == U'.' || ch.cp == U'!' || ch.cp == U'?' || ch.cp == 0x2026 || ch.cp == U':');
  }
  return true;
}

bool not_among(const std::vector<std::pair<std::string, std::string>>& pairs,
               const std::pair<std::string, std::string>& candidate) {
  std::string h = lower(candidate.first);
  for (const auto& [heard, meant] : pairs)
    if (lower(heard) == h && meant == candidate.second) return false;
  return true;
}

double change_ratio(std::string_view input, std::string_view candidate) {
  auto a = uni::to_u32(uni::trim(input));
  auto b = uni::to_u32(uni::trim(candidate));
  if (a.empty()) return b.empty() ? 0.0 : 1.0;
  return static_cast<double>(edit_distance(a, b)) / static_cast<double>(a.size());
}

std::string merge_answer(std::string_view input, std::string_view answer, const std::vector<std::string>& known) {
  auto in = split_words(input);
  auto ans = split_words(answer);
  if (in.empty() || ans.empty() ||
      static_cast<std::uint64_t>(in.size()) * static_cast<std::uint64_t>(ans.size()) > kMaxAlignCells)
    return std::string(input);
  auto t = lcs_table(in, ans);
  std::vector<std::string> out;
  std::size_t i = 0, j = 0, i0 = 0, j0 = 0;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    open = false;
    if (i0 == i && j0 == j) return;
    if (take_answer(in, i0, i, ans, j0, j, known)) out.insert(out.end(), ans.begin() + j0, ans.begin() + j);
    else out.insert(out.end(), in.begin() + i0, in.begin() + i);
  };
  while (i < in.size() || j < ans.size()) {
    if (i < in.size() && j < ans.size() && trim_word(in[i]) == trim_word(ans[j])) {
      close();
      out.push_back(ans[j]);
      ++i;
      ++j;
      continue;
    }
    if (!open) {
      open = true;
      i0 = i;
      j0 = j;
    }
    if (j == ans.size() || (i < in.size() && t[i][j + 1] < t[i + 1][j])) ++i;
    else ++j;
  }
  close();
  return join_words(out);
}

std::vector<std::string> known_words(const std::vector<std::string>& custom_words,
                                     const std::vector<vocab::LearnedFix>& fixes) {
  std::vector<std::string> out;
  auto add = [&](std::string_view text) {
    for (const auto& w : split_words(text)) {
      std::string k = uni::to_lower(trim_word(w));
      if (!k.empty()) out.push_back(std::move(k));
    }
  };
  for (const auto& c : custom_words) add(c);
  for (const auto& f : fixes) add(f.meant);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- Pending file ----

std::string serialize_pending(const std::vector<Sighting>& seen) {
  nlohmann::ordered_json doc;
  doc["version"] = kPendingVersion;
  doc["seen"] = nlohmann::ordered_json::array();
  for (const auto& s : seen) {
    nlohmann::ordered_json o;
    o["heard"] = s.heard;
    o["meant"] = s.meant;
    o["count"] = s.count;
    o["last_seen"] = s.last_seen;
    o["days"] = s.days;
    doc["seen"].push_back(std::move(o));
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

template <class T>
Result<T> member(const nlohmann::json& v, std::size_t pos, const char* key, bool required, T fallback = {}) {
  const nlohmann::json* m = nullptr;
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end()) m = &*it;
  } else if (v.is_array() && pos < v.size()) {
    m = &v[pos];
  }
  if (!m) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return fallback;
  }
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!m->is_string()) throw std::runtime_error("");
    } else if constexpr (std::is_integral_v<T>) {
      if (!m->is_number_integer() && !m->is_number_unsigned()) throw std::runtime_error("");
    }
    return m->get<T>();
  } catch (...) {
    return fail(fmt::format("invalid type of field `{}`", key));
  }
}

Result<Sighting> sighting_from(const nlohmann::json& v) {
  if (!v.is_object() && !v.is_array()) return fail("a sighting is not an object");
  Sighting s;
  auto heard = member<std::string>(v, 0, "heard", true);
  auto meant = member<std::string>(v, 1, "meant", true);
  auto count = member<std::uint32_t>(v, 2, "count", true);
  auto last = member<std::int64_t>(v, 3, "last_seen", true);
  if (!heard || !meant || !count || !last)
    return fail((!heard ? heard.error() : !meant ? meant.error() : !count ? count.error() : last.error()));
  s.heard = *heard;
  s.meant = *meant;
  s.count = *count;
  s.last_seen = *last;
  const nlohmann::json* days = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("days"); it != v.end()) days = &*it;
  } else if (v.size() > 4) {
    days = &v[4];
  }
  if (days) {
    if (!days->is_array()) return fail("invalid type of field `days`");
    for (const auto& d : *days) {
      if (!d.is_number_integer()) return fail("invalid type of field `days`");
      s.days.push_back(d.get<std::int32_t>());
    }
  }
  return s;
}

}  // namespace

Result<std::vector<Sighting>> parse_pending(const std::string& text) {
  auto doc = vocab::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_array()) return fail("not an object");
  auto version = member<std::uint32_t>(*doc, 0, "version", true);
  if (!version) return std::unexpected(version.error());
  const nlohmann::json* seen = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("seen"); it != doc->end()) seen = &*it;
  } else if (doc->size() > 1) {
    seen = &(*doc)[1];
  }
  if (!seen) return fail("missing field `seen`");
  if (!seen->is_array()) return fail("invalid type of field `seen`");
  std::vector<Sighting> out;
  for (const auto& v : *seen) {
    auto s = sighting_from(v);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::shared_ptr<PendingState> init_pending(const Result<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::make_shared<PendingState>(std::nullopt, std::vector<Sighting>{});
  auto path = *data_dir / kPendingFileName;
  std::vector<Sighting> seen;
  if (auto text = read_file(path))
    if (auto parsed = parse_pending(*text)) seen = std::move(*parsed);
  return std::make_shared<PendingState>(path, std::move(seen));
}

std::int32_t local_day_number(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Days from 1970-01-01 of the civil date (Howard Hinnant's algorithm).
  int y = tm.tm_year + 1900;
  unsigned m = static_cast<unsigned>(tm.tm_mon + 1), d = static_cast<unsigned>(tm.tm_mday);
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days_since_epoch = static_cast<long>(era) * 146097 + static_cast<long>(doe) - 719468;
  return static_cast<std::int32_t>(days_since_epoch + 719163);
}

// ---- Learning ----

namespace {

bool pair_counts(const std::pair<std::string, std::string>& p, const std::vector<std::string>& input_words,
                 const std::vector<std::string>& known) {
  const auto& [heard, meant] = p;
  auto hw = split_words(heard), mw = split_words(meant);
  if (hw.empty() || hw.size() > 3 || mw.empty() || mw.size() > 3) return false;
  if (all_common_words(heard) || all_common_words(meant)) return false;
  if (letter_distance(heard, meant) > 0.5 || apostrophe_rewrite(heard, meant)) return false;
  for (const auto& w : hw)
    if (is_known_word(known, w)) return false;
  if (has_digit(heard) || has_digit(meant) || script_mismatch(heard, meant)) return false;
  for (const auto& w : hw) {
    std::string tw = trim_word(w);
    for (std::size_t k = 0; k < input_words.size(); ++k)
      if (trim_word(input_words[k]) == tw && capitalized_mid_sentence(input_words, k)) return false;
  }
  return true;
}

}  // namespace

std::size_t record_sightings(EventSink* events, vocab::VocabState& fixes, PendingState& pending,
                             const std::vector<std::string>& known, std::string_view input, std::string_view corrected) {
  auto input_words = split_words(input);
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& p : vocab::changed_pairs(input, corrected))
    if (pair_counts(p, input_words, known)) kept.push_back(std::move(p));
  if (kept.empty()) return 0;

  std::vector<std::pair<std::string, std::string>> promoted;
  {
    const auto wall = fixes.clock().wall_now();
    const std::int32_t today = local_day_number(wall);
    std::lock_guard g(pending.mu_);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    auto& seen = pending.seen_;
    for (const auto& p : kept) {
      auto it = std::find_if(seen.begin(), seen.end(), [&](const Sighting& s) {
        return !not_among({{s.heard, s.meant}}, p);
      });
      if (it == seen.end()) {
        seen.push_back({p.first, p.second, 1, now, {today}});
        continue;
      }
      ++it->count;
      it->last_seen = now;
      if (std::find(it->days.begin(), it->days.end(), today) == it->days.end()) {
        it->days.push_back(today);
        if (it->days.size() > kMaxDays) it->days.erase(it->days.begin());
      }
      if (it->count >= 3 && it->days.size() >= 2) promoted.push_back(p);
    }
    std::erase_if(seen, [&](const Sighting& s) { return !not_among(promoted, {s.heard, s.meant}); });
    if (seen.size() > kMaxPending) {
      std::stable_sort(seen.begin(), seen.end(),
                       [](const Sighting& a, const Sighting& b) { return a.last_seen > b.last_seen; });
      seen.resize(kMaxPending);
    }
    if (pending.path_) {
      // A lost write only delays learning, but it must not pass unnoticed.
      if (auto w = write_file_atomic(*pending.path_, serialize_pending(seen)); !w)
        log::warn(kLogTarget, "auto-fix: could not save {}: {}", pending.path_->string(), w.error().full());
    }
  }

  std::size_t learned = 0;
  for (const auto& [heard, meant] : promoted) {
    const std::string hk = vocab::normalize_key(trim_word(heard));
    const std::string mk = vocab::normalize_key(trim_word(meant));
    auto lists = fixes.lists();
    bool manual = false, retired = false;
    std::size_t other_auto = 0;
    for (const auto& f : lists.fixes) {
      bool same = vocab::normalize_key(f.heard) == hk;
      if (!f.auto_ && same) manual = true;
      if (f.auto_ && !same) ++other_auto;
    }
    bool capped = other_auto >= kMaxAutoFixes;
    if (capped)
      log::info(vocab::kLogTarget, "learned fixes: {} auto fixes are active; not adding another", kMaxAutoFixes);
    for (const auto& r : lists.retired)
      if (vocab::normalize_key(r.heard) == hk && vocab::normalize_key(r.meant) == mk) retired = true;
    if (manual || capped || retired) continue;
    auto r = vocab::learn_fix(fixes, heard, meant, vocab::FixSource::edit, true);
    if (!r) {
      log::warn(kLogTarget, "auto-fix: could not save '{}' -> '{}': {}", heard, meant, r.error().full());
      continue;
    }
    if (*r) ++learned;
  }
  if (learned > 0 && events) vocab::emit_changed(*events);
  return learned;
}

}  // namespace bf::text::autofix
