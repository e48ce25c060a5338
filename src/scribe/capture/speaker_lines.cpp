#include "scribe/capture/speaker_lines.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "scribe/writer/labels.hpp"
#include "scribe/writer/merge.hpp"
#include "scribe/writer/page.hpp"

namespace bf::scribe {

namespace {
constexpr double kNearest = 1.000000001;
}

std::vector<std::optional<std::uint32_t>> assign_far_end_speakers(const std::vector<Segment>& far,
                                                                 const SpeakersFile& sp) {
  std::vector<const TurnRec*> turns;
  for (const auto& t : sp.turns)
    if (t.stream == "loopback") turns.push_back(&t);
  std::vector<std::optional<std::uint32_t>> out(far.size());
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < far.size(); ++i) {
    const double a = far[i].t0, b = std::max(far[i].t1, far[i].t0);
    std::map<std::uint32_t, double> totals;
    for (const auto* t : turns) {
      const double o = std::min(b, t->t1) - std::max(a, t->t0);
      if (o > 0) totals[t->person] += o;
    }
    if (!totals.empty()) {
      std::uint32_t best = totals.begin()->first;
      double most = totals.begin()->second;
      for (const auto& [p, tot] : totals)
        if (tot > most) best = p, most = tot;  // ascending order: equal totals keep the smaller number
      out[i] = best;
    } else if (!turns.empty()) {
      const TurnRec* nearest = nullptr;
      double dist = 0;
      for (const auto* t : turns) {
        double d = t->t0 > b ? t->t0 - b : (t->t1 < a ? a - t->t1 : 0.0);
        if (!nearest || d < dist) nearest = t, dist = d;
      }
      if (dist <= kNearest || !previous) out[i] = nearest->person;
      else out[i] = previous;
    }
    previous = out[i];
  }
  for (const auto& o : sp.line_overrides)
    if (o.stream == "loopback" && o.seg < far.size()) out[o.seg] = o.person;
  for (auto& p : out)
    if (p) p = resolve_merged_person(sp.merged, *p);
  return out;
}

RelabelledTranscript relabel_transcript_lines(const SegmentsFile& seg, const SpeakersFile* sp,
                                              const std::optional<std::string>& status, const std::string& pattern) {
  std::string mic_label = "Me", far_label = "Them";
  bool mic_found = false, far_found = false;
  for (const auto& [stream, label] : seg.meta.labels) {
    if (stream == "mic" && !mic_found) mic_label = label, mic_found = true;
    if (stream == "loopback" && !far_found) far_label = label, far_found = true;
  }
  RelabelledTranscript out;
  out.meta = seg.meta;
  out.meta.speakers.clear();
  out.meta.attendees.clear();
  out.meta.speakers_status = status;

  std::vector<LabelledSegment> records;
  for (const auto& s : seg.mic) records.push_back({"mic", mic_label, s.text, s.t0, s.t1});
  const bool separated = sp && status && *status == "done";
  std::vector<std::optional<std::uint32_t>> people(seg.loopback.size());
  if (separated) people = assign_far_end_speakers(seg.loopback, *sp);
  for (std::size_t i = 0; i < seg.loopback.size(); ++i) {
    const auto& s = seg.loopback[i];
    std::string label = people[i] ? person_display_label(*sp, *people[i], pattern) : far_label;
    records.push_back({"loopback", std::move(label), s.text, s.t0, s.t1});
  }
  std::vector<SubstitutionPair> subs;
  for (const auto& [heard, written] : seg.substitutions) subs.push_back({heard, written});
  out.lines = apply_substitutions(assemble_lines(std::move(records)), subs);

  if (separated) {
    std::map<std::uint32_t, double> seconds;
    for (const auto& [n, rec] : sp->people) seconds[resolve_merged_person(sp->merged, n)] += rec.seconds;
    for (const auto& [n, total] : seconds) {
      const std::string label = person_display_label(*sp, n, pattern);
      const bool used = std::any_of(out.lines.begin(), out.lines.end(), [&](const TranscriptLine& l) { return l.label == label; });
      if (!used) continue;
      auto it = sp->people.find(n);
      const std::string source = it != sp->people.end() ? it->second.source : "unnamed";
      if (source != "unnamed" && std::find(out.meta.attendees.begin(), out.meta.attendees.end(), label) == out.meta.attendees.end())
        out.meta.attendees.push_back(label);
      out.meta.speakers.push_back({label, "loopback", std::round(total * 10) / 10, source});
    }
  }
  out.page = write_transcript_page(out.meta, out.lines, seg.marks);
  return out;
}

}  // namespace bf::scribe
