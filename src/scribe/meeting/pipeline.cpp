#include "scribe/meeting/pipeline.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "audio/vad.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "managers/transcription/language_packs.hpp"
#include "platform/audio/virtual_host.hpp"
#include "scribe/capture/chunks.hpp"
#include "scribe/capture/guards.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/meeting/consent.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/retention.hpp"
#include "scribe/meeting/speaker_stage.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/writer/merge.hpp"
#include "scribe/writer/page.hpp"
#include "scribe/writer/speakers_file.hpp"
#include "scribe/writer/title.hpp"
#include "text/custom_words.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace {

double secs_since(const Clock& clock, Clock::time_point t) {
  return std::chrono::duration<double>(clock.now() - t).count();
}

std::string hms(double secs) {
  auto s = static_cast<std::int64_t>(secs > 0 ? std::floor(secs) : 0);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::optional<fs::path> vad_model_path(const MeetingHost& host) {
  if (host.resource_dir.empty()) return std::nullopt;
  fs::path p = host.resource_dir / "resources" / "models" / "silero_vad_v4.onnx";
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return std::nullopt;
  return p;
}

}  // namespace

// The shells of this desktop keep HOSTNAME to themselves (it is not exported), so the
// system's own host name stands in before the last resort; "mac" would name another system.
std::string machine_name() {
  std::string out;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
    if (const char* v = std::getenv(var); v && *v) {
      out = v;
      break;
    }
  if (out.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) out = host;
  }
  if (out.empty()) return "linux";
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

void mark_weak_segments(std::vector<MeetingSegment>& segments, const std::vector<float>& probabilities) {
  const auto n = static_cast<std::int64_t>(probabilities.size());
  for (auto& s : segments) {
    auto lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(s.t0 / 0.03)), 0, n);
    auto hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(s.t1 / 0.03)), 0, n);
    std::int64_t voiced_frames = 0;
    float top = 0.0f;
    for (auto i = lo; i < hi; ++i) {
      if (probabilities[i] >= 0.5f) ++voiced_frames;
      top = std::max(top, probabilities[i]);
    }
    double voiced = static_cast<double>(voiced_frames) * 0.03;
    s.weak = top < 0.8f || voiced < 0.4;
    s.faint = top < 0.7f && voiced < 0.4;
  }
}

void apply_custom_words_to_segments(std::vector<MeetingSegment>& segments, const std::vector<std::string>& words,
                                    double threshold) {
  if (words.empty() || segments.empty()) return;
  for (auto& s : segments) {
    s.text = text::apply_custom_words(s.text, words, threshold);
    for (auto& w : s.words) {
      std::size_t i = 0;
      while (i < w.text.size()) {
        auto ch = text::uni::decode_at(w.text, i);
        if (!text::uni::is_white_space(ch.cp)) break;
        i = ch.end;
      }
      std::string fixed(text::uni::trim(text::apply_custom_words(std::string_view(w.text).substr(i), words, threshold)));
      if (!fixed.empty()) w.text = w.text.substr(0, i) + fixed;
    }
  }
}

std::expected<StreamTranscript, std::string> transcribe_meeting_stream(
    const ControllerPtr& c, const std::string& stream, const fs::path& wav, MeetingTranscriber& tr,
    const std::string& model, const std::vector<std::string>& words, const std::optional<std::string>& language,
    const std::optional<fs::path>& vad_model, double& speed, Clock::time_point started) {
  auto data = platform::audio::read_wav_file(wav);
  if (!data) return std::unexpected(fmt::format("open {}: {}", wav.string(), data.error().full()));
  if (data->sample_rate != 16000 || data->channels != 1)
    return std::unexpected(
        fmt::format("{}: expected 16 kHz mono, got {} Hz {} ch", wav.string(), data->sample_rate, data->channels));
  const std::vector<float>& samples = data->samples;
  double duration = static_cast<double>(samples.size()) / 16000.0;
  float peak = 0.0f;
  for (float x : samples)
    if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
  if (duration < 1.0 || peak < 0.002f) {
    log::info(kScribeTarget, "scribe: {} is silent ({}s, peak {}) — skipped", stream, duration, peak);
    return StreamTranscript{};
  }
  auto& clock = *c->host().clock;
  c->set_status(Transcribing{duration / speed, stream, started});
  emit_state(c);
  const auto timer = clock.now();
  std::optional<std::vector<float>> probs;
  if (!vad_model) {
    log::warn(kScribeTarget, "scribe: {}: voice detector not found; decoding whole", stream);
  } else {
    auto vad = audio::SileroVad::create(*vad_model);
    std::string fault;
    if (!vad) {
      fault = fmt::format("voice detector: {}", vad.error().full());
    } else {
      std::vector<float> p;
      p.reserve(samples.size() / 480 + 1);
      std::vector<float> frame(480);
      for (std::size_t at = 0; at < samples.size(); at += 480) {
        std::size_t n = std::min<std::size_t>(480, samples.size() - at);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, frame.begin());
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end(), 0.0f);
        auto r = (*vad)->probability(frame);
        if (!r) {
          fault = fmt::format("voice detector: {}", r.error().full());
          break;
        }
        p.push_back(*r);
      }
      if (fault.empty()) probs = std::move(p);
    }
    if (!fault.empty()) log::warn(kScribeTarget, "scribe: {}: {}; decoding whole", stream, fault);
  }
  StreamTranscript out;
  if (probs) {
    auto plan = plan_chunks(*probs, duration);
    std::vector<std::pair<double, double>> chunks;
    double speech = 0;
    for (const auto& ch : plan) {
      chunks.emplace_back(ch.start, ch.end);
      speech += ch.end - ch.start;
    }
    log::info(kScribeTarget, "scribe: {}: {} speech chunks, {}s of {}s", stream, chunks.size(), speech, duration);
    auto segs = tr.chunks(model, samples, chunks, words, language);
    if (!segs) return std::unexpected(fmt::format("{}: {}", stream, segs.error().full()));
    out.segments = std::move(*segs);
    mark_weak_segments(out.segments, *probs);
  } else {
    auto segs = tr.whole(model, samples, words, language);
    if (!segs) return std::unexpected(fmt::format("{}: {}", stream, segs.error().full()));
    out.segments = std::move(*segs);
  }
  double elapsed = std::max(secs_since(clock, timer), 0.01);
  speed = duration / elapsed;
  log::info(kScribeTarget, "scribe: {}: {}s → {} segments in {}s ({}x)", stream, duration, out.segments.size(), elapsed,
            speed);
  out.transcribed = true;
  return out;
}

AnnouncementLine announcement_line(const std::vector<MeetingSegment>& mic, const std::string& language,
                                   const std::optional<Consent>& confirmed, bool hebrew) {
  std::vector<AnnounceSegment> segs;
  for (const auto& s : mic) segs.push_back({s.t0, s.t1, s.text});
  if (auto a = find_announcement(segs, language)) {
    return {fmt::format(fmt::runtime(hebrew ? "הודעה על ההקלטה: {} (נשמעה בהקלטה)"
                                            : "Recording announced: {} (heard in the recording)"),
                        hms(a->time)),
            true};
  }
  if (confirmed) {
    std::string at = format_local(local_time_of(confirmed->at_wall), "%H:%M");
    return {fmt::format(fmt::runtime(hebrew ? "הודעה על ההקלטה: אושרה על ידכם ב-{}" : "Recording announced: confirmed by you at {}"),
                        at),
            true};
  }
  log::info(kScribeTarget, "scribe: no recording announcement heard or confirmed in the first 3 minutes");
  return {hebrew ? "לא נמצאה הודעה בשמע המיקרופון שלכם ב-3 הדקות הראשונות."
                 : "No announcement was found in your microphone audio in the first 3 minutes.",
          false};
}

std::expected<PipelineResult, std::string> run_meeting_pipeline(const ControllerPtr& c, const FinishedSession& fin,
                                                                const std::optional<std::string>& given_title,
                                                                Clock::time_point started, std::stop_token stop) {
  const MeetingHost& host = c->host();
  auto s = c->settings();
  if (!host.transcriber) return std::unexpected("transcription manager missing");
  auto locale = host.shell ? host.shell->preferred_locale() : std::nullopt;
  const std::string L = meeting_language(s, locale);
  auto pack = pick_meeting_pack(host.packs ? host.packs->pack_candidates()
                                          : std::vector<transcription::language_packs::PackCandidate>{},
                                L, s.selected_model, s.selected_language, host.models.get());
  if (!pack.pack_id) return std::unexpected("meetings_no_pack");
  const std::vector<std::string> words = s.custom_words;
  std::optional<std::string> language;
  if (std::string t(text::uni::trim(L)); !t.empty() && t != "auto")
    language = transcription::language_packs::base_language(t);
  std::vector<std::pair<std::string, fs::path>> streams = {{"mic", fin.mic_wav}};
  if (fin.loopback_wav) streams.emplace_back("loopback", *fin.loopback_wav);
  std::map<std::string, std::string> labels = {{"mic", s.scribe_label_me}, {"loopback", s.scribe_label_them}};
  double speed = 9.0;
  auto vad = vad_model_path(host);
  std::map<std::string, std::vector<MeetingSegment>> got;
  bool any = false;
  for (const auto& [name, wav] : streams) {
    if (stop.stop_requested()) return std::unexpected(std::string(kPipelineStopped));
    auto r = transcribe_meeting_stream(c, name, wav, *host.transcriber, *pack.pack_id, words, language, vad, speed,
                                       started);
    if (!r) return std::unexpected(r.error());
    any = any || r->transcribed;
    got[name] = std::move(r->segments);
  }
  if (stop.stop_requested()) return std::unexpected(std::string(kPipelineStopped));
  auto mic = std::move(got["mic"]);
  auto far = std::move(got["loopback"]);
  GuardReport report;
  mic = guard_stream(std::move(mic), language, report);
  far = guard_stream(std::move(far), language, report);
  mic = guard_cross_stream(std::move(mic), far, report);
  apply_custom_words_to_segments(mic, words, s.word_correction_threshold);
  apply_custom_words_to_segments(far, words, s.word_correction_threshold);
  log::info(kScribeTarget, "meeting guard: {} fabricated, {} repeated words, {} duplicate lines, {} bleed words",
            report.fabricated, report.repeated_words, report.duplicate_lines, report.bleed_words);
  std::size_t dropped = 0, faint = 0;
  for (const auto& sl : report.short_lines)
    if (sl.dropped) {
      ++dropped;
      if (sl.faint) ++faint;
    }
  log::info(kScribeTarget, "meeting guard: {} short lines on weak speech, {} dropped ({} faint)",
            report.short_lines.size(), dropped, faint);

  WordsFile words_file;
  for (const auto& x : mic) words_file.mic.push_back(x.words);
  for (const auto& x : far) words_file.loopback.push_back(x.words);
  auto to_segments = [](const std::vector<MeetingSegment>& v) {
    std::vector<Segment> out;
    for (const auto& x : v) out.push_back({x.t0, x.t1, x.text});
    return out;
  };
  std::map<std::string, std::vector<Segment>> seg_map = {{"mic", to_segments(mic)}};
  if (fin.loopback_wav) seg_map["loopback"] = to_segments(far);

  c->separation_pending = false;
  c->set_status(Transcribing{std::nullopt, "write", started});
  emit_state(c);
  std::vector<SubstitutionPair> pairs;
  for (const auto& sub : s.scribe_substitutions) pairs.push_back({sub.heard, sub.written});
  auto lines = apply_substitutions(merge_streams(seg_map, labels), pairs);
  if (!any) log::warn(kScribeTarget, "scribe: nothing to transcribe — both streams silent");
  const std::string derived = derive_meeting_title(lines);
  const std::string stem = transcript_file_stem(fin.started_at, derived);
  const fs::path dest = destination_dir(s, host);
  {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dest.string(), ec.message()));
  }
  auto root = find_vault_root(s.scribe_vault_root, dest);
  VaultPaths paths = vault_paths(dest, stem, root);
  std::string title;
  if (given_title && !text::uni::trim(*given_title).empty())
    title = *given_title;
  else if (derived == "meeting")
    title = "Meeting " + format_local(fin.started_at, "%Y-%m-%d %H:%M");
  else
    title = title_case(derived);
  std::string notice = ScribeController::copy(c->ui_language_mu, c->ui_language);
  if (notice.empty()) notice = resolve_ui_language(s.app_language, locale);
  const bool hebrew = notice.substr(0, notice.find_first_of("_-")) == "he";
  std::optional<AnnouncementLine> ann;
  if (s.scribe_announce_prompt) ann = announcement_line(mic, L, fin.confirmed, hebrew);

  Meta meta;
  meta.title = title;
  meta.started = fin.started_at;
  meta.ended = fin.stopped_at;
  meta.duration_min = std::round(fin.recorded_secs / 60.0 * 10.0) / 10.0;
  meta.machine = machine_name();
  meta.engine = "on-device";
  meta.language = language.value_or("auto");
  meta.streams = fin.loopback_wav ? std::vector<std::string>{"loopback", "mic"} : std::vector<std::string>{"mic"};
  for (const auto& [k, v] : labels) meta.labels.emplace_back(k, v);
  meta.announced = fin.announced;
  if (ann && ann->announced) meta.announced = true;
  const std::int32_t keep = s.scribe_audio_keep_days;
  if (keep >= 0) meta.audio = fin.folder.string();
  if (keep > 0 && keep <= SCRIBE_KEEP_DAYS_MOST) {
    LocalDateTime expiry = fin.started_at;
    expiry.instant += std::chrono::seconds(static_cast<std::int64_t>(keep) * 86400);
    meta.audio_expires = format_local(expiry, "%Y-%m-%d");
  }
  meta.notes_link = wiki_link(paths);
  meta.status = "needs-notes";
  meta.marks = fin.marks.size();
  meta.tool = fmt::format("{} 1.9.2 (scribe {})", "Brook Fen", "0.1.0");
  if (ann) meta.announcement = ann->text;
  meta.interrupted = fin.interruption;

  const std::string page = write_transcript_page(meta, lines, fin.marks);
  if (auto r = write_file_atomic(paths.page_path, page); !r)
    return std::unexpected(fmt::format("write transcript: {}", r.error().full()));
  if (auto r = update_meetings_index(paths, meta); !r)
    log::warn(kScribeTarget, "scribe: meetings index not updated: {}", r.error().full());
  SegmentsFile segs;
  segs.meta = meta;
  segs.marks = fin.marks;
  segs.transcript = paths.page_path;
  segs.notes = paths.page_path;
  segs.transcript_link = meta.notes_link;
  for (const auto& p : pairs) segs.substitutions.emplace_back(p.heard, p.written);
  segs.mic = seg_map["mic"];
  if (fin.loopback_wav) segs.loopback = seg_map["loopback"];
  if (auto r = SegmentsFile::save(segs, fin.folder); !r)
    log::warn(kScribeTarget, "scribe: segments not kept: {}", r.error().full());
  if (auto r = WordsFile::save(fin.folder, words_file); !r)
    log::warn(kScribeTarget, "scribe: words not kept: {}", r.error().full());

  PipelineResult result;
  result.paths = paths;
  result.lines = static_cast<std::uint32_t>(lines.size());
  if (s.scribe_separate_speakers.value_or(false)) {
    std::string digest = sha256_hex(page);
    auto hint = ScribeController::copy(c->speaker_count_mu, c->speaker_count);
    auto outcome = separate_speakers(c, speaker_models_dir(host), fin.folder, fin.loopback_wav, segs, digest, digest,
                                     hint, s.scribe_person_label, started, stop);
    log::info(kScribeTarget, "scribe: speakers {} ({} people)", outcome.status, outcome.people);
    if (outcome.rewritten) result.lines = outcome.lines;
    result.speakers = outcome;
  }
  if (keep < 0 && delete_audio_after_transcript(fin.folder))
    log::info(kScribeTarget, "scribe: audio deleted after the transcript ({})", fin.folder.string());
  return result;
}

void finish_pipeline(const ControllerPtr& c, ScribeStatus final_status) {
  {
    std::lock_guard g(c->meeting_dir_mu);
    c->meeting_dir.reset();
  }
  c->set_status(std::move(final_status));
  emit_state(c);
}

void run_pipeline_thread(const ControllerPtr& c, FinishedSession fin, std::optional<std::string> title,
                         std::stop_token stop) {
  auto& clock = *c->host().clock;
  const auto started = clock.now();
  auto s = c->settings();
  c->separation_pending = fin.loopback_wav.has_value() && s.scribe_separate_speakers.value_or(false);
  auto r = run_meeting_pipeline(c, fin, title, started, stop);
  if (!r && r.error() == kPipelineStopped) {
    // "session.json" still says "stopped": the next launch queues the meeting once.
    log::info(kScribeTarget, "scribe: transcription of {} stopped with the app; the next launch makes it",
              fin.folder.string());
    return;
  }
  ScribeStatus final_status;
  if (!r) {
    log::error(kScribeTarget, "scribe: transcription failed: {} (audio kept in {})", r.error(), fin.folder.string());
    final_status = Failed{r.error()};
  } else {
    log::info(kScribeTarget, "scribe: transcript {} ({} lines) in {}s", r->paths.page_path.string(), r->lines,
              secs_since(clock, started));
    if (SessionState::load(fin.folder)) {
      auto st = SessionState::load(fin.folder).value_or(SessionState::reconstruct(fin.folder));
      st.status = "transcribed";
      st.transcript = r->paths.page_path.string();
      if (auto w = SessionState::save(fin.folder, st); !w)
        log::warn(kScribeTarget, "scribe: cannot record the transcript in {}: {}", fin.folder.string(),
                  w.error().full());
    }
    Done d;
    d.transcript = r->paths.page_path.string();
    d.notes = d.transcript;
    d.audio_dir = fin.folder.string();
    if (r->speakers) {
      d.speakers = r->speakers->status;
      d.people = r->speakers->people;
    }
    d.lines = r->lines;
    final_status = d;
  }
  finish_pipeline(c, std::move(final_status));
  if (c->host().transcriber) c->host().transcriber->reset();
}

void OwnedPipelineStarter::start(const ControllerPtr& ctl, FinishedSession f, std::optional<std::string> title) {
  if (!ctl) return;
  const auto folder = f.folder;
  std::weak_ptr<ScribeController> weak = ctl;
  bool started = ctl->spawn("scribe-pipeline", [weak, f = std::move(f), title = std::move(title)](
                                                   std::stop_token stop) mutable {
    if (auto c = weak.lock()) run_pipeline_thread(c, std::move(f), std::move(title), std::move(stop));
  });
  // Its folder still says "stopped": the next launch makes the transcript.
  if (!started)
    log::warn(kScribeTarget, "scribe: the pipeline of {} did not start; the next launch transcribes it",
              folder.string());
}

}  // namespace bf::scribe
