// The pure rules of the meetings: names, the announcement check, the pack choice, the pill's
// spot and sizes, the settings patch and the suggestion.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "scribe/meeting/consent.hpp"
#include "scribe/meeting/language_pack.hpp"
#include "scribe/meeting/meeting_settings.hpp"
#include "scribe/meeting/naming.hpp"
#include "scribe/writer/index.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/meeting/suggestion.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
using testing::TempDir;
namespace lp = transcription::language_packs;

TEST(MeetingNames, SlugAndFreePath) {
  EXPECT_EQ(slugify_title("  Q3 Planning: Budget!!  "), "q3-planning-budget");
  EXPECT_EQ(slugify_title("?!... --"), "meeting");
  EXPECT_EQ(slugify_title(std::string(80, 'A')), std::string(60, 'a'));
  EXPECT_EQ(slugify_title(std::string(59, 'a') + " b"), std::string(59, 'a'));  // the cut leaves no "-"
  EXPECT_EQ(slugify_title("Ünïcode Straße"), "ünïcode-straße");
  TempDir d;
  EXPECT_EQ(unique_path(d.path() / "Notes.md"), d.path() / "Notes.md");
  testing::write_text(d.path() / "Notes.md", "x");
  EXPECT_EQ(unique_path(d.path() / "Notes.md"), d.path() / "Notes-2.md");
  testing::write_text(d.path() / "Notes-2.md", "x");
  EXPECT_EQ(unique_path(d.path() / "Notes.md"), d.path() / "Notes-3.md");
}

TEST(MeetingAnnouncement, MatchersFindTheCue) {
  struct Case {
    AnnounceMatch (*fn)(std::string_view);
    const char* text;
    bool matched;
    double position;
  };
  const Case cases[] = {
      {announce_en, "okay we are recording this call", true, 1.0 / 6},
      {announce_en, "for the record we're good", false, 0},
      {announce_en, "it's being recorded", true, 0},
      {announce_en, "recording this call now", false, 0},
      {announce_en, "just so you know the meeting is recorded", true, 4.0 / 8},
      {announce_es, "estamos grabando esta reunión", true, 0},
      {announce_es, "estamos grabando", false, 0},
      {announce_fr, "nous enregistrons cette réunion", true, 0},
      {announce_fr, "la réunion est enregistrée", true, 0},
      {announce_fr, "en cours d'enregistrement", true, 0},
      {announce_he, "אני מקליט את השיחה", true, 0},
      {announce_he, "ושהשיחה מוקלטת", true, 0},
      {announce_zh, "大家好，我们现在开始录音。", true, 3.0 / 11},
      {announce_zh, "今天天气很好", false, 0},
      {announce_ar, "نسجل هذا الاجتماع", true, 0},
      {announce_en, "", false, 0},
  };
  for (const auto& c : cases) {
    auto r = c.fn(c.text);
    EXPECT_EQ(r.matched, c.matched) << c.text;
    if (c.matched) {
      EXPECT_NEAR(r.position, c.position, 1e-9) << c.text;
    }
  }
  // Hebrew prefixes: two stripped letters count, one that leaves under three letters does not.
  EXPECT_TRUE(announce_he("ושהשיחה מוקלטת").matched);
  EXPECT_FALSE(announce_he("אני מקליט בזה").matched);
  EXPECT_EQ(normalize_for_announce("It’s ’quoted’ d'enregistrement", false),
            (std::vector<std::string>{"it", "s", "quoted", "d", "enregistrement"}));
  EXPECT_EQ(normalize_for_announce("It’s", true), (std::vector<std::string>{"it's"}));
}

TEST(MeetingAnnouncement, FirstThreeMinutesAndTheLanguageKey) {
  std::vector<AnnounceSegment> mic = {
      {200, 210, "we are recording this call"},              // starts too late
      {170, 200, "hello there folks we are recording this call"},  // cue at 170 + 4/9*30 = 183.3
      {10, 12, "  nothing here  "},
  };
  EXPECT_FALSE(find_announcement(mic, "en"));
  mic.push_back({100, 104, "  okay we are recording this call "});
  auto a = find_announcement(mic, "en");
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->time, 100 + 4.0 / 6, 1e-9);
  EXPECT_EQ(a->text, "okay we are recording this call");
  std::vector<AnnounceSegment> he = {{5, 9, "אני מקליט את השיחה"}};
  EXPECT_TRUE(find_announcement(he, "he-IL"));
  EXPECT_TRUE(find_announcement(he, "auto"));
  EXPECT_FALSE(find_announcement(he, "de"));
}

lp::PackCandidate pack(std::string id, float acc, bool dl, float speed = 0.5f, std::uint64_t size = 100) {
  lp::PackCandidate p;
  p.id = std::move(id);
  p.accuracy = acc;
  p.downloaded = dl;
  p.speed = speed;
  p.size_mb = size;
  p.languages = {"en", "he", "es"};
  return p;
}

TEST(MeetingPack, ChoosesByAccuracyAndDownloads) {
  testing::FakeMeetingModels any;
  auto pick = [&](std::vector<lp::PackCandidate> c, std::string lang = "en") {
    return pick_meeting_pack(c, lang, "B", "en", &any);
  };
  auto v = pick({pack("A", 0.90f, false), pack("B", 0.885f, true)});
  EXPECT_EQ(v.pack_id, "B");
  EXPECT_TRUE(v.installed);
  EXPECT_FALSE(v.most_accurate);
  EXPECT_TRUE(v.same_as_dictation);
  v = pick({pack("A", 0.90f, false), pack("B", 0.87f, true)});
  EXPECT_EQ(v.pack_id, "A");
  EXPECT_FALSE(v.installed);
  EXPECT_TRUE(v.most_accurate);
  v = pick({pack("A", 0.90f, true), pack("B", 0.95f, true)});
  EXPECT_EQ(v.pack_id, "B");
  EXPECT_TRUE(v.most_accurate);
  v = pick({pack("A", 0.90f, false), pack("B", 0.90f, true)});
  EXPECT_EQ(v.pack_id, "B");
  EXPECT_TRUE(v.most_accurate);
  // Within the margin: the faster, then the smaller, then the id first in byte order.
  EXPECT_EQ(pick({pack("A", 0.90f, false), pack("B", 0.89f, true, 0.4f), pack("C", 0.89f, true, 0.6f)}).pack_id, "C");
  EXPECT_EQ(pick({pack("A", 0.90f, false), pack("B", 0.89f, true, 0.5f, 90), pack("C", 0.89f, true)}).pack_id, "B");
  EXPECT_EQ(pick({pack("A", 0.90f, false), pack("C", 0.89f, true), pack("B", 0.89f, true)}).pack_id, "B");
  v = pick({pack("A", 0.90f, true)}, "ja");
  EXPECT_FALSE(v.pack_id);
  EXPECT_EQ(v.language, "ja");
  EXPECT_EQ(v.dictation_language, "en");
  EXPECT_FALSE(v.installed || v.most_accurate || v.same_as_dictation);
  // Only meeting-capable models count.
  testing::FakeMeetingModels none([](std::string_view) { return false; });
  EXPECT_FALSE(pick_meeting_pack({pack("A", 0.9f, true)}, "en", "", "en", &none).pack_id);
  EXPECT_FALSE(pick_meeting_pack({pack("A", 0.9f, true)}, "en", "", "en", nullptr).pack_id);

  settings::AppSettings s;
  s.app_language = "he-IL";
  EXPECT_EQ(meeting_language(s, std::nullopt), "he");
  s.app_language = "system";
  EXPECT_EQ(meeting_language(s, "pt_BR"), "pt");
  EXPECT_EQ(meeting_language(s, std::nullopt), "en");
  // A POSIX locale's encoding and modifier are no part of its language; "C" and "POSIX" (a
  // bare container's or service's locale) name none, so English it is.
  for (auto [locale, want] : {std::pair{"C.UTF-8", "en"}, {"C", "en"}, {"POSIX", "en"}, {".UTF-8", "en"},
                              {"de_DE.UTF-8@euro", "de"}, {"sr_RS@latin", "sr"}})
    EXPECT_EQ(meeting_language(s, std::string(locale)), want) << locale;
  EXPECT_EQ(resolve_ui_language("system", std::string("pt_BR.UTF-8")), "pt-BR");
  s.scribe_language = "  Auto ";
  EXPECT_EQ(meeting_language(s, std::nullopt), "Auto");
}

ui::MonitorRect monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return {x, y, w, h, x, y + 30, w, h - 30, scale};
}

TEST(MeetingPill, SpotOnTheMonitor) {
  using M = settings::ScribePillMode;
  std::vector<ui::MonitorRect> mons = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 2.0)};
  auto top = pill_spot(M::top, std::nullopt, ui::PointI{2000, 10}, mons, 392, 56);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->width, 784);
  EXPECT_EQ(top->x, 1920 + (2560 - 784) / 2);
  EXPECT_EQ(top->y, 30 + 48);
  auto bottom = pill_spot(M::bottom, std::nullopt, std::nullopt, mons, 392, 56);
  EXPECT_EQ(bottom->y, 30 + 1050 - 56 - 24);
  EXPECT_EQ(pill_spot(M::where_i_leave_it, std::nullopt, std::nullopt, mons, 392, 56)->mode_used, M::where_i_leave_it);
  // Fully on the screens: kept; half off: pulled into the work area; on no monitor: top, given up.
  auto kept = pill_spot(M::where_i_leave_it, settings::PixelPair{1800, 500}, std::nullopt, mons, 392, 56);
  EXPECT_EQ(kept->x, 1800);
  EXPECT_FALSE(kept->gave_up);
  auto pulled = pill_spot(M::where_i_leave_it, settings::PixelPair{1700, 1060}, std::nullopt,
                          {monitor(0, 0, 1920, 1080)}, 392, 56);
  EXPECT_EQ(pulled->x, 1920 - 392);
  EXPECT_EQ(pulled->y, 30 + 1050 - 56);
  auto gone = pill_spot(M::where_i_leave_it, settings::PixelPair{9000, 10}, std::nullopt, mons, 392, 56);
  EXPECT_TRUE(gone->gave_up);
  EXPECT_EQ(gone->mode_used, M::top);
  EXPECT_FALSE(pill_spot(M::top, std::nullopt, std::nullopt, {}, 392, 56));
}

// Two monitors side by side, the right one at twice the scale; the pointer on the left one.
// Where the desktop tells window positions (X11) a shown pill is placed on the monitor that
// holds its centre; where it does not (Wayland), or while the pill is hidden, the pointer's.
TEST(MeetingPill, PlacedFromTheWindowsCentreWhereItCanBeRead) {
  using platform::shell::LogicalPosition;
  const struct {
    const char* name;
    bool shown, positions_hidden;
    LogicalPosition at;  // the pill's top-left corner, logical points
    std::optional<ui::PointI> centre;
    std::int32_t placed_x;
  } cases[] = {
      {"shown on the right monitor, X11", true, false, {2000, 300}, ui::PointI{4000 + 392, 600 + 56}, 1920 + (2560 - 784) / 2},
      {"shown on the left monitor, X11", true, false, {100, 300}, ui::PointI{100 + 196, 300 + 28}, (1920 - 392) / 2},
      {"shown on the right monitor, Wayland", true, true, {2000, 300}, std::nullopt, (1920 - 392) / 2},
      {"hidden", false, false, {2000, 300}, std::nullopt, (1920 - 392) / 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MeetingFixture f;
    f.shell->set_monitors(std::vector<platform::shell::Monitor>{{"left", 0, 0, 1920, 1080, 0, 30, 1920, 1050, 1.0},
                                                                {"right", 1920, 0, 2560, 1440, 1920, 30, 2560, 1410, 2.0}});
    f.shell->set_pointer(LogicalPosition{400, 500});
    f.shell->set_positions_hidden(k.positions_hidden);
    f.set([](settings::AppSettings& s) { s.scribe_pill_mode = settings::ScribePillMode::top; });
    ASSERT_TRUE(f.shell->set_size("scribe_pill", {392, 56}));
    {
      std::lock_guard g(f.c->pill.size_mu);
      f.c->pill.last_width = 392;
      f.c->pill.last_height = 56;
    }
    ASSERT_TRUE(f.shell->set_position("scribe_pill", k.at));
    if (k.shown) {
      ASSERT_TRUE(f.shell->show_window("scribe_pill"));
    }
    auto point = pill_current_point(f.c);
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, k.centre.value_or(ui::PointI{400, 500}));
    place_pill(f.c);
    auto w = f.shell->window("scribe_pill");
    ASSERT_TRUE(w->position);
    const double scale = k.placed_x >= 1920 ? 2.0 : 1.0;
    EXPECT_DOUBLE_EQ(w->position->x, k.placed_x / scale);
  }
}

TEST(MeetingPill, SizesFollowTheState) {
  MeetingFixture f;
  using S = platform::shell::LogicalSize;
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  f.session->recorded = 179.9;
  emit_state(f.c);
  EXPECT_EQ(f.pill_size(), (S{392, 188}));
  f.session->recorded = 180;
  emit_state(f.c);
  EXPECT_FALSE(f.last_state()["consent_card"].get<bool>());
  EXPECT_EQ(f.pill_size(), (S{392, 56}));
  f.c->set_warning("loopback_permission");
  emit_state(f.c);
  EXPECT_EQ(f.pill_size(), (S{392, 148}));
  f.c->set_warning("loopback_unavailable");
  emit_state(f.c);
  EXPECT_EQ(f.pill_size(), (S{392, 112}));
  pill_set_minimized(f.c, true);
  emit_state(f.c);
  EXPECT_EQ(f.pill_size(), (S{84, 32}));
  // Tooltip: the first saved height is kept; closing restores it.
  pill_set_minimized(f.c, false);
  pill_set_tooltip_open(f.c, true);
  pill_set_tooltip_open(f.c, true);
  EXPECT_EQ(f.pill_size(), (S{392, 132}));
  pill_set_tooltip_open(f.c, false);
  EXPECT_EQ(f.pill_size(), (S{392, 56}));
  pill_set_tooltip_open(f.c, false);
  EXPECT_EQ(f.pill_size(), (S{392, 56}));
  // Dismissed while transcribing: hidden until the outcome.
  ASSERT_TRUE(stop_recording(f.c));
  pill_dismiss(f.c);
  emit_state(f.c);
  EXPECT_FALSE(f.shell->window("scribe_pill")->visible);
  f.c->set_status(Done{"/t.md", "/t.md", "/nowhere", std::nullopt, 3, 0});
  emit_state(f.c);
  EXPECT_TRUE(f.shell->window("scribe_pill")->visible);
  EXPECT_EQ(f.pill_size(), (S{392, 112}));
  // 45 s later it hides and the status goes back to Idle.
  ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(45)));
  for (int i = 0; i < 2000 && !std::holds_alternative<Idle>(f.c->clone_status()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(std::holds_alternative<Idle>(f.c->clone_status()));
  EXPECT_FALSE(f.shell->window("scribe_pill")->visible);
}

TEST(MeetingPill, StateEventKeysAndMaskedError) {
  MeetingFixture f;
  f.c->set_status(Failed{"whisper GGUF load failed"});
  auto j = build_state_event(*f.c).to_json();
  EXPECT_EQ(j.size(), 27u);
  EXPECT_EQ(j.begin().key(), "phase");
  EXPECT_EQ((--j.end()).key(), "speakers_offer");
  EXPECT_EQ(j["error"], "e01 e14 load failed");
  EXPECT_TRUE(j["announced"].is_null());
  // Done with a far end but speakers never answered: the one-time offer.
  testing::write_text(f.dir.path() / "m" / "loopback.wav", "RIFF");
  f.c->set_status(Done{"/t.md", "/t.md", (f.dir.path() / "m").string(), std::nullopt, 1, 0});
  EXPECT_TRUE(build_state_event(*f.c).speakers_offer);
  f.c->set_status(Done{"/t.md", "/t.md", (f.dir.path() / "none").string(), std::nullopt, 1, 0});
  EXPECT_FALSE(build_state_event(*f.c).speakers_offer);
}

TEST(MeetingSettings, PatchRules) {
  settings::AppSettings s;
  s.scribe_pill_position = settings::PixelPair{5, 6};
  SettingsPatch p;
  p.pill_mode = settings::ScribePillMode::where_i_leave_it;
  p.loopback_device = "Speakers";
  p.clear_loopback_device = true;
  p.microphone = "USB";
  p.clear_microphone = false;
  p.destination = "  /tmp/x  ";
  p.language = "   ";
  p.person_label = "Speaker";
  p.separate_speakers = false;
  apply_settings_patch(s, p);
  EXPECT_EQ(s.scribe_pill_position, (settings::PixelPair{5, 6}));
  EXPECT_FALSE(s.scribe_loopback_device);
  EXPECT_EQ(s.scribe_microphone, "USB");
  EXPECT_EQ(s.scribe_destination, "/tmp/x");
  EXPECT_EQ(s.scribe_language, "");
  EXPECT_EQ(s.scribe_person_label, "Person {n}");
  EXPECT_EQ(s.scribe_separate_speakers, false);
  p = {};
  p.pill_mode = settings::ScribePillMode::top;
  p.person_label = "Guest {n}";
  apply_settings_patch(s, p);
  EXPECT_FALSE(s.scribe_pill_position);
  EXPECT_EQ(s.scribe_person_label, "Guest {n}");
}

TEST(MeetingSettings, SwitchingOffStopsTheMeetingAndUnregistersShortcuts) {
  MeetingFixture f;
  const auto& calls = f.desktop->shortcuts;
  f.set([](auto& s) {
    s.bindings["scribe_toggle"] = {"scribe_toggle", "", "", "", "ctrl+alt+m"};
    s.bindings["scribe_pause"] = {"scribe_pause", "", "", "", "  "};
    s.bindings["scribe_mark"] = {"scribe_mark", "", "", "", "ctrl+alt+k"};
  });
  ASSERT_TRUE(update_meeting_settings(f.c, {}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(f.events->named("scribe-state-event").size(), 1u);
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  SettingsPatch off;
  off.enabled = false;
  ASSERT_TRUE(update_meeting_settings(f.c, off));
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"scribe_toggle", false}, {"scribe_mark", false}}));
  EXPECT_EQ(f.pipelines.size(), 1u);
  EXPECT_FALSE(f.store->settings_from_store().scribe_enabled);
}

TEST(MeetingSettings, AStoreThatCannotBeWrittenIsReported) {
  // A data folder no one can create, root included.
  MeetingFixture f([](MeetingHost& h) { h.settings = std::make_shared<settings::SettingsStore>("/proc/bf-none/data"); });
  SettingsPatch p;
  p.label_me = "Moi";
  EXPECT_FALSE(update_meeting_settings(f.c, p));
  EXPECT_TRUE(f.events->named("scribe-state-event").empty());
}

TEST(MeetingSuggestion, NamesAndEpisodes) {
  std::vector<MicHolder> holders = {
      {10, "com.google.Chrome.helper", std::nullopt},
      {11, "us.zoom.xos", std::nullopt},
      {12, "com.apple.something", std::string("/usr/libexec/coreaudiod")},
      {13, "com.apple.x", std::nullopt},
      {14, "", std::string("/Applications/Signal.app/Contents/MacOS/Signal")},
      {15, "org.example.tool", std::nullopt},
      {16, "us.zoom.other", std::nullopt},
      {99, "us.zoom.self", std::nullopt},
  };
  EXPECT_EQ(holder_names(holders, 99, ""),
            (std::vector<std::string>{"Google Chrome", "Zoom", "Signal", "another app"}));

  // Linux holders: the sound server's binary name or application id, the process name of a
  // device holder, the executable, a desktop file id, a Flatpak id.
  struct Case {
    MicHolder holder;
    std::vector<std::string> names;
  } linux_cases[] = {
      {{20, "zoom", std::string("/opt/zoom/zoom")}, {"Zoom"}},
      {{21, "", std::string("/opt/zoom/ZoomWebviewHost")}, {"Zoom"}},
      {{22, "chrome", std::string("/opt/google/chrome/chrome")}, {"Google Chrome"}},
      {{23, "google-chrome.desktop", std::nullopt}, {"Google Chrome"}},
      {{24, "Discord", std::string("/usr/share/discord/Discord")}, {"Discord"}},
      {{25, "com.discordapp.Discord", std::nullopt}, {"Discord"}},
      {{26, "us.zoom.Zoom", std::string("/app/extra/zoom/zoom")}, {"Zoom"}},
      {{27, "firefox-esr", std::string("/usr/lib/firefox-esr/firefox-esr")}, {"Firefox"}},
      {{28, "teams-for-linux", std::string("/opt/teams-for-linux/teams-for-linux")}, {"Microsoft Teams"}},
      {{29, "msedge", std::string("/opt/microsoft/msedge/msedge")}, {"Microsoft Edge"}},
      {{30, "com.slack.Slack", std::nullopt}, {"Slack"}},
      {{31, "skypeforlinux", std::string("/usr/share/skypeforlinux/skypeforlinux")}, {"Skype"}},
      // Not a known meeting application: named by its id, else by its executable.
      {{32, "org.gnome.SoundRecorder", std::string("/usr/bin/gjs-console")}, {"org.gnome.SoundRecorder"}},
      {{33, "", std::string("/usr/bin/arecord")}, {"arecord"}},
      // The sound services hold the device for everyone: never a meeting.
      {{34, "pulseaudio", std::string("/usr/bin/pulseaudio")}, {}},
      {{35, "", std::string("/usr/bin/pipewire")}, {}},
      {{36, "wireplumber", std::nullopt}, {}},
  };
  for (const auto& c : linux_cases)
    EXPECT_EQ(holder_names({c.holder}, 99, ""), c.names) << c.holder.bundle_id << " " << c.holder.exe_path.value_or("");

  MeetingFixture f;
  SuggestionEpisode ep;
  auto t0 = f.clock->now();
  using std::chrono::seconds;
  suggestion_tick(f.c, ep, t0, {"Zoom"});
  suggestion_tick(f.c, ep, t0 + seconds(44), {"Zoom"});
  EXPECT_FALSE(f.c->suggestion);
  suggestion_tick(f.c, ep, t0 + seconds(45), {"Google Chrome", "Zoom"});
  EXPECT_EQ(f.c->suggestion, "Google Chrome, Zoom");
  EXPECT_EQ(f.pill_size(), (platform::shell::LogicalSize{392, 112}));
  suggestion_tick(f.c, ep, t0 + seconds(105), {"Zoom"});  // unanswered for 60 s: hidden, snoozed
  EXPECT_FALSE(f.c->suggestion);
  suggestion_tick(f.c, ep, t0 + seconds(110), {});  // call over
  suggestion_tick(f.c, ep, t0 + seconds(200), {"Zoom"});
  suggestion_tick(f.c, ep, t0 + seconds(250), {"Zoom"});  // inside the 15 minutes: nothing
  EXPECT_FALSE(f.c->suggestion);
  suggestion_tick(f.c, ep, t0 + seconds(1100), {});  // a handled episode ends: snoozed again
  suggestion_tick(f.c, ep, t0 + seconds(1500), {"Zoom"});
  suggestion_tick(f.c, ep, t0 + seconds(1545), {"Zoom"});
  EXPECT_FALSE(f.c->suggestion);
  suggestion_tick(f.c, ep, t0 + seconds(2010), {});
  suggestion_tick(f.c, ep, t0 + seconds(2910), {"Zoom"});
  suggestion_tick(f.c, ep, t0 + seconds(2955), {"Zoom"});
  EXPECT_EQ(f.c->suggestion, "Zoom");
  // While a meeting records, nothing is shown.
  SuggestionEpisode ep2;
  dismiss_suggestion(*f.c, t0);
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  suggestion_tick(f.c, ep2, t0 + seconds(4000), {"Zoom"});
  suggestion_tick(f.c, ep2, t0 + seconds(4050), {"Zoom"});
  EXPECT_FALSE(f.c->suggestion);
}

// The watcher asks the probe who records: a list that cannot be read leaves the running
// default input to answer, and nothing counts while the program dictates itself.
TEST(MeetingSuggestion, TheWatcherAsksTheProbeAndFallsBackToTheDefaultInput) {
  using Listed = std::expected<std::vector<MicHolder>, std::string>;
  const MicHolder zoom{4242, "zoom", std::string("/opt/zoom/zoom")};
  struct Case {
    const char* name;
    Listed listed;
    bool input_running;
    bool dictating;
    std::optional<std::string> suggestion;
  };
  const Case cases[] = {
      {"a call program", Listed(std::vector<MicHolder>{zoom}), false, false, "Zoom"},
      {"the list unreadable, the input running", std::unexpected("connection refused"), true, false, "another app"},
      {"the list unreadable, the input idle", std::unexpected("connection refused"), false, false, std::nullopt},
      {"nobody listed, the input running", Listed(std::vector<MicHolder>{}), true, false, std::nullopt},
      {"the program dictates", Listed(std::vector<MicHolder>{zoom}), true, true, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto probe = std::make_shared<testing::FakeMicrophoneProbe>();
    probe->listed = k.listed;
    probe->input_running = k.input_running;
    MeetingFixture f([&](MeetingHost& h) { h.microphone = probe; });
    f.set([](auto& s) {
      s.scribe_enabled = true;
      s.scribe_suggest_on_meeting = true;
      s.always_on_microphone = false;
    });
    f.dictating = k.dictating;
    spawn_meeting_suggestion_watcher(f.c);
    // One look every 5 s; a suggestion is due after 45 s of the same holders.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(5))) << i;
    ASSERT_TRUE(f.clock->wait_until_waiting(1));
    EXPECT_EQ(ScribeController::copy(f.c->suggestion_mu, f.c->suggestion), k.suggestion);
    f.c->shutdown();
  }
}

}  // namespace
}  // namespace bf::scribe
