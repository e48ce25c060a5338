// The merge of a meeting's two streams. The order of operations is the pipeline's: the
// cross-stream guard on the segments with words, the merge into lines, then substitutions.
#include "scribe/writer/merge.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include <re2/re2.h>

#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = bf::text::uni;

std::vector<std::string> word_tokens(std::string_view text) {
  std::string lower = uni::to_lower(text);
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    auto c = uni::decode_at(lower, i);
    if (c.cp == U'\'' || uni::is_word_char(c.cp)) {
      cur.append(lower, c.begin, c.end - c.begin);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    i = c.end;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string normalize_for_match(std::string_view text) {
  std::string out;
  bool broke = false;  // the output ends with the space of a word break
  for (std::size_t i = 0; i < text.size();) {
    auto c = uni::decode_at(text, i);
    i = c.end;
    if (c.cp == U'\'' || c.cp == U'\u2019') continue;
    if (uni::is_alphanumeric(c.cp)) {
      for (char32_t l : uni::lower_char(c.cp)) uni::append_utf8(out, l);
      broke = false;
    } else if (!out.empty() && !broke) {
      out += ' ';
      broke = true;
    }
  }
  while (!out.empty()) {
    auto c = uni::decode_before(out, out.size());
    if (!uni::is_white_space(c.cp)) break;
    out.resize(c.begin);
  }
  return out;
}

double line_similarity(std::string_view a, std::string_view b) {
  std::u32string x = uni::to_u32(normalize_for_match(a)), y = uni::to_u32(normalize_for_match(b));
  if (x.empty() && y.empty()) return 1.0;
  if (x.empty() || y.empty()) return 0.0;
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  double d = static_cast<double>(prev[y.size()]);
  return 1.0 - d / static_cast<double>(std::max(x.size(), y.size()));
}

std::string join_words(const std::vector<Word>& words) {
  std::string s;
  for (const auto& w : words) s += w.text;
  return std::string(uni::trim(s));
}

std::vector<MeetingSegment> guard_cross_stream(std::vector<MeetingSegment> mic, const std::vector<MeetingSegment>& far,
                                               GuardReport& report) {
  struct FarWord {
    double t0, t1;
    std::string form;
  };
  std::vector<FarWord> fw;
  for (const auto& s : far)
    for (const auto& w : s.words)
      if (auto f = normalize_for_match(w.text); !f.empty()) fw.push_back({w.t0, w.t1, std::move(f)});
  if (fw.empty()) return mic;

  std::vector<MeetingSegment> out;
  out.reserve(mic.size());
  for (auto& seg : mic) {
    std::size_t n = seg.words.size();
    if (n == 0) {
      out.push_back(std::move(seg));
      continue;
    }
    std::vector<bool> flag(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      const Word& w = seg.words[i];
      std::string form = normalize_for_match(w.text);
      if (form.empty()) continue;
      for (const auto& f : fw)
        if (f.t1 >= w.t0 - 0.5 && f.t0 <= w.t1 + 0.5 && line_similarity(f.form, form) >= 0.75) {
          flag[i] = true;
          break;
        }
    }
    std::vector<bool> keep_flag = flag;
    if (n > 1)
      for (std::size_t i = 0; i < n; ++i)
        keep_flag[i] = flag[i] && ((i > 0 && flag[i - 1]) || (i + 1 < n && flag[i + 1]));
    std::size_t g = static_cast<std::size_t>(std::count(keep_flag.begin(), keep_flag.end(), true));
    if (g == 0) {
      out.push_back(std::move(seg));
    } else if (static_cast<double>(g) >= 0.6 * static_cast<double>(n)) {
      report.bleed_words += static_cast<std::uint32_t>(n);
    } else {
      report.bleed_words += static_cast<std::uint32_t>(g);
      std::vector<Word> rest;
      for (std::size_t i = 0; i < n; ++i)
        if (!keep_flag[i]) rest.push_back(std::move(seg.words[i]));
      seg.words = std::move(rest);
      seg.text = join_words(seg.words);
      seg.t0 = seg.words.front().t0;
      seg.t1 = seg.words.back().t1;
      out.push_back(std::move(seg));
    }
  }
  return out;
}

std::vector<TranscriptLine> merge_streams(const std::map<std::string, std::vector<Segment>>& streams,
                                          const std::map<std::string, std::string>& labels) {
  std::vector<LabelledSegment> recs;
  for (const auto& [name, segs] : streams) {
    auto it = labels.find(name);
    const std::string& label = it == labels.end() ? name : it->second;
    for (const auto& s : segs) recs.push_back(LabelledSegment{name, label, s.text, s.t0, s.t1});
  }
  return assemble_lines(std::move(recs));
}

namespace {

std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::vector<TranscriptLine> assemble_lines(std::vector<LabelledSegment> records) {
  // 1. Trim; drop empty texts.
  std::vector<LabelledSegment> recs;
  for (auto& r : records) {
    r.text = std::string(uni::trim(r.text));
    if (!r.text.empty()) recs.push_back(std::move(r));
  }
  // 2. By start time (NaNs compare equal), then label.
  std::stable_sort(recs.begin(), recs.end(), [](const LabelledSegment& a, const LabelledSegment& b) {
    if (a.t0 < b.t0) return true;
    if (b.t0 < a.t0) return false;
    return a.label < b.label;
  });
  // 3. Microphone lines that repeat the far end.
  std::vector<std::vector<std::string>> tokens(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) tokens[i] = word_tokens(recs[i].text);
  std::vector<std::size_t> far;
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (recs[i].stream == "loopback") far.push_back(i);
  std::vector<bool> drop(recs.size(), false);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].stream != "mic" || tokens[i].size() <= 2) continue;
    const auto& mt = tokens[i];
    double m = static_cast<double>(mt.size());
    for (std::size_t fi : far) {
      const auto& ft = tokens[fi];
      if (ft.empty() || !(recs[fi].t1 >= recs[i].t0 - 6) || !(recs[fi].t0 <= recs[i].t1 + 6)) continue;
      double f = static_cast<double>(ft.size());
      double l = static_cast<double>(lcs(mt, ft));
      std::unordered_set<std::string> fset(ft.begin(), ft.end());
      double c = 0;
      for (const auto& t : mt) c += fset.count(t) ? 1 : 0;
      if (2 * l / (f + m) >= 0.6 || c / m >= 0.8) {
        drop[i] = true;
        break;
      }
    }
  }
  // 4. Runs of identical lines per label.
  struct Last {
    std::vector<std::string> tokens;
    double t1;
    int run;
  };
  std::map<std::string, Last> last;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (drop[i]) continue;
    auto it = last.find(recs[i].label);
    if (it != last.end() && !tokens[i].empty() && tokens[i] == it->second.tokens && recs[i].t0 - it->second.t1 <= 30) {
      int run = it->second.run + 1;
      if (run >= 3) continue;
      it->second = Last{tokens[i], recs[i].t1, run};
    } else {
      last[recs[i].label] = Last{tokens[i], recs[i].t1, 1};
    }
    kept.push_back(i);
  }
  // 5. Join a speaker's consecutive lines.
  std::vector<LabelledSegment> joined;
  for (std::size_t i : kept) {
    auto& r = recs[i];
    if (!joined.empty() && joined.back().label == r.label && r.t0 - joined.back().t1 <= 1.5) {
      joined.back().text += " " + r.text;
      joined.back().t1 = r.t1;
    } else {
      joined.push_back(r);
    }
  }
  std::vector<TranscriptLine> out;
  out.reserve(joined.size());
  for (auto& r : joined) out.push_back(TranscriptLine{std::move(r.label), std::move(r.text), r.t0});
  return out;
}

std::vector<TranscriptLine> apply_substitutions(std::vector<TranscriptLine> lines,
                                                const std::vector<SubstitutionPair>& pairs) {
  std::vector<const SubstitutionPair*> use;
  for (const auto& p : pairs)
    if (!uni::trim(p.heard).empty()) use.push_back(&p);
  if (use.empty()) return lines;
  std::stable_sort(use.begin(), use.end(),
                   [](const SubstitutionPair* a, const SubstitutionPair* b) { return a->heard.size() > b->heard.size(); });
  struct Pat {
    std::unique_ptr<RE2> re;
    std::string written;
  };
  std::vector<Pat> pats;
  for (const auto* p : use) {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(RE2::QuoteMeta(uni::trim(p->heard)), o);
    if (re->ok()) pats.push_back(Pat{std::move(re), p->written});
  }
  // Whole words with Unicode word characters: a match counts only where a word boundary
  // lies at both of its ends, as \b would judge it.
  auto boundary = [](std::string_view s, std::size_t at) {
    bool before = at > 0 && uni::is_word_char(uni::decode_before(s, at).cp);
    bool after = at < s.size() && uni::is_word_char(uni::decode_at(s, at).cp);
    return before != after;
  };
  for (auto& line : lines)
    for (const auto& pat : pats) {
      std::string_view text = line.text;
      std::string out;
      std::size_t pos = 0, copied = 0;
      re2::StringPiece m;
      while (pos <= text.size() &&
             pat.re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        std::size_t b = static_cast<std::size_t>(m.data() - text.data()), e = b + m.size();
        if (m.empty()) break;
        if (boundary(text, b) && boundary(text, e)) {
          out.append(text.substr(copied, b - copied));
          out += pat.written;
          copied = e;
          pos = e;
        } else {
          pos = uni::decode_at(text, b).end;
        }
      }
      if (copied > 0) {
        out.append(text.substr(copied));
        line.text = std::move(out);
      }
    }
  return lines;
}

}  // namespace bf::scribe
