// The virtual shell's loop and records, the PNG reader and the XDG autostart entry.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "platform/shell/login_item.hpp"
#include "platform/shell/virtual_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::platform::shell;

fs::path temp_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("bf-shell-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(VirtualShellLoop, RunsQueuedWorkUntilExitThenRefusesMore) {
  VirtualShell sh;
  std::vector<std::string> seen;
  std::thread other([&] {
    ASSERT_TRUE(sh.run_on_main([&] { seen.push_back("task"); }));
    sh.request_exit(3);
  });
  int status = sh.run([&](const RunEvent& e) {
    seen.push_back(e.kind == RunEvent::Kind::ready ? "ready" : e.kind == RunEvent::Kind::exit ? "exit" : "reopen");
  });
  other.join();
  EXPECT_EQ(status, 3);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "ready");
  EXPECT_EQ(seen.back(), "exit");
  auto refused = sh.run_on_main([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "loop_closed");
}

TEST(VirtualShellLoop, InvokeReachesTheHandlerAndItsReply) {
  VirtualShell sh;
  EXPECT_EQ(sh.invoke("main", "x", {})->error(), "no command handler");
  sh.set_invoke_handler([](const InvokeRequest& r, InvokeReply reply) {
    if (r.name == "echo") reply(nlohmann::json{{"window", r.window}, {"args", r.args}});
    else reply(std::unexpected("Command " + r.name + " not found"));
  });
  auto ok = sh.invoke("main", "echo", {{"deviceName", "mic"}});
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((**ok)["window"], "main");
  EXPECT_EQ((**ok)["args"]["deviceName"], "mic");
  EXPECT_EQ(sh.invoke("main", "nope", {})->error(), "Command nope not found");
}

TEST(VirtualShellDialogs, AreRecordedAndAnsweredInOrder) {
  VirtualShell sh;
  sh.answer_dialogs({std::string("ok"), std::string("/home/u/Notes")});
  using K = DialogRequest::Kind;
  EXPECT_EQ(*sh.show_dialog({K::confirm, "Delete the meeting?", "", std::nullopt, ""}), std::optional<std::string>("ok"));
  EXPECT_EQ(*sh.show_dialog({K::pick_folder, "Transcripts", "", fs::path("/home/u"), ""}),
            std::optional<std::string>("/home/u/Notes"));
  EXPECT_EQ(*sh.show_dialog({K::info, "Done", "", std::nullopt, ""}), std::nullopt);
  ASSERT_EQ(sh.dialogs().size(), 3u);
  EXPECT_EQ(sh.dialogs()[1].start_folder, fs::path("/home/u"));
  sh.fail_next("show_dialog", "", "no display");
  EXPECT_FALSE(sh.show_dialog({K::error, "x", "", std::nullopt, ""}));
}

// Writes a PNG of the given colour type with one filter per row, through zlib.
void write_png(const fs::path& p, int color, int channels, int w, int h, const std::vector<std::uint8_t>& rows) {
  auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string c = type + data;
    return be(std::uint32_t(data.size())) + c + be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(c.data()), uInt(c.size()))));
  };
  std::string ihdr = be(w) + be(h) + std::string{8, char(color), 0, 0, 0};
  uLongf n = compressBound(rows.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, rows.data(), rows.size());
  z.resize(n);
  std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr) << chunk("IDAT", z)
                                     << chunk("IEND", "");
  (void)channels;
}

TEST(LoadPng, DecodesFiltersAndColourTypesAndRefusesDamage) {
  fs::path d = temp_dir("png");
  // RGB, 2 x 2: row 0 unfiltered, row 1 with the "up" filter (adds the row above).
  write_png(d / "rgb.png", 2, 3, 2, 2, {0, 10, 20, 30, 40, 50, 60, /**/ 2, 1, 1, 1, 1, 1, 1});
  auto rgb = load_png(d / "rgb.png");
  ASSERT_TRUE(rgb) << rgb.error().full();
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 11, 21, 31, 255, 41, 51, 61, 255}));
  // Grey + alpha, 2 x 1, "sub" filter (adds the pixel to the left).
  write_png(d / "ga.png", 4, 2, 2, 1, {1, 100, 200, 5, 5});
  auto ga = load_png(d / "ga.png");
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->pixels, (std::vector<std::uint8_t>{100, 100, 100, 200, 105, 105, 105, 205}));
  // The shipped tray icons read.
  auto icon = load_png(fs::path(BF_SOURCE_DIR) / "resources" / "tray_idle.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);

  std::ofstream(d / "text.png") << "not a png";
  EXPECT_NE(load_png(d / "text.png").error().full().find("no PNG signature"), std::string::npos);
  std::string good;
  {
    std::ifstream in(d / "rgb.png", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(d / "cut.png", std::ios::binary) << good.substr(0, good.size() - 20);
  EXPECT_FALSE(load_png(d / "cut.png"));
  EXPECT_FALSE(load_png(d / "missing.png"));
  fs::remove_all(d);
}

TEST(XdgAutostart, StatusFollowsTheEntry) {
  fs::path d = temp_dir("autostart");
  XdgAutostart item(d / "autostart", "com.brookfen.app", "Brook Fen", "/bin/true");
  EXPECT_EQ(item.status(), LoginItemStatus::not_registered);
  ASSERT_TRUE(item.register_item());
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  std::string text;
  {
    std::ifstream in(item.entry_path());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("Exec=\"/bin/true\" --start-hidden\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  // Turned off in the desktop's settings: registered but not approved.
  std::ofstream(item.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(item.status(), LoginItemStatus::requires_approval);
  ASSERT_TRUE(item.unregister_item());
  EXPECT_EQ(item.status(), LoginItemStatus::not_registered);
  EXPECT_TRUE(item.unregister_item());  // nothing to remove is no error
  // Another program's entry under our name is not ours.
  fs::create_directories(d / "autostart");
  std::ofstream(item.entry_path()) << "[Desktop Entry]\nExec=/usr/bin/other\n";
  EXPECT_EQ(item.status(), LoginItemStatus::not_registered);
  EXPECT_EQ(XdgAutostart(d, "x", "X", d / "no-such-program").status(), LoginItemStatus::not_found);
  fs::remove_all(d);
}

}  // namespace
