#include "scribe/meeting/speaker_stage.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/audio/virtual_host.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/speaker_lines.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/speaker_digests.hpp"
#include "scribe/meeting/state_event.hpp"

namespace bf::scribe {

namespace {

double round_to(double v, double step) { return std::round(v / step) * step; }

// Buffers of a person's far-end audio are cleared before their memory goes.
void wipe(std::vector<float>& v) {
  std::fill(v.begin(), v.end(), 0.0f);
  v.clear();
  v.shrink_to_fit();
}

}  // namespace

std::optional<fs::path> speaker_models_dir(const MeetingHost& host) {
  if (host.resource_dir.empty()) return std::nullopt;
  return host.resource_dir / "resources" / "models";
}

bool speaker_models_known(const MeetingHost& host) {
  return !host.speaker_model_digests.first.empty() && !host.speaker_model_digests.second.empty();
}

std::expected<std::vector<float>, std::string> load_stream_wav(const fs::path& path) {
  auto data = platform::audio::read_wav_file(path);
  if (!data) return std::unexpected(fmt::format("open {}: {}", path.string(), data.error().full()));
  if (data->channels != 1 || data->sample_rate != 16000)
    return std::unexpected(fmt::format("{}: not 16 kHz mono", path.string()));
  return std::move(data->samples);
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  // A record may name a device or a FIFO: only a regular file is read.
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::expected<speakers::DiarizeResult, std::string> run_separation(const MeetingHost& host, const fs::path& models,
                                                                   std::vector<float> samples,
                                                                   std::optional<std::uint32_t> head_count,
                                                                   double estimate_secs, std::stop_token stop) {
  unsigned hw = std::thread::hardware_concurrency();
  int threads = hw == 0 ? 2 : std::clamp<int>(static_cast<int>(hw / 2), 1, 4);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<std::expected<speakers::DiarizeResult, std::string>>();
  const fs::path seg = models / "speakers-segment.onnx", voice = models / "speakers-voice.onnx";
  const auto digests = host.speaker_model_digests;
  if (digests.first.empty() || digests.second.empty()) return std::unexpected(std::string(kNoSpeakerModels));
  try {
    std::thread([tx = std::move(tx), seg, voice, digests, samples = std::move(samples), head_count, cancel,
                 threads]() mutable {
      auto reply = [&]() -> std::expected<speakers::DiarizeResult, std::string> {
        for (auto [path, want] : {std::pair{seg, digests.first}, std::pair{voice, digests.second}}) {
          std::error_code ec;
          if (!fs::is_regular_file(path, ec)) return std::unexpected(fmt::format("speaker model missing: {}", path.string()));
          auto got = file_sha256_hex(path);
          if (!got) return std::unexpected(fmt::format("speaker model: {}: cannot be read", path.string()));
          if (*got != want) return std::unexpected(fmt::format("speaker model {} failed its checksum", path.string()));
        }
        auto m = speakers::SpeakerModels::load(seg, voice, threads);
        if (!m) return std::unexpected(fmt::format("speaker model: {}", m.error()));
        speakers::DiarizeParams p;
        p.head_count = head_count;
        auto r = speakers::diarize(*m, samples, p, *cancel);
        if (!r)
          return std::unexpected(r.error().kind == speakers::DiarizeErrorKind::Cancelled
                                     ? std::string("cancelled")
                                     : fmt::format("speaker separation: {}", r.error().message));
        return std::move(*r);
      }();
      wipe(samples);
      tx.send(std::move(reply));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("thread: {}", e.what()));
  }
  // The worker is let go, not joined: a stop only raises its cancel flag, and the reply it
  // then sends ends the wait below.
  std::stop_callback on_stop(stop, [cancel] { cancel->store(true); });
  const double limit = std::max(3 * estimate_secs, 900.0);
  auto& clock = *host.clock;
  RecvStatus status;
  auto got = rx.recv_until(clock, clock.now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)),
                           &status);
  if (got) return std::move(*got);
  if (status == RecvStatus::closed) return std::unexpected("the separation step crashed");
  cancel->store(true);
  (void)rx.recv_until(clock, clock.now() + std::chrono::seconds(30), &status);
  return std::unexpected(fmt::format("took longer than {} min", static_cast<std::int64_t>(limit) / 60));
}

void speaker_turns_from_result(const speakers::DiarizeResult& r, SpeakersFile& out) {
  std::vector<TurnRec> turns;
  for (const auto& t : r.turns) turns.push_back({"loopback", round_to(t.start, 0.01), round_to(t.end, 0.01), t.person + 1});
  std::stable_sort(turns.begin(), turns.end(), [](const TurnRec& a, const TurnRec& b) { return a.t0 < b.t0; });
  std::vector<TurnRec> smooth;
  for (auto& cur : turns) {
    if (smooth.empty()) {
      smooth.push_back(cur);
      continue;
    }
    TurnRec& prev = smooth.back();
    double gap = cur.t0 - prev.t1;
    if (cur.person == prev.person && gap <= 2.0) {
      prev.t1 = std::max(prev.t1, cur.t1);
      continue;
    }
    if (cur.person != prev.person && gap > 0 && gap <= 2.0) {
      double mid = round_to((prev.t1 + cur.t0) / 2, 0.01);
      prev.t1 = mid;
      cur.t0 = mid;
    }
    smooth.push_back(cur);
  }
  out.turns = std::move(smooth);
  out.people.clear();
  for (std::size_t i = 0; i < r.people_seconds.size(); ++i)
    out.people[static_cast<std::uint32_t>(i + 1)] = PersonRec{std::nullopt, "unnamed", r.people_seconds[i]};
}

std::pair<bool, std::uint32_t> rewrite_transcript_with_speakers(SpeakersFile& record, const SegmentsFile& segments,
                                                                const std::string& pattern) {
  std::string word = record.run.status == "skipped-edited" ? "done" : record.run.status;
  auto rebuilt = relabel_transcript_lines(segments, &record, word, pattern);
  // Only a meeting page the app wrote is rewritten, whatever file a damaged record names.
  auto current = is_meeting_transcript(segments.transcript) ? file_sha256_hex(segments.transcript) : std::nullopt;
  if (current && *current == record.written.transcript_sha256) {
    if (record.run.status == "skipped-edited") record.run.status = "done";
    if (auto w = write_file_atomic(segments.transcript, rebuilt.page); !w) {
      log::warn("brook_fen_lib::scribe::speakers_edit", "speakers: rewrite transcript: {}", w.error().full());
      return {false, 0};
    }
    record.written.transcript_sha256 = record.written.notes_sha256 = sha256_hex(rebuilt.page);
    return {true, static_cast<std::uint32_t>(rebuilt.lines.size())};
  }
  if (record.run.status == "done") record.run.status = "skipped-edited";
  return {false, 0};
}

SpeakerStageOutcome separate_speakers(const ControllerPtr& c, const std::optional<fs::path>& models,
                                      const fs::path& folder, const std::optional<fs::path>& far_wav,
                                      SegmentsFile segments, const std::string& transcript_sha,
                                      const std::string& notes_sha, std::optional<std::uint32_t> head_count,
                                      const std::string& pattern, Clock::time_point started,
                                      std::stop_token stop) {
  const MeetingHost& host = c->host();
  SpeakersFile rec;
  rec.written = {transcript_sha, notes_sha};
  rec.run.status = "running";
  rec.run.model = fmt::format("segment@{}+voice@{}", host.speaker_model_digests.first.substr(0, 8),
                              host.speaker_model_digests.second.substr(0, 8));
  rec.run.count_hint = head_count;
  rec.run.app = "1.9.2";
  std::vector<float> samples;
  if (far_wav) {
    if (auto w = load_stream_wav(*far_wav))
      samples = std::move(*w);
    else
      log::warn(kSpeakersTarget, "speakers: {}", w.error());
  }
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  if (!far_wav || duration < 20.0 || peak < 0.002f || segments.loopback.empty()) {
    wipe(samples);
    rec.run.status = "off";
    (void)SpeakersFile::save(folder, rec);
    log::info(kSpeakersTarget, "speakers: far end silent or short ({}s) — not separated", static_cast<std::int64_t>(duration));
    return {false, 0, "off", 0};
  }
  (void)SpeakersFile::save(folder, rec);
  const double estimate = std::max(0.015 * duration, 5.0);
  c->set_status(Transcribing{estimate, "speakers", started});
  emit_state(c);
  auto& clock = *host.clock;
  const auto t0 = clock.now();
  std::expected<speakers::DiarizeResult, std::string> r =
      !speaker_models_known(host) ? std::unexpected(std::string(kNoSpeakerModels))
      : models                    ? run_separation(host, *models, std::move(samples), head_count, estimate, stop)
                                  : std::unexpected(std::string("speaker models not found"));
  wipe(samples);
  rec.run.secs = std::max(0.0, round_to(std::chrono::duration<double>(clock.now() - t0).count(), 0.1));
  std::uint32_t people = 0;
  if (!r) {
    log::warn(kSpeakersTarget, "speakers: separation failed: {}", r.error());
    rec.run.error = r.error();
    rec.run.status = "failed";
  } else if (r->people_count == 0) {
    rec.run.error = "no speech found";
    rec.run.status = "failed";
  } else {
    speaker_turns_from_result(*r, rec);
    people = r->people_count;
    log::info(kSpeakersTarget, "speakers: {} people from {}s in {:.1f}s ({} vectors)", people,
              static_cast<std::int64_t>(duration), rec.run.secs, r->embedding_count);
    rec.run.status = "done";
    if (auto lines = split_far_end_lines(folder, segments, rec.turns)) segments.loopback = std::move(*lines);
  }
  auto [rewritten, lines] = rewrite_transcript_with_speakers(rec, segments, pattern);
  if (auto w = SpeakersFile::save(folder, rec); !w) log::warn(kSpeakersTarget, "speakers: {}", w.error().full());
  return {rewritten, lines, rec.run.status, people};
}

}  // namespace bf::scribe
