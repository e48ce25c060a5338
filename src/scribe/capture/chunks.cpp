// The speech chunk plan: hysteresis runs, the short-run filter, cuts at the quietest point,
// merges over short gaps, then padding and statistics.
#include "scribe/capture/chunks.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>

namespace bf::scribe {

namespace {

constexpr double kFrame = 0.03;
constexpr float kOnset = 0.5f, kHold = 0.35f, kConfident = 0.8f;
constexpr std::uint64_t kClosing = 11, kSplit = 897;
constexpr double kShortRun = 0.25, kMergeGap = 1.0, kMergeLen = 26.9, kLead = 0.3, kTail = 0.8;

struct Run {
  std::uint64_t first, end;
};

}  // namespace

std::vector<SpeechChunk> plan_chunks(const std::vector<float>& p, double duration_secs) {
  const std::uint64_t n = p.size();
  // 1. Hysteresis runs.
  std::vector<Run> runs;
  bool in = false;
  std::uint64_t first = 0, held = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!in) {
      if (p[i] >= kOnset) {
        first = held = i;
        in = true;
      }
    } else if (p[i] >= kHold) {
      held = i;
    } else if (i - held >= kClosing) {
      runs.push_back({first, held + 1});
      in = false;
    }
  }
  if (in) runs.push_back({first, held + 1});
  // 2. Short runs need a confident frame.
  std::vector<Run> kept;
  for (const auto& r : runs) {
    if (static_cast<double>(r.end - r.first) * kFrame < kShortRun &&
        !std::any_of(p.begin() + static_cast<std::ptrdiff_t>(r.first), p.begin() + static_cast<std::ptrdiff_t>(r.end),
                     [](float x) { return x >= kConfident; }))
      continue;
    kept.push_back(r);
  }
  // 3. Long runs are cut at the centre of their quietest five frames.
  std::vector<Run> pieces;
  for (const auto& r : kept) {
    std::uint64_t s = r.first;
    while (r.end - s >= kSplit) {
      float best = FLT_MAX;
      std::uint64_t cut = s + 450;
      for (std::uint64_t w = s + 448; w <= s + 891; ++w) {
        float avg = (p[w] + p[w + 1] + p[w + 2] + p[w + 3] + p[w + 4]) / 5.0f;
        if (avg < best) {
          best = avg;
          cut = w + 2;
        }
      }
      pieces.push_back({s, cut});
      s = cut;
    }
    pieces.push_back({s, r.end});
  }
  // 4. Merge over gaps of at most a second while the whole stays within 26.9 s.
  std::vector<Run> merged;
  for (const auto& pc : pieces) {
    if (!merged.empty()) {
      Run& last = merged.back();
      if (static_cast<double>(pc.first - last.end) * kFrame <= kMergeGap &&
          static_cast<double>(pc.end - last.first) * kFrame <= kMergeLen) {
        last.end = pc.end;
        continue;
      }
    }
    merged.push_back(pc);
  }
  // 5. Padding and statistics (over the chunk's own frames, by their integer bounds).
  std::vector<SpeechChunk> out;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const auto [a, b] = merged[i];
    const double as = static_cast<double>(a) * kFrame, bs = static_cast<double>(b) * kFrame;
    const double lead_limit = i == 0 ? 0.0 : (as + static_cast<double>(merged[i - 1].end) * kFrame) / 2;
    const double tail_limit =
        i + 1 == merged.size() ? duration_secs : (bs + static_cast<double>(merged[i + 1].first) * kFrame) / 2;
    SpeechChunk c;
    c.start = std::max({as - kLead, lead_limit, 0.0});
    c.end = std::min({bs + kTail, tail_limit, duration_secs});
    const std::uint64_t lo = std::min(a, n), hi = std::max(lo, std::min(b, n));
    std::uint64_t confident = 0;
    float peak = 0;
    double sum = 0;
    for (std::uint64_t f = lo; f < hi; ++f) {
      confident += p[f] >= kOnset;
      peak = std::max(peak, p[f]);
      sum += p[f];
    }
    c.speech_secs = static_cast<double>(confident) * kFrame;
    c.peak = peak;
    c.mean = hi > lo ? static_cast<float>(sum / static_cast<double>(hi - lo)) : 0.0f;
    out.push_back(c);
  }
  return out;
}

}  // namespace bf::scribe
