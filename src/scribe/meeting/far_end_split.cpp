// Far-end lines that hold several speakers are cut where the speaker changes, from the word
// times of "words.json" and the separation's turns.
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/speaker_stage.hpp"
#include "scribe/writer/merge.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace {

struct Run {
  std::size_t first = 0, end = 0;  // words [first, end)
  std::optional<std::uint32_t> key;
};

std::optional<std::uint32_t> person_of(const Word& w, const std::vector<TurnRec>& turns) {
  double mid = 0.5 * (w.t0 + w.t1);
  for (const auto& t : turns)
    if (t.t0 <= mid && mid < t.t1) return t.person;
  std::optional<std::uint32_t> best;
  double best_d = std::numeric_limits<double>::infinity();
  for (const auto& t : turns) {
    double d = mid < t.t0 ? t.t0 - mid : mid - t.t1;
    if (d <= 1.0 && d < best_d) {
      best_d = d;
      best = t.person;
    }
  }
  return best;
}

}  // namespace

std::optional<std::vector<Segment>> split_far_end_lines(const fs::path& folder, SegmentsFile& segments,
                                                         const std::vector<TurnRec>& all_turns) {
  auto words = WordsFile::load(folder);
  if (!words) return std::nullopt;
  std::vector<TurnRec> turns;
  for (const auto& t : all_turns)
    if (t.stream == "loopback") turns.push_back(t);
  if (turns.empty() || words->loopback.size() != segments.loopback.size()) return std::nullopt;
  std::vector<Segment> lines;
  std::vector<std::vector<Word>> word_lists;
  for (std::size_t li = 0; li < segments.loopback.size(); ++li) {
    const Segment& line = segments.loopback[li];
    const auto& ws = words->loopback[li];
    if (ws.size() < 2) {
      lines.push_back(line);
      word_lists.push_back(ws);
      continue;
    }
    std::vector<Run> runs;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      auto p = person_of(ws[i], turns);
      if (runs.empty()) {
        runs.push_back({i, i + 1, p});
      } else if (!p || (runs.back().key && *runs.back().key == *p)) {
        runs.back().end = i + 1;
      } else {
        runs.push_back({i, i + 1, p});
      }
    }
    auto dur = [&](const Run& r) { return ws[r.end - 1].t1 - ws[r.first].t0; };
    auto join_same = [&] {
      for (std::size_t i = 1; i < runs.size();) {
        if (runs[i].key == runs[i - 1].key) {
          runs[i - 1].end = runs[i].end;
          runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    };
    while (runs.size() >= 2) {
      std::size_t k = runs.size();
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (runs[i].end - runs[i].first < 2 || dur(runs[i]) < 0.6) {
          k = i;
          break;
        }
      if (k == runs.size()) break;
      std::size_t into;
      if (k == 0) into = 1;
      else if (k + 1 == runs.size()) into = k - 1;
      else into = dur(runs[k + 1]) > dur(runs[k - 1]) ? k + 1 : k - 1;
      if (into < k) runs[into].end = runs[k].end;
      else runs[into].first = runs[k].first;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
      join_same();
    }
    if (runs.size() < 2) {
      lines.push_back(line);
      word_lists.push_back(ws);
      continue;
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      std::vector<Word> piece(ws.begin() + static_cast<std::ptrdiff_t>(runs[r].first),
                              ws.begin() + static_cast<std::ptrdiff_t>(runs[r].end));
      std::string text;
      for (const auto& w : piece) text += w.text;
      Segment sg;
      sg.text = std::string(text::uni::trim(text));
      sg.t0 = r == 0 ? line.t0 : piece.front().t0;
      sg.t1 = r + 1 == runs.size() ? line.t1 : piece.back().t1;
      lines.push_back(std::move(sg));
      word_lists.push_back(std::move(piece));
    }
  }
  const std::size_t before = segments.loopback.size();
  SegmentsFile updated = segments;
  updated.loopback = lines;
  if (auto r = SegmentsFile::save(updated, folder); !r) {
    log::warn(kDecodeTarget, "speakers: split lines not kept: {}", r.error().full());
  } else {
    WordsFile wf = *words;
    wf.loopback = word_lists;
    if (auto w = WordsFile::save(folder, wf); !w) log::warn(kDecodeTarget, "speakers: split lines not kept: {}", w.error().full());
  }
  log::info(kDecodeTarget, "speakers: {} far-end lines split into {} by speaker", before, lines.size());
  return lines;
}

}  // namespace bf::scribe
