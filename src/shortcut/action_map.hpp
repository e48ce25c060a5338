// Every press and release of a registered shortcut ends here: the dictation bindings become
// inputs of the transcription coordinator, every other binding calls its action from the
// process-wide table ACTION_MAP (built once, never changed).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "dictation/actions.hpp"
#include "dictation/app.hpp"

namespace bf::shortcut {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::shortcut";

// The actions that are not the dictation flow's own.
class CancelAction final : public dictation::ShortcutAction {
 public:
  void start(const dictation::App& app, const std::string&, const std::string&) const override;
  void stop(const dictation::App&, const std::string&, const std::string&) const override {}
};
class RepasteLastAction final : public dictation::ShortcutAction {
 public:
  void start(const dictation::App& app, const std::string&, const std::string&) const override;
  void stop(const dictation::App&, const std::string&, const std::string&) const override {}
};
class FixWordAction final : public dictation::ShortcutAction {
 public:
  void start(const dictation::App&, const std::string&, const std::string&) const override {}
  void stop(const dictation::App& app, const std::string&, const std::string&) const override;
};
// 0 speak (on the release), 1 region, 2 toggle, 3 next, 4 previous, 5 stop (on the press).
class ReadAction final : public dictation::ShortcutAction {
 public:
  explicit ReadAction(std::uint8_t command) : command_(command) {}
  void start(const dictation::App& app, const std::string&, const std::string&) const override;
  void stop(const dictation::App& app, const std::string&, const std::string&) const override;

 private:
  std::uint8_t command_;
};
// 0 toggle, 1 pause, 2 mark; on the press.
class ScribeAction final : public dictation::ShortcutAction {
 public:
  explicit ScribeAction(std::uint8_t command) : command_(command) {}
  void start(const dictation::App& app, const std::string&, const std::string&) const override;
  void stop(const dictation::App&, const std::string&, const std::string&) const override {}

 private:
  std::uint8_t command_;
};

// The action of a binding id; null when the table has none.
std::shared_ptr<const dictation::ShortcutAction> find_action(std::string_view binding_id);

// `at`: the sender's time stamp of the key edge (absent: now).
void handle_shortcut_event(const dictation::App& app, std::string_view binding_id, std::string_view shortcut,
                           bool pressed, std::optional<Clock::time_point> at = std::nullopt);

}  // namespace bf::shortcut
