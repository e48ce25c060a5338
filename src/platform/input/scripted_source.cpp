// The scripted event source: a hub the test sends events into, and sources that pass each
// event to their listener synchronously, so a replay needs no timing at all.
#include <algorithm>

#include "platform/input/input_source.hpp"

namespace bf::platform::input {

class ScriptedSource final : public InputSource {
 public:
  explicit ScriptedSource(std::shared_ptr<ScriptedInputHub> hub) : hub_(std::move(hub)) {}
  ~ScriptedSource() override { stop(); }
  std::string_view name() const override { return "scripted"; }
  Result<void> start(InputSink sink) override {
    std::lock_guard g(hub_->mu_);
    if (!hub_->refuse_.empty()) return fail(hub_->refuse_);
    id_ = hub_->next_id_++;
    hub_->sinks_.push_back({id_, std::move(sink)});
    return {};
  }
  void stop() override {
    if (!id_) return;
    // Waits for an event being delivered, so the sink is never called after stop.
    std::lock_guard s(hub_->send_mu_);
    std::lock_guard g(hub_->mu_);
    std::erase_if(hub_->sinks_, [&](const ScriptedInputHub::Entry& e) { return e.id == id_; });
    id_ = 0;
  }
  void set_withheld(std::vector<Chord> chords) override {
    std::lock_guard g(hub_->mu_);
    hub_->withheld_ = std::move(chords);
  }

 private:
  std::shared_ptr<ScriptedInputHub> hub_;
  std::uint64_t id_ = 0;
};

InputSourceFactory ScriptedInputHub::factory() {
  auto self = shared_from_this();
  return [self]() -> Result<std::unique_ptr<InputSource>> { return std::make_unique<ScriptedSource>(self); };
}

void ScriptedInputHub::refuse_start(std::string message) {
  std::lock_guard g(mu_);
  refuse_ = std::move(message);
}

std::vector<Verdict> ScriptedInputHub::send(InputEvent event) {
  std::lock_guard s(send_mu_);
  std::vector<InputSink> sinks;
  {
    std::lock_guard g(mu_);
    if (event.time == Clock::time_point{}) event.time = time_;
    for (auto& e : sinks_) sinks.push_back(e.sink);
  }
  std::vector<Verdict> out;
  for (auto& sink : sinks) out.push_back(sink(event));
  return out;
}

std::vector<Verdict> ScriptedInputHub::key(std::uint16_t code, bool pressed, bool repeat) {
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.code = code;
  e.pressed = pressed;
  e.repeat = repeat;
  return send(std::move(e));
}

std::vector<Verdict> ScriptedInputHub::button(std::uint16_t code, bool pressed) {
  InputEvent e;
  e.kind = InputEvent::Kind::button;
  e.code = code;
  e.pressed = pressed;
  return send(std::move(e));
}

void ScriptedInputHub::set_time(Clock::time_point t) {
  std::lock_guard g(mu_);
  time_ = t;
}

std::size_t ScriptedInputHub::started() const {
  std::lock_guard g(mu_);
  return sinks_.size();
}

std::vector<Chord> ScriptedInputHub::withheld() const {
  std::lock_guard g(mu_);
  return withheld_;
}

}  // namespace bf::platform::input
