#include "scribe/meeting/speakers_window.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/audio/virtual_host.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/speaker_lines.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/speaker_digests.hpp"
#include "scribe/meeting/speaker_stage.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/writer/labels.hpp"
#include "scribe/writer/speakers_file.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace {

constexpr std::string_view kEditTarget = "brook_fen_lib::scribe::speakers_edit";

std::mutex g_slot_mu;
std::optional<std::string> g_slot;
std::atomic<bool> g_resort{false};
// Held by an edit from its busy test to its save, and by Sort again while it claims the
// record: a Sort again that starts during an edit loads the edited record, never the one before.
std::mutex g_edit_mu;

std::expected<fs::path, std::string> current_meeting() {
  std::lock_guard g(g_slot_mu);
  if (!g_slot) return std::unexpected("no meeting is open");
  return fs::path(*g_slot);
}

void set_current(const fs::path& p) {
  std::lock_guard g(g_slot_mu);
  g_slot = p.string();
}

using Records = std::pair<SegmentsFile, SpeakersFile>;

std::expected<Records, std::string> load_records(const fs::path& folder) {
  auto segs = SegmentsFile::load(folder);
  if (!segs) return std::unexpected(segs.error().full());
  SpeakersFile sp;
  if (auto r = SpeakersFile::load(folder)) sp = std::move(*r);
  return Records{std::move(*segs), std::move(sp)};
}

std::string pattern_of(const ControllerPtr& c) { return c->settings().scribe_person_label; }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

std::string label_of(const SegmentsFile& s, std::string_view stream, std::string_view fallback) {
  for (const auto& [k, v] : s.meta.labels)
    if (k == stream) return v;
  return std::string(fallback);
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void merge_person(SpeakersFile& f, std::uint32_t from, std::uint32_t into) {
  std::uint32_t target = resolve_merged_person(f.merged, into);
  if (from == target) return;
  for (auto& [k, v] : f.merged)
    if (v == from) v = target;
  f.merged[from] = target;
}

// The edit transaction: load, change, rewrite the page when it is as last written, save,
// tell the window.
std::expected<SpeakersViewModel, std::string> edit(const ControllerPtr& c,
                                                   const std::function<std::expected<void, std::string>(Records&)>& change) {
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  const std::string pattern = pattern_of(c);
  {
    std::lock_guard g(g_edit_mu);
    // Sort again saves the record it loaded when it started: an edit now would be lost.
    if (g_resort.load(std::memory_order_acquire)) return std::unexpected("speakers_busy");
    auto rec = load_records(*folder);
    if (!rec) return std::unexpected(rec.error());
    if (auto r = change(*rec); !r) return std::unexpected(r.error());
    rewrite_transcript_with_speakers(rec->second, rec->first, pattern);
    if (auto r = SpeakersFile::save(*folder, rec->second); !r) return std::unexpected(r.error().full());
  }
  c->host().emit("speakers-changed", nullptr);
  return build_speakers_view(c, *folder);
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

void resort_speakers(const ControllerPtr& c, fs::path folder, std::optional<std::uint32_t> count) {
  auto run = [&]() -> std::expected<void, std::string> {
    auto rec = load_records(folder);
    if (!rec) return std::unexpected(rec.error());
    auto models = speaker_models_dir(c->host());
    if (count && (*count < 1 || *count > 8)) count.reset();
    auto samples = load_stream_wav(folder / "loopback.wav");
    if (!samples) return std::unexpected(samples.error());
    const double secs = static_cast<double>(samples->size()) / 16000.0;
    if (secs < 20.0) return std::unexpected("the other side is too short to sort");
    if (!speaker_models_known(c->host())) return std::unexpected(std::string(kNoSpeakerModels));
    if (!models) return std::unexpected("speaker models not found");
    auto& clock = *c->host().clock;
    const auto t0 = clock.now();
    if (c->shutting_down()) return std::unexpected("cancelled");
    auto r = run_separation(c->host(), *models, std::move(*samples), count, std::max(5.0, 0.015 * secs),
                            c->shutdown_token());
    if (!r) return std::unexpected(r.error());
    if (r->people_count == 0) return std::unexpected("no speech found");
    SpeakersFile old = rec->second;
    SpeakersFile& neu = rec->second;
    speaker_turns_from_result(*r, neu);
    neu.merged.clear();
    neu.line_overrides.clear();
    neu.run.status = "done";
    neu.run.error.reset();
    neu.run.count_hint = count;
    neu.run.secs = std::max(0.0, round1(std::chrono::duration<double>(clock.now() - t0).count()));
    neu.run.app = "1.9.2";
    // Names carry over to the new person that overlaps the named old person most.
    std::map<std::pair<std::uint32_t, std::uint32_t>, double> overlap;
    for (const auto& nt : neu.turns)
      for (const auto& ot : old.turns) {
        if (nt.stream != ot.stream) continue;
        double o = std::min(nt.t1, ot.t1) - std::max(nt.t0, ot.t0);
        if (o > 0) overlap[{nt.person, resolve_merged_person(old.merged, ot.person)}] += o;
      }
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, double>> pairs(overlap.begin(), overlap.end());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::set<std::uint32_t> named, gave;
    for (const auto& [pq, total] : pairs) {
      auto [p, q] = pq;
      if (named.count(p) || gave.count(q)) continue;
      auto it = old.people.find(q);
      if (it == old.people.end() || !it->second.name) continue;
      if (auto np = neu.people.find(p); np != neu.people.end()) {
        np->second.name = it->second.name;
        np->second.source = it->second.source;
      }
      named.insert(p);
      gave.insert(q);
    }
    log::info(kSpeakersTarget, "speakers: sorted again — {} people in {}s", r->people_count, neu.run.secs);
    if (neu.written.transcript_sha256.empty() && neu.written.notes_sha256.empty()) {
      neu.written.transcript_sha256 = file_sha256_hex(rec->first.transcript).value_or("");
      neu.written.notes_sha256 = file_sha256_hex(rec->first.notes).value_or("");
    }
    rewrite_transcript_with_speakers(neu, rec->first, pattern_of(c));
    if (auto s = SpeakersFile::save(folder, neu); !s) return std::unexpected(s.error().full());
    return {};
  };
  auto r = run();
  if (!r) log::warn(kEditTarget, "speakers: sorting again failed: {}", r.error());
  g_resort.store(false, std::memory_order_release);
  c->host().emit("speakers-resorted", r ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.error()));
  c->host().emit("speakers-changed", nullptr);
}

std::expected<void, std::string> start_resort(const ControllerPtr& c, const fs::path& folder,
                                              std::optional<std::uint32_t> count) {
  {
    std::lock_guard g(g_edit_mu);
    if (g_resort.exchange(true, std::memory_order_acq_rel)) return std::unexpected("speakers_busy");
  }
  c->host().emit("speakers-changed", nullptr);
  try {
    // Detached and holding the controller; the controller's shutdown cancels its separation.
    std::thread([c, folder, count] { resort_speakers(c, folder, count); }).detach();
  } catch (const std::system_error& e) {
    g_resort.store(false, std::memory_order_release);
    return std::unexpected(fmt::format("thread: {}", e.what()));
  }
  return {};
}

}  // namespace

bool resort_running() { return g_resort.load(std::memory_order_acquire); }

std::expected<fs::path, std::string> checked_meeting_folder(const MeetingHost& host, const std::string& audio_dir) {
  auto root = meeting_audio_dir(host);
  if (!root) return std::unexpected("speakers_missing");
  auto folder = contained_canonical(audio_dir, {*root});
  std::error_code ec;
  if (!folder || !fs::exists(*folder / "segments.json", ec)) return std::unexpected("speakers_missing");
  return *folder;
}

std::expected<SpeakersViewModel, std::string> build_speakers_view(const ControllerPtr& c, const fs::path& folder) {
  auto rec = load_records(folder);
  if (!rec) return std::unexpected(rec.error());
  const auto& [seg, sp] = *rec;
  const std::string pattern = pattern_of(c);
  SpeakersViewModel v;
  v.title = seg.meta.title;
  v.started = format_local(seg.meta.started, "%Y-%m-%d %H:%M");
  v.duration_min = seg.meta.duration_min;
  v.status = sp.run.status.empty() ? "off" : sp.run.status;
  v.error = sp.run.error;
  v.resorting = resort_running();
  v.me_label = label_of(seg, "mic", "Me");
  v.them_label = label_of(seg, "loopback", "Them");
  const std::string word = v.status == "skipped-edited" ? "done" : v.status;
  auto rebuilt = relabel_transcript_lines(seg, &sp, word, pattern);
  for (const auto& [n, p] : sp.people) {
    SpeakerPersonView pv;
    pv.n = n;
    std::uint32_t m = resolve_merged_person(sp.merged, n);
    if (m != n) pv.merged_into = m;
    const TurnRec* best = nullptr;
    for (const auto& t : sp.turns)
      if (t.stream == "loopback" && t.person == n && (!best || t.t1 - t.t0 > best->t1 - best->t0)) best = &t;
    if (best) {
      pv.sample_t0 = best->t0;
      pv.sample_t1 = std::min(best->t1, best->t0 + 8.0);
    }
    pv.default_label = person_label(pattern, n);
    pv.label = person_display_label(sp, n, pattern);
    pv.name = p.name;
    pv.source = p.source;
    pv.seconds = p.seconds;
    v.people.push_back(std::move(pv));
  }
  std::map<std::string, std::uint32_t> by_label;
  for (const auto& p : v.people)
    if (!p.merged_into) by_label[p.label] = p.n;  // the higher number wins: people come in order
  for (const auto& l : rebuilt.lines) {
    SpeakerLineView lv{l.t, l.label, std::nullopt, l.text};
    if (l.label != v.me_label)
      if (auto it = by_label.find(l.label); it != by_label.end()) lv.person = it->second;
    v.lines.push_back(std::move(lv));
  }
  double me = 0;
  const Segment* longest = nullptr;
  for (const auto& s : seg.mic) {
    me += std::max(0.0, s.t1 - s.t0);
    if (!longest || s.t1 - s.t0 > longest->t1 - longest->t0) longest = &s;
  }
  v.me_seconds = round1(me);
  if (longest) {
    v.me_sample_t0 = longest->t0;
    v.me_sample_t1 = std::min(longest->t1, longest->t0 + 8.0);
  }
  std::error_code ec;
  v.audio_kept = fs::exists(folder / "mic.wav", ec);
  v.can_resort = fs::exists(folder / "loopback.wav", ec);
  v.count_hint = sp.run.count_hint;
  return v;
}

std::expected<void, std::string> speakers_open(const ControllerPtr& c, const std::string& audio_dir) {
  auto folder = checked_meeting_folder(c->host(), audio_dir);
  if (!folder) return std::unexpected(folder.error());
  set_current(*folder);
  auto& sh = c->host().shell;
  if (!sh) return {};
  if (sh->has_window(kSpeakersLabel)) {
    c->host().emit("speakers-changed", nullptr);
    (void)sh->unminimize_window(kSpeakersLabel);
    (void)sh->show_window(kSpeakersLabel);
    (void)sh->focus_window(kSpeakersLabel);
    return {};
  }
  platform::shell::WindowSpec spec;
  spec.label = std::string(kSpeakersLabel);
  spec.page = "src/scribe/speakers/index.html";
  spec.title = "Speakers";
  spec.size = {860, 680};
  spec.min_size = platform::shell::LogicalSize{420, 480};
  if (auto r = sh->create_window(spec); !r) return std::unexpected(r.error().full());
  return {};
}

std::expected<SpeakersViewModel, std::string> speakers_view(const ControllerPtr& c) {
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  return build_speakers_view(c, *folder);
}

std::expected<SpeakersViewModel, std::string> speakers_rename(const ControllerPtr& c, std::uint32_t person,
                                                              std::optional<std::string> name) {
  return edit(c, [&](Records& r) -> std::expected<void, std::string> {
    auto& sp = r.second;
    std::string trimmed = name ? std::string(text::uni::trim(*name)) : std::string();
    if (!trimmed.empty()) {
      if (trimmed.find_first_of(":[]\n") != std::string::npos || trimmed.find("**") != std::string::npos)
        return std::unexpected("speakers_name_chars");
      std::string me(text::uni::trim(label_of(r.first, "mic", "Me")));
      if (iequal_ascii(trimmed, me)) return std::unexpected("speakers_name_me");
      const std::string pattern = pattern_of(c);
      for (const auto& [n, rec] : sp.people) {
        if (n == person || resolve_merged_person(sp.merged, n) != n) continue;
        if (iequal_ascii(person_display_label(sp, n, pattern), trimmed)) {
          merge_person(sp, person, n);
          return {};
        }
      }
    }
    auto& p = sp.people[person];
    if (trimmed.empty()) {
      p.name.reset();
      p.source = "unnamed";
    } else {
      p.name = trimmed;
      p.source = "typed";
    }
    return {};
  });
}

std::expected<SpeakersViewModel, std::string> speakers_merge(const ControllerPtr& c, std::uint32_t from, std::uint32_t into) {
  return edit(c, [&](Records& r) -> std::expected<void, std::string> {
    merge_person(r.second, from, into);
    return {};
  });
}

std::expected<SpeakersViewModel, std::string> speakers_unmerge(const ControllerPtr& c, std::uint32_t person) {
  return edit(c, [&](Records& r) -> std::expected<void, std::string> {
    r.second.merged.erase(person);
    return {};
  });
}

std::expected<SpeakersViewModel, std::string> speakers_move_line(const ControllerPtr& c, double t, std::uint32_t to) {
  return edit(c, [&](Records& r) -> std::expected<void, std::string> {
    auto& [seg, sp] = r;
    const std::string pattern = pattern_of(c);
    auto lines = relabel_transcript_lines(seg, &sp, std::string("done"), pattern).lines;
    std::size_t i = 0;
    while (i < lines.size() && !(std::fabs(lines[i].t - t) < 0.000001)) ++i;
    if (i == lines.size()) return std::unexpected("speakers_line_missing");
    const std::string label = lines[i].label;
    const double end = i + 1 < lines.size() ? lines[i + 1].t : std::numeric_limits<double>::infinity();
    auto people = assign_far_end_speakers(seg.loopback, sp);
    std::vector<std::uint64_t> mine;
    for (std::size_t k = 0; k < seg.loopback.size(); ++k) {
      double s = seg.loopback[k].t0;
      if (s >= t - 0.000001 && s < end && people[k] && person_display_label(sp, *people[k], pattern) == label)
        mine.push_back(k);
    }
    if (mine.empty()) return std::unexpected("speakers_line_missing");
    if (!sp.people.count(to)) sp.people[to] = PersonRec{};
    std::erase_if(sp.line_overrides, [&](const LineOverride& o) {
      return o.stream == "loopback" && std::find(mine.begin(), mine.end(), o.seg) != mine.end();
    });
    for (auto k : mine) sp.line_overrides.push_back({"loopback", k, to});
    return {};
  });
}

std::expected<SpeakersViewModel, std::string> speakers_apply_anyway(const ControllerPtr& c) {
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = *folder;
  return edit(c, [&](Records& r) -> std::expected<void, std::string> {
    if (auto page = read_file(r.first.transcript)) {
      std::time_t now = std::chrono::system_clock::to_time_t(c->host().clock->wall_now());
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
      if (auto w = write_file_atomic(dir / fmt::format("transcript-edited-{}.md", stamp), *page); !w)
        return std::unexpected(w.error().full());
      r.second.written.transcript_sha256 = sha256_hex(*page);
    }
    if (r.second.run.status == "skipped-edited") r.second.run.status = "done";
    return {};
  });
}

std::expected<std::string, std::string> speakers_sample(const ControllerPtr& c, const std::string& stream, double t0,
                                                        double t1) {
  (void)c;
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  if (stream != "mic" && stream != "loopback") return std::unexpected("speakers_bad_stream");
  auto wav = platform::audio::read_wav_file(*folder / (stream + ".wav"));
  if (!wav || wav->channels == 0 || wav->sample_rate == 0) return std::unexpected("speakers_audio_gone");
  const double start = std::max(0.0, t0);
  const double end = std::max(start, std::min(t1, start + 8.0));
  const std::size_t frames = wav->samples.size() / wav->channels;
  std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(start * wav->sample_rate), frames);
  std::size_t want = static_cast<std::size_t>((end - start) * wav->sample_rate) * wav->channels;
  std::size_t from = first * wav->channels;
  std::size_t n = std::min(want, wav->samples.size() - from);
  std::string pcm;
  pcm.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    float x = std::clamp(wav->samples[from + i], -1.0f, 1.0f);
    auto v = static_cast<std::int16_t>(std::clamp(static_cast<long>(x * 32767.0f), -32768L, 32767L));
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>((v >> 8) & 0xFF);
  }
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + static_cast<std::uint32_t>(pcm.size()));
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(wav->channels);
  u32(wav->sample_rate);
  u32(wav->sample_rate * wav->channels * 2);
  u16(static_cast<std::uint16_t>(wav->channels * 2));
  u16(16);
  h += "data";
  u32(static_cast<std::uint32_t>(pcm.size()));
  return base64(h + pcm);
}

std::expected<void, std::string> speakers_open_transcript(const ControllerPtr& c) {
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  auto segs = SegmentsFile::load(*folder);
  if (!segs) return std::unexpected(segs.error().full());
  // Only a page in the transcript folder is opened with its default application.
  auto page = contained_canonical(segs->transcript, {destination_dir(c->settings(), c->host())});
  if (!page || page->extension() != ".md") return std::unexpected("meetings_transcript_missing");
  if (!c->host().desktop) return std::unexpected("no opener");
  if (auto r = c->host().desktop->open(page->string()); !r) return std::unexpected(r.error().full());
  return {};
}

std::expected<void, std::string> speakers_rerun(const ControllerPtr& c, std::optional<std::uint32_t> count) {
  auto folder = current_meeting();
  if (!folder) return std::unexpected(folder.error());
  return start_resort(c, *folder, count);
}

std::expected<void, std::string> speakers_enable(const ControllerPtr& c, bool on, std::optional<std::string> audio_dir) {
  (void)c->host().settings->update_settings([&](settings::AppSettings& s) { s.scribe_separate_speakers = on; });
  emit_state(c);
  if (!on || !audio_dir) return {};
  // The folder comes from a page: it must be a meeting folder of this app.
  auto folder = checked_meeting_folder(c->host(), *audio_dir);
  std::error_code ec;
  if (!folder || !fs::exists(*folder / "loopback.wav", ec)) return {};
  set_current(*folder);
  return start_resort(c, *folder, std::nullopt);
}

}  // namespace bf::scribe
