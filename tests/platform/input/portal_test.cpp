// The GlobalShortcuts portal backend against a stand-in portal on a private message bus:
// one session kept across changes, a new one where the portal will not bind again, the
// Activated and Deactivated signals of the session in use only, and a time limit on every
// answer (a desktop dialog nobody answers must not hold the caller). A session the desktop ends
// is bound again once in a fresh one; what it will not bind again is told as lost.
#include <gtest/gtest.h>

#include <future>

#include "base/channel.hpp"
#include "fake_portal.hpp"
#include "fixtures/dbus_session.hpp"
#include "platform/input/linux_input.hpp"

namespace in = bf::platform::input;
namespace code = bf::platform::input::code;
using bf::test::FakePortal;
using Strings = std::vector<std::string>;

namespace {

constexpr in::Chord kPaste{in::Chord::CTRL | in::Chord::ALT, code::V};
constexpr in::Chord kMeeting{in::Chord::CTRL | in::Chord::ALT, 50};  // m

struct Edge {
  in::Chord chord;
  bool pressed;
  bf::Clock::time_point time;
};

struct Lost {
  std::vector<in::Chord> chords;
  std::string reason;
};

struct PortalRig {
  bf::test::DbusSession bus;
  std::unique_ptr<FakePortal> portal;
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  std::shared_ptr<in::ShortcutBackend> backend;
  bf::Receiver<Edge> edges;
  bf::Receiver<Lost> losses;

  PortalRig() {
    if (bus.address().empty()) return;
    portal = std::make_unique<FakePortal>(bus.address());
    clock->advance(std::chrono::hours(24 * 60));
  }
  bool ready() const { return portal && portal->ok(); }
  void open() {
    auto b = in::portal_shortcut_backend({bus.address(), clock, std::chrono::seconds(30)});
    ASSERT_TRUE(b) << b.error().full();
    backend = *b;
    auto [tx, rx] = bf::make_channel<Edge>();
    edges = std::move(rx);
    backend->set_handler([tx](const in::Chord& c, bool p, bf::Clock::time_point t) { tx.send({c, p, t}); });
    auto [ltx, lrx] = bf::make_channel<Lost>();
    losses = std::move(lrx);
    backend->set_lost_handler([ltx](const std::vector<in::Chord>& c, const std::string& why) { ltx.send({c, why}); });
  }
  std::optional<Lost> next_loss(std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto& real = *bf::Clock::system();
    return losses.recv_until(real, real.now() + wait);
  }
  std::optional<Edge> next_edge(std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto& real = *bf::Clock::system();
    return edges.recv_until(real, real.now() + wait);
  }
};

}  // namespace

TEST(ShortcutPortal, KeepsOneSessionAcrossChangesAndReportsItsSignals) {
  PortalRig rig;
  ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
  rig.open();
  ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
  ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
  EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "bind s1 repaste_last", "bind s1 repaste_last,scribe_toggle"}));

  rig.portal->press("s1", "scribe_toggle", true);
  rig.portal->press("s1", "scribe_toggle", false);
  for (bool pressed : {true, false}) {
    auto e = rig.next_edge();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chord, kMeeting);
    EXPECT_EQ(e->pressed, pressed);
    EXPECT_EQ(e->time, rig.clock->now());  // the app's clock, not the portal's stamp
  }

  ASSERT_TRUE(rig.backend->ungrab(kPaste));
  EXPECT_EQ(rig.portal->bound("s1"), Strings{"scribe_toggle"});
  // An id no longer bound, and a session that is not ours, fire nothing; then a known one does.
  rig.portal->press("s1", "repaste_last", true);
  rig.portal->press("s9", "scribe_toggle", true);
  rig.portal->press("s1", "scribe_toggle", true);
  auto e = rig.next_edge();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chord, kMeeting);
  EXPECT_FALSE(rig.next_edge(std::chrono::seconds(0)));

  ASSERT_TRUE(rig.backend->ungrab(kMeeting));  // nothing left: the session goes
  EXPECT_EQ(rig.portal->calls().back(), "close s1");
}

TEST(ShortcutPortal, APortalThatWillNotBindASessionAgainGetsANewOne) {
  PortalRig rig;
  ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
  rig.portal->refuse_second_bind(true);
  rig.open();
  ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
  ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
  EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "bind s1 repaste_last", "bind s1 repaste_last,scribe_toggle",
                                          "close s1", "create s2", "bind s2 repaste_last,scribe_toggle"}));
  rig.portal->press("s1", "repaste_last", true);  // the old session: nothing
  rig.portal->press("s2", "repaste_last", true);
  auto e = rig.next_edge();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chord, kPaste);
  EXPECT_FALSE(rig.next_edge(std::chrono::seconds(0)));
}

TEST(ShortcutPortal, RefusalsAndOmissionsAreFailuresAndBindNothing) {
  struct Case {
    FakePortal::Answer answer;
    const char* left_out;
    std::string error;
  };
  const Case cases[] = {
      {FakePortal::Answer::refuse, nullptr, "the desktop refused the shortcuts"},
      {FakePortal::Answer::decline, nullptr, "the user declined the shortcuts"},
      {FakePortal::Answer::grant, "repaste_last", "the desktop did not bind repaste_last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PortalRig rig;
    ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
    rig.portal->set_answer(c.answer);
    if (c.left_out) rig.portal->leave_out(c.left_out);
    rig.open();
    auto r = rig.backend->grab(kPaste, "repaste_last");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    // Then the desktop grants another: the refused one still fires nothing.
    rig.portal->set_answer(FakePortal::Answer::grant);
    ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
    const std::string session = rig.portal->last_session();
    EXPECT_EQ(rig.portal->bound(session), Strings{"scribe_toggle"});
    rig.portal->press(session, "repaste_last", true);
    rig.portal->press(session, "scribe_toggle", true);
    auto e = rig.next_edge();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chord, kMeeting);
  }
}

TEST(ShortcutPortal, AnUnansweredRequestEndsAtItsTimeLimit) {
  PortalRig rig;
  ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
  rig.portal->set_answer(FakePortal::Answer::never);
  rig.open();
  // Held by shared pointers: a backend that never returns must not outlive what it uses.
  auto backend = rig.backend;
  auto result = std::make_shared<std::promise<bf::Result<void>>>();
  auto done = result->get_future();
  std::thread([backend, result] { result->set_value(backend->grab(kPaste, "repaste_last")); }).detach();
  ASSERT_TRUE(rig.portal->wait_calls(1));  // the question is out
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "it waits meanwhile";
  rig.clock->advance(std::chrono::seconds(31));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_EQ(r.error().full(), "the desktop did not answer CreateSession within 30 s");
  EXPECT_TRUE(rig.portal->wait_calls(2));
  EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "close request"}));
}

// What arrives on the bus is not trusted to have the interface's shape: a Response or an
// Activated of another shape is passed over, and only the first answer to a request counts,
// also when it comes before the call has returned.
TEST(ShortcutPortal, MalformedAndRepeatedSignalsAreIgnored) {
  for (auto noise : {FakePortal::Noise::malformed_before, FakePortal::Noise::twice_early}) {
    SCOPED_TRACE(noise == FakePortal::Noise::malformed_before ? "a malformed answer first"
                                                              : "a grant and a refusal, both before the call returns");
    PortalRig rig;
    ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
    rig.portal->set_noise(noise);
    rig.open();
    for (int round = 0; round < 3; ++round) {
      auto r = rig.backend->grab(kPaste, "repaste_last");
      ASSERT_TRUE(r) << r.error().full();
      ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
      ASSERT_TRUE(rig.backend->ungrab(kMeeting));
    }
    const std::string session = rig.portal->last_session();
    EXPECT_EQ(rig.portal->bound(session), Strings{"repaste_last"});

    const std::string path = "/org/freedesktop/portal/desktop/session/test/" + session;
    GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    GVariant* bad[] = {
        g_variant_new("(ss)", path.c_str(), "repaste_last"),
        g_variant_new("(osu@a{sv})", path.c_str(), "repaste_last", 7u, empty),
        g_variant_new("()"),
    };
    for (GVariant* params : bad) rig.portal->emit("Activated", params);
    rig.portal->emit("Deactivated", g_variant_new("(s)", "repaste_last"));
    rig.portal->press(session, "repaste_last", true);
    auto e = rig.next_edge();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chord, kPaste);
    EXPECT_TRUE(e->pressed);
    EXPECT_FALSE(rig.next_edge(std::chrono::seconds(0)));
  }
}

// Another program on the bus that sends the portal's signals straight to the app, in the right
// shape and naming the app's session, fires nothing: only the portal's own are heard.
TEST(ShortcutPortal, SignalsFromAnotherProgramThanThePortalFireNothing) {
  PortalRig rig;
  ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
  rig.open();
  ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
  const std::string session = rig.portal->last_session();
  const std::string path = "/org/freedesktop/portal/desktop/session/test/" + session;
  GError* err = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      rig.bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_TRUE(other) << (err ? err->message : "");
  for (const char* signal : {"Activated", "Deactivated"})
    g_dbus_connection_emit_signal(other, rig.portal->last_caller().c_str(), "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", signal,
                                  g_variant_new("(ost@a{sv})", path.c_str(), "repaste_last", guint64(1),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  // A call answered by the bus after the signals: by then the bus has passed them on, so the
  // portal's own press below reaches the app after them.
  GVariant* id = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             5000, nullptr, nullptr);
  ASSERT_TRUE(id);
  g_variant_unref(id);
  rig.portal->press(session, "repaste_last", true);
  auto e = rig.next_edge();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chord, kPaste);
  EXPECT_TRUE(e->pressed);
  EXPECT_FALSE(rig.next_edge(std::chrono::seconds(0)));
  g_object_unref(other);
}

// The desktop ends the session (its portal backend restarted, the user revoked the shortcuts):
// the old session's signals no longer count, the set is bound again in a fresh session, and
// what the desktop will not bind there is told as lost and no longer counts as bound.
TEST(ShortcutPortal, ASessionTheDesktopClosesIsBoundAgainOrItsLossIsTold) {
  struct Case {
    const char* name;
    std::optional<FakePortal::Answer> bind_answer;  // for the fresh session's binding
    const char* left_out;
    std::vector<in::Chord> lost;
    std::string reason;
    Strings after;  // the calls after the close, with a grab of scribe_toggle again at the end
  };
  const Case cases[] = {
      {"bound again", std::nullopt, nullptr, {}, "",
       {"create s2", "bind s2 repaste_last,scribe_toggle", "bind s2 repaste_last,scribe_toggle"}},
      {"refused in the fresh session", FakePortal::Answer::refuse, nullptr, {kPaste, kMeeting},
       "the desktop ended the shortcuts session and did not bind them again: the desktop refused the shortcuts",
       {"create s2", "bind s2 repaste_last,scribe_toggle", "close s2", "create s3", "bind s3 scribe_toggle"}},
      {"declined in the fresh session", FakePortal::Answer::decline, nullptr, {kPaste, kMeeting},
       "the desktop ended the shortcuts session and did not bind them again: the user declined the shortcuts",
       {"create s2", "bind s2 repaste_last,scribe_toggle", "close s2", "create s3", "bind s3 scribe_toggle"}},
      {"one left out of the fresh session", std::nullopt, "repaste_last", {kPaste},
       "the desktop ended the shortcuts session and left them out when they were bound again",
       {"create s2", "bind s2 repaste_last,scribe_toggle", "bind s2 scribe_toggle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortalRig rig;
    ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
    rig.open();
    ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
    ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
    if (c.bind_answer) rig.portal->set_bind_answer(*c.bind_answer);
    if (c.left_out) rig.portal->leave_out(c.left_out);
    rig.portal->close_session("s1");
    if (c.lost.empty()) {
      rig.portal->press("s1", "scribe_toggle", true);  // the ended session: nothing
      ASSERT_TRUE(rig.portal->wait_calls(5)) << "nothing was bound again after the close";
      rig.portal->press("s2", "scribe_toggle", true);
      auto e = rig.next_edge();
      ASSERT_TRUE(e) << "the fresh session's press did not arrive";
      EXPECT_EQ(e->chord, kMeeting);
      EXPECT_FALSE(rig.next_edge(std::chrono::seconds(0)));
    } else {
      auto lost = rig.next_loss();
      ASSERT_TRUE(lost) << "the loss was not told";
      EXPECT_EQ(lost->chords, c.lost);
      EXPECT_EQ(lost->reason, c.reason);
    }
    // The next change binds what is still held, and nothing lost, in a live session.
    rig.portal->set_bind_answer(FakePortal::Answer::grant);
    auto r = rig.backend->grab(kMeeting, "scribe_toggle");
    EXPECT_TRUE(r) << r.error().full();
    Strings expected{"create s1", "bind s1 repaste_last", "bind s1 repaste_last,scribe_toggle"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(rig.portal->calls(), expected) << "the ended session is neither closed nor bound into again";
    EXPECT_FALSE(rig.next_loss(std::chrono::seconds(0))) << "a loss told twice, or a grant told as a loss";
  }
}

// Only the portal ends the app's session: a Closed from another program on the bus (sent to
// the app or to all), or one for another session, changes nothing.
TEST(ShortcutPortal, AClosedFromAnotherProgramOrForAnotherSessionChangesNothing) {
  enum class From { other_to_app, other_to_all, portal_other_session };
  for (auto from : {From::other_to_app, From::other_to_all, From::portal_other_session}) {
    SCOPED_TRACE(from == From::other_to_app   ? "another program, sent to the app"
                 : from == From::other_to_all ? "another program, sent to all"
                                              : "the portal, for another session");
    PortalRig rig;
    ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
    rig.open();
    ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
    if (from == From::portal_other_session) {
      rig.portal->close_session("s9");
    } else {
      GError* err = nullptr;
      GDBusConnection* other = g_dbus_connection_new_for_address_sync(
          rig.bus.address().c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      ASSERT_TRUE(other) << (err ? err->message : "");
      const std::string to = from == From::other_to_app ? rig.portal->last_caller() : "";
      g_dbus_connection_emit_signal(other, to.empty() ? nullptr : to.c_str(), FakePortal::path_of("s1").c_str(),
                                    "org.freedesktop.portal.Session", "Closed",
                                    g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                    nullptr);
      // Answered by the bus after it has passed the signal on: the portal's press below then
      // reaches the app after it.
      GVariant* id = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ASSERT_TRUE(id);
      g_variant_unref(id);
      g_object_unref(other);
    }
    // The session still counts: its press fires, and the next change binds in it.
    rig.portal->press("s1", "repaste_last", true);
    auto e = rig.next_edge();
    ASSERT_TRUE(e) << "the session was dropped";
    EXPECT_EQ(e->chord, kPaste);
    ASSERT_TRUE(rig.backend->grab(kMeeting, "scribe_toggle"));
    EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "bind s1 repaste_last", "bind s1 repaste_last,scribe_toggle"}));
    EXPECT_FALSE(rig.next_loss(std::chrono::seconds(0)));
  }
}

// A desktop that ends every fresh session is not asked again and again: a close soon after
// the last binding again is told as a loss, and only a later close is bound again.
TEST(ShortcutPortal, RepeatedClosesAreNotBoundAgainAndAgain) {
  PortalRig rig;
  ASSERT_TRUE(rig.ready()) << "no private bus or fake portal";
  rig.open();
  ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
  rig.portal->close_session("s1");
  ASSERT_TRUE(rig.portal->wait_calls(4));
  rig.clock->advance(std::chrono::seconds(5));
  // Twice, and before the second is handled: one loss, no more sessions.
  rig.portal->close_session("s2");
  rig.portal->close_session("s2");
  auto lost = rig.next_loss();
  ASSERT_TRUE(lost) << "the second close was not told";
  EXPECT_EQ(lost->chords, std::vector<in::Chord>{kPaste});
  EXPECT_EQ(lost->reason, "the desktop ended the shortcuts session again soon after they were bound again");
  rig.portal->press("s2", "repaste_last", true);
  EXPECT_FALSE(rig.next_edge(std::chrono::seconds(1)));
  EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "bind s1 repaste_last", "create s2", "bind s2 repaste_last"}));
  EXPECT_FALSE(rig.next_loss(std::chrono::seconds(0)));

  // The user binds it again; a close a while after the last binding again is bound again.
  ASSERT_TRUE(rig.backend->grab(kPaste, "repaste_last"));
  rig.clock->advance(std::chrono::seconds(60));
  rig.portal->close_session("s3");
  ASSERT_TRUE(rig.portal->wait_calls(8));
  rig.portal->press("s4", "repaste_last", true);
  auto e = rig.next_edge();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chord, kPaste);
  EXPECT_EQ(rig.portal->calls(), (Strings{"create s1", "bind s1 repaste_last", "create s2", "bind s2 repaste_last",
                                          "create s3", "bind s3 repaste_last", "create s4", "bind s4 repaste_last"}));
}
