// The overlay page on the real GTK shell under a private X server, driven by the core's
// overlay calls and level events; one screenshot per state is kept in the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>

#include <functional>
#include <map>

#include "app/assets/web_assets.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "ui/overlay.hpp"

namespace {

namespace fs = std::filesystem;
using bf::platform::shell::RgbaImage;

TEST(XvfbOverlay, EachStateIsDrawn) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto made = bf::platform::shell::make_gtk_shell([](std::string_view path) -> std::optional<bf::platform::shell::PageAsset> {
    auto a = bf::app::find_web_asset(path);
    if (!a) return std::nullopt;
    return bf::platform::shell::PageAsset{a->bytes, std::string(bf::app::mime_type_for(a->path)), nullptr};
  });
  ASSERT_TRUE(made) << made.error().full();
  auto shell = *made;
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-overlay-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = std::make_shared<bf::settings::SettingsStore>(dir);
  auto clock = bf::Clock::system();
  auto placer = std::make_shared<bf::ui::OverlayPlacer>(shell, clock);
  auto overlay = std::make_shared<bf::ui::RecordingOverlay>(shell, store, placer, clock);

  struct Shot {
    std::string state;
    int r, g, b;  // a colour the state must show (its dot, or the level bars)
    std::size_t panel = 1000;  // at least this many pixels of the dark panel
  };
  // Streaming: the live preview's words still open to change, drawn in their own grey.
  const std::vector<Shot> shots = {{"recording", 0x8f, 0xd9, 0xc6},
                                   {"streaming", 0xb8, 0xc2, 0xbf, 30000},
                                   {"transcribing", 0xf0, 0xb4, 0x29},
                                   {"processing", 0xf0, 0xb4, 0x29},
                                   {"paste-missed", 0x5c, 0xc2, 0xa8},
                                   {"error", 0xe5, 0x48, 0x4d, 30000}};
  std::vector<std::string> failures;
  std::thread driver;
  shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind != bf::platform::shell::RunEvent::Kind::ready) return;
    overlay->create_panel();
    driver = std::thread([&] {
      for (const auto& s : shots) {
        fs::path png = fs::path(BF_BINARY_DIR) / "tests" / "ui" / ("xvfb-overlay-" + s.state + ".png");
        bool last_corner_ok = false;
        bool seen = bf::test::wait_until([&] {
          // Repeated until the page has loaded and drawn the state.
          (void)shell->run_on_main([&] { overlay->show(s.state); });
          shell->emit("mic-level", nlohmann::ordered_json::array({0.2, 0.5, 0.9, 1.0, 0.7, 0.4, 0.6, 0.8, 0.3, 0.5, 0.9,
                                                                  0.6, 0.4, 0.2, 0.5, 0.3}));
          if (s.state == "error") shell->emit("transcription-error", "No model selected: choose one on the Models page");
          if (s.state == "streaming")
            shell->emit("stream-text-event", nlohmann::ordered_json{{"committed", "Dear team, the build "},
                                                                    {"tentative", "is green again and ready"}});
          auto id = x.window_id("Recording");
          if (!id || !x.screenshot(*id, png)) return false;
          auto img = bf::platform::shell::load_png(png);
          if (!img || img->width < 2 || img->height < 2) return false;
          // Xvfb runs no compositor: the window's corners, outside the rounded panel, must be
          // the panel's own colour, not the black of unpainted clear pixels.
          const auto corner = [&](std::uint32_t x, std::uint32_t y) {
            const std::uint8_t* p = &img->pixels[(std::size_t(y) * img->width + x) * 4];
            return std::abs(p[0] - 24) <= 12 && std::abs(p[1] - 28) <= 12 && std::abs(p[2] - 31) <= 12;
          };
          last_corner_ok = corner(0, 0) && corner(img->width - 1, img->height - 1);
          return last_corner_ok && bf::test::pixels_near(*img, s.r, s.g, s.b, s.panel > 1000 ? 8 : 30) > 20 &&
                 bf::test::pixels_near(*img, 24, 28, 31, 12) > s.panel;
        });
        if (!seen)
          failures.push_back(s.state + (last_corner_ok ? "" : " with black corners") + " (see " + png.string() + ")");
      }
      shell->request_exit(0);
    });
  });
  driver.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  fs::remove_all(dir);
}

// The tray's icons are files for the indicator to read; they go when the event loop ends, as
// the application exits without destructors right after it.
TEST(XvfbTray, TheIconFilesGoWhenTheEventLoopEnds) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  fs::path tmp = fs::temp_directory_path() / ("bf-xvfb-tray-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string restore = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto made = bf::platform::shell::make_gtk_shell(nullptr);
  ASSERT_TRUE(made) << made.error().full();
  auto shell = *made;
  auto icon = bf::platform::shell::load_png(fs::path(BF_SOURCE_DIR) / "resources" / "tray_idle.png");
  ASSERT_TRUE(icon);
  std::string created;
  std::vector<std::string> during;
  shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind != bf::platform::shell::RunEvent::Kind::ready) return;
    auto r = shell->create_tray({"tray", *icon, "resources/tray_idle.png", true, "Brook Fen"});
    created = r ? "yes" : r.error().full();
    for (const auto& f : fs::recursive_directory_iterator(tmp)) during.push_back(f.path().filename().string());
    shell->request_exit(0);
  });
  std::vector<std::string> after;
  for (const auto& f : fs::recursive_directory_iterator(tmp)) after.push_back(f.path().string());
  if (old_tmpdir) ::setenv("TMPDIR", restore.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(created, "yes");
  ASSERT_EQ(during.size(), 2u) << ::testing::PrintToString(during);  // the folder and the icon
  EXPECT_TRUE(during[0].starts_with("brook-fen-tray-") || during[1].starts_with("brook-fen-tray-"));
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  fs::remove_all(tmp);
}

// What the tray host reads: the menu the indicator exports over D-Bus (com.canonical.dbusmenu),
// found wherever it is published on the bus, as label -> its shortcut ("Control+q").
std::map<std::string, std::string> exported_shortcuts(GDBusConnection* bus, const std::string& path, int depth = 0) {
  std::map<std::string, std::string> out;
  const char* me = g_dbus_connection_get_unique_name(bus);
  GVariant* xml = g_dbus_connection_call_sync(bus, me, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!xml) return out;
  const gchar* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
  g_variant_unref(xml);
  if (!node) return out;
  if (g_dbus_node_info_lookup_interface(node, "com.canonical.dbusmenu")) {
    GVariant* r = g_dbus_connection_call_sync(bus, me, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) {
      std::function<void(GVariant*)> walk = [&](GVariant* item) {
        GVariant* props = g_variant_get_child_value(item, 1);
        GVariant* children = g_variant_get_child_value(item, 2);
        const gchar* label = nullptr;
        std::string keys;
        if (g_variant_lookup(props, "label", "&s", &label)) {
          if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
            GVariantIter outer;
            g_variant_iter_init(&outer, sc);
            GVariant* combo = nullptr;
            while ((combo = g_variant_iter_next_value(&outer))) {
              GVariantIter inner;
              g_variant_iter_init(&inner, combo);
              const gchar* k = nullptr;
              while (g_variant_iter_next(&inner, "&s", &k)) keys += (keys.empty() ? "" : "+") + std::string(k);
              g_variant_unref(combo);
            }
            g_variant_unref(sc);
          }
          out[label] = keys;
        }
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
          GVariant* boxed = g_variant_get_child_value(children, i);
          GVariant* child = g_variant_get_variant(boxed);
          walk(child);
          g_variant_unref(child);
          g_variant_unref(boxed);
        }
        g_variant_unref(props);
        g_variant_unref(children);
      };
      GVariant* layout = g_variant_get_child_value(r, 1);
      walk(layout);
      g_variant_unref(layout);
      g_variant_unref(r);
    }
  }
  for (int i = 0; depth < 6 && node->nodes && node->nodes[i]; ++i) {
    std::string child = path == "/" ? "/" + std::string(node->nodes[i]->path) : path + "/" + node->nodes[i]->path;
    auto more = exported_shortcuts(bus, child, depth + 1);
    out.insert(more.begin(), more.end());
  }
  g_dbus_node_info_unref(node);
  return out;
}

// The menu keeps the accelerators of Settings and Quit, for the tray host to show them.
TEST(XvfbTray, TheMenuCarriesItsAccelerators) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  bf::test::DbusSession session;
  ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  auto made = bf::platform::shell::make_gtk_shell(nullptr);
  ASSERT_TRUE(made) << made.error().full();
  auto shell = *made;
  auto icon = bf::platform::shell::load_png(fs::path(BF_SOURCE_DIR) / "resources" / "tray_idle.png");
  ASSERT_TRUE(icon);
  using bf::platform::shell::MenuItem;
  auto item = [](std::string id, std::string text, std::string accel) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accel);
    return m;
  };
  const std::vector<MenuItem> menu = {item("settings", "Settings...", "Ctrl+,"), item("check_updates", "Check for Updates...", ""),
                                      MenuItem::separator(), item("quit", "Quit", "Ctrl+Q")};
  std::map<std::string, std::string> seen;
  std::string made_tray;
  std::thread driver;
  shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind != bf::platform::shell::RunEvent::Kind::ready) return;
    auto r = shell->create_tray({"tray", *icon, "resources/tray_idle.png", true, "Brook Fen"});
    if (r) r = shell->set_tray_menu(menu);
    made_tray = r ? "yes" : r.error().full();
    driver = std::thread([&] {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus) {
        bf::test::wait_until([&] {
          seen = exported_shortcuts(bus, "/");
          return seen.count("Quit") > 0;
        });
        g_object_unref(bus);
      }
      shell->request_exit(0);
    });
  });
  driver.join();
  ASSERT_EQ(made_tray, "yes");
  const std::map<std::string, std::string> want = {
      {"Settings...", "Control+comma"}, {"Check for Updates...", ""}, {"Quit", "Control+q"}};
  for (const auto& [label, keys] : want) {
    ASSERT_TRUE(seen.count(label)) << label << " is not in the exported menu " << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[label], keys) << label;
  }
}

}  // namespace
