// System facts the audio subsystem asks the desktop about: the output mute switch and the
// laptop lid. Linux answers through `pactl` and ACPI; the virtual desktop is scripted.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bf::platform::audio {

class OutputMuteTool {
 public:
  virtual ~OutputMuteTool() = default;
  // The output's mute state, or absent when it cannot be read.
  virtual std::optional<bool> read_muted() = 0;
  // Best effort; failures are ignored.
  virtual void set_muted(bool muted) = 0;
};

class LidSensor {
 public:
  virtual ~LidSensor() = default;
  // True when the lid is closed; an error when it cannot be told.
  virtual Result<bool> lid_closed() = 0;
};

// Runs `argv` (no shell) and returns its exit status and standard output; each "NAME=value" of
// `env` replaces NAME in the environment it inherits.
struct ToolOutput {
  int status = 0;
  std::string out;
};
Result<ToolOutput> run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// `pactl get-sink-mute @DEFAULT_SINK@` / `pactl set-sink-mute @DEFAULT_SINK@ 0|1`.
class PactlMuteTool final : public OutputMuteTool {
 public:
  std::optional<bool> read_muted() override;
  void set_muted(bool muted) override;
};

// Reads /proc/acpi/button/lid/*/state; no lid there is an error (treated as open).
class AcpiLidSensor final : public LidSensor {
 public:
  Result<bool> lid_closed() override;
};

// The virtual desktop's mute switch: `state` is what a read reports (absent: unreadable),
// and every set is recorded and applied.
class ScriptedMuteTool final : public OutputMuteTool {
 public:
  explicit ScriptedMuteTool(std::optional<bool> initial = false) : state_(initial) {}
  std::optional<bool> read_muted() override;
  void set_muted(bool muted) override;
  void set_state(std::optional<bool> s);
  std::optional<bool> state() const;
  std::vector<bool> sets() const;

 private:
  mutable std::mutex mu_;
  std::optional<bool> state_;
  std::vector<bool> sets_;
};

class ScriptedLidSensor final : public LidSensor {
 public:
  Result<bool> lid_closed() override;
  std::optional<bool> closed = false;  // absent: the check fails
  std::atomic<int> checks{0};
};

}  // namespace bf::platform::audio
