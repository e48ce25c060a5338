// A menu of the app's own on screen holds the keyboard; the secure-input probe, given the
// shell's word for it, must not take that for another program holding the keyboard (the tray
// menu left open would otherwise turn the tray to its warning after a few seconds).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "fixtures/xvfb.hpp"
#include "platform/secure_input/probe.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace {

TEST(XvfbMenu, AnOpenMenuOfTheAppIsNotAnotherProgramHoldingTheKeyboard) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto made = bf::platform::shell::make_gtk_shell(nullptr);
  ASSERT_TRUE(made) << made.error().full();
  auto shell = *made;
  auto told = bf::platform::secure_input::make_x11_probe(x.display(), bf::platform::shell::gtk_menu_shown);
  auto plain = bf::platform::secure_input::make_x11_probe(x.display());
  ASSERT_TRUE(told && plain);

  GtkWidget* menu = nullptr;
  std::optional<bool> plain_open, told_open, told_closed;
  bool shown_open = false, shown_closed = true;
  std::thread driver;
  shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind != bf::platform::shell::RunEvent::Kind::ready) return;
    driver = std::thread([&] {
      EXPECT_EQ(told->enabled(), false);
      (void)shell->run_on_main([&] {
        menu = gtk_menu_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Open Brook Fen"));
        gtk_widget_show_all(menu);
        // As a status icon pops its menu up: no trigger event, the current time.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
        G_GNUC_END_IGNORE_DEPRECATIONS
      });
      // The grab is in place once the server says the keyboard is taken.
      bool grabbed = bf::test::wait_until([&] { return plain->enabled() == true; });
      EXPECT_TRUE(grabbed) << "the menu did not take the keyboard";
      // The popup grabs the keyboard before it maps the menu, and the server may say so first.
      shown_open = bf::test::wait_until([] { return bf::platform::shell::gtk_menu_shown(); });
      plain_open = plain->enabled();
      told_open = told->enabled();
      // The task is only posted: the server can see the grab let go while the main thread is
      // still inside the popdown, before the menu's unmap is counted, so wait for the task too.
      auto closed = std::make_shared<std::promise<void>>();
      (void)shell->run_on_main([&menu, closed] {
        gtk_menu_popdown(GTK_MENU(menu));
        gtk_widget_destroy(menu);
        closed->set_value();
      });
      EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      (void)bf::test::wait_until([&] { return plain->enabled() == false; });
      shown_closed = bf::platform::shell::gtk_menu_shown();
      told_closed = told->enabled();
      shell->request_exit(0);
    });
  });
  driver.join();
  EXPECT_TRUE(shown_open);
  EXPECT_EQ(plain_open, true);   // the server does report the keyboard as taken
  EXPECT_EQ(told_open, false);   // but it is this process's own menu
  EXPECT_FALSE(shown_closed);
  EXPECT_EQ(told_closed, false);
}

}  // namespace
