// The tap logic over an event source, and the dispatcher from raw events to hotkey events.
#include "keys/listener.hpp"

#include <condition_variable>
#include <map>
#include <set>

#include "base/thread.hpp"

namespace bf::keys {

namespace in = platform::input;

// ---- Swallow set ----

void SwallowSet::insert(const Hotkey& h, bool notify) {
  {
    MutexLock g(mu_);
    set_.insert(h);
  }
  if (notify) notify_changed();
}

void SwallowSet::erase(const Hotkey& h, bool notify) {
  {
    MutexLock g(mu_);
    set_.erase(h);
  }
  if (notify) notify_changed();
}

bool SwallowSet::any_matches(Modifiers held, std::optional<Key> key) const {
  MutexLock g(mu_);
  for (const auto& h : set_) {
    if (!h.modifiers.matches(held)) continue;
    if (!key) {
      if (!h.key) return true;
    } else if (*key == Key::KeypadEnter) {
      if (h.key == Key::Return || h.key == Key::KeypadEnter) return true;
    } else if (h.key == key) {
      return true;
    }
  }
  return false;
}

std::vector<Hotkey> SwallowSet::snapshot() const {
  MutexLock g(mu_);
  return {set_.begin(), set_.end()};
}

void SwallowSet::on_change(std::function<void(const std::vector<Hotkey>&)> f) {
  {
    MutexLock g(mu_);
    on_change_ = std::move(f);
  }
  notify_changed();
}

void SwallowSet::notify_changed() {
  MutexLock order(notify_mu_);
  std::function<void(const std::vector<Hotkey>&)> f;
  std::vector<Hotkey> now;
  {
    MutexLock g(mu_);
    f = on_change_;
    now.assign(set_.begin(), set_.end());
  }
  if (f) f(now);
}

std::vector<in::Chord> chords_of(const std::vector<Hotkey>& hotkeys) {
  std::vector<in::Chord> out;
  for (const auto& h : hotkeys) {
    if (!h.key || is_mouse_key(*h.key) || h.modifiers.has(Modifiers::FN)) continue;
    auto code = key_to_keycode(*h.key);
    if (!code) continue;
    in::Chord c{0, *code};
    bool one_sided = false;
    auto side = [&](std::uint32_t both, std::uint32_t flag) {
      auto b = h.modifiers.bits & both;
      if (b == both) c.mods |= flag;
      else if (b) one_sided = true;
    };
    side(Modifiers::CTRL, in::Chord::CTRL);
    side(Modifiers::OPT, in::Chord::ALT);
    side(Modifiers::SHIFT, in::Chord::SHIFT);
    side(Modifiers::CMD, in::Chord::SUPER);
    if (one_sided) continue;  // a grab cannot tell the sides apart; such keys are only watched
    out.push_back(c);
    // Return also fires from the keypad's Enter.
    if (*h.key == Key::Return) out.push_back({c.mods, *key_to_keycode(Key::KeypadEnter)});
  }
  return out;
}

// ---- The tap ----

struct HotkeyManager::Tap {
  std::mutex mu;
  Sender<RawKeyEvent> raw;
  std::shared_ptr<SwallowSet> swallow;
  Modifiers modifiers;
  std::uint32_t swallowed_mods = 0;           // modifier presses withheld, until their release
  std::set<std::uint16_t> swallowed_keys;     // key-downs withheld, until their key-up
  std::atomic<std::uint64_t> sent{0};

  void send(RawKeyEvent e) {
    raw.send(std::move(e));
    sent.fetch_add(1, std::memory_order_release);
  }

  bool test(Modifiers held, std::optional<Key> key) const { return swallow && swallow->any_matches(held, key); }

  in::Verdict on_input(const in::InputEvent& e) {
    std::lock_guard g(mu);
    switch (e.kind) {
      case in::InputEvent::Kind::resync: {
        std::uint32_t bits = 0;
        for (auto c : e.held) bits |= modifier_flag_of_code(c);
        modifiers = Modifiers(bits);
        swallowed_mods &= bits;
        std::set<std::uint16_t> now(e.held.begin(), e.held.end());
        std::erase_if(swallowed_keys, [&](std::uint16_t c) { return !now.contains(c); });
        return in::Verdict::deliver;
      }
      case in::InputEvent::Kind::key: {
        if (auto flag = modifier_flag_of_code(e.code)) {
          if (e.repeat) return (swallowed_mods & flag) ? in::Verdict::withhold : in::Verdict::deliver;
          bool swallow_it;
          if (e.pressed) {
            modifiers.bits |= flag;
            swallow_it = test(modifiers, std::nullopt);
            if (swallow_it) swallowed_mods |= flag;
          } else {
            modifiers.bits &= ~flag;
            swallow_it = swallowed_mods & flag;
            swallowed_mods &= ~flag;
          }
          send({1, flag, modifiers, e.pressed, std::nullopt, e.time});
          return swallow_it ? in::Verdict::withhold : in::Verdict::deliver;
        }
        auto key = keycode_to_key(e.code);
        if (!key || is_mouse_key(*key)) return in::Verdict::deliver;
        bool swallow_it;
        if (e.pressed) {
          swallow_it = test(modifiers, key);
          if (swallow_it) swallowed_keys.insert(e.code);
        } else {
          swallow_it = swallowed_keys.erase(e.code) > 0;
        }
        send({0, 0, modifiers, e.pressed, key, e.time});
        return swallow_it ? in::Verdict::withhold : in::Verdict::deliver;
      }
      case in::InputEvent::Kind::button: {
        auto key = keycode_to_key(e.code);
        if (!key || !is_mouse_key(*key)) return in::Verdict::deliver;
        // Plain left and right clicks are everyday work, not shortcuts.
        if ((*key == Key::MouseLeft || *key == Key::MouseRight) && modifiers.empty()) return in::Verdict::deliver;
        send({0, 0, modifiers, e.pressed, key, e.time});
        return in::Verdict::deliver;
      }
    }
    return in::Verdict::deliver;
  }
};

std::expected<std::unique_ptr<HotkeyManager>, KeyListenerError> HotkeyManager::create(
    const in::InputSourceFactory& factory, std::shared_ptr<SwallowSet> swallow) {
  using E = KeyListenerError;
  auto source = factory ? factory() : fail("no input source on this desktop");
  if (!source) {
    auto kind = source.error().code == "input_access" ? E::Kind::AccessibilityNotGranted : E::Kind::EventTapCreationFailed;
    return std::unexpected(E{kind, source.error().full()});
  }
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  auto [tx, rx] = make_channel<RawKeyEvent>();
  m->raw_ = std::move(rx);
  m->tap_ = std::make_shared<Tap>();
  m->tap_->raw = std::move(tx);
  m->tap_->swallow = swallow;
  m->swallow_ = swallow;
  m->source_ = std::move(*source);
  auto tap = m->tap_;
  if (auto r = m->source_->start([tap](const in::InputEvent& e) { return tap->on_input(e); }); !r) {
    auto kind = r.error().code == "input_access" ? E::Kind::AccessibilityNotGranted : E::Kind::EventTapCreationFailed;
    m->source_.reset();
    return std::unexpected(E{kind, r.error().full()});
  }
  if (swallow) {
    auto* src = m->source_.get();
    swallow->on_change([src](const std::vector<Hotkey>& now) { src->set_withheld(chords_of(now)); });
  }
  return m;
}

HotkeyManager::~HotkeyManager() {
  if (swallow_) swallow_->on_change(nullptr);
  if (source_) source_->stop();
  source_.reset();
}

std::uint64_t HotkeyManager::raw_sent() const { return tap_->sent.load(std::memory_order_acquire); }

std::string_view HotkeyManager::source_name() const { return source_ ? source_->name() : std::string_view{}; }

// ---- The dispatcher ----

struct HotkeyDispatcher::State {
  Mutex mu;
  std::map<HotkeyId, Hotkey> hotkeys BF_GUARDED_BY(mu);
  std::set<HotkeyId> active BF_GUARDED_BY(mu);
  HotkeyId next_id BF_GUARDED_BY(mu) = 0;
  Sender<HotkeyEvent> out;
  std::shared_ptr<SwallowSet> swallow;  // set before the thread starts
  std::function<std::uint64_t()> raw_sent;
  Mutex done_mu;
  std::condition_variable done_cv;
  std::uint64_t handled BF_GUARDED_BY(done_mu) = 0;
  bool ended BF_GUARDED_BY(done_mu) = false;

  void mark(bool end) {
    {
      MutexLock g(done_mu);
      if (end) ended = true;
      else ++handled;
    }
    done_cv.notify_all();
  }

  static bool key_rule(const Hotkey& h, const std::optional<Key>& key) {
    if (!h.key) return !key;
    if (!key) return false;
    return *key == *h.key || (*key == Key::KeypadEnter && *h.key == Key::Return);
  }

  // Gives false once nobody reads the hotkey events any more.
  bool dispatch(const RawKeyEvent& raw) {
    MutexLock g(mu);
    std::vector<HotkeyEvent> out_events;
    if (raw.pressed) {
      for (const auto& [id, h] : hotkeys) {
        if (active.contains(id) || !h.modifiers.matches(raw.modifiers) || !key_rule(h, raw.key)) continue;
        active.insert(id);
        out_events.push_back({id, HotkeyState::Pressed, raw.time});
      }
    } else {
      for (auto it = active.begin(); it != active.end();) {
        auto h = hotkeys.find(*it);
        bool release = false;
        if (h == hotkeys.end()) release = true;
        else if (raw.key) release = h->second.key && key_rule(h->second, raw.key);
        else release = !h->second.modifiers.matches(raw.modifiers);
        if (release) {
          out_events.push_back({*it, HotkeyState::Released, raw.time});
          it = active.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : out_events)
      if (!out.send(e)) return false;
    return true;
  }
};

HotkeyDispatcher::HotkeyDispatcher(std::unique_ptr<HotkeyManager> manager, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)), running_(std::make_shared<std::atomic<bool>>(true)) {
  auto [tx, rx] = make_channel<HotkeyEvent>();
  state_->out = std::move(tx);
  state_->swallow = manager->swallow();
  state_->raw_sent = [m = manager.get()] { return m->raw_sent(); };
  events_ = std::move(rx);
  thread_ = std::thread([state = state_, running = running_, clock = clock_, m = std::move(manager)]() mutable {
    set_thread_name("bf-hotkeys");
    while (running->load(std::memory_order_acquire)) {
      RecvStatus st;
      auto raw = m->raw_events().recv_until(*clock, clock->now() + std::chrono::milliseconds(100), &st);
      if (st == RecvStatus::closed) break;
      if (!raw) continue;
      bool go_on = state->dispatch(*raw);
      state->mark(false);
      if (!go_on) break;
    }
    state->mark(true);
    m.reset();  // stops the source
  });
}

HotkeyDispatcher::~HotkeyDispatcher() {
  running_->store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

bool HotkeyDispatcher::wait_dispatched() {
  std::uint64_t target = 0;
  {
    MutexLock g(state_->done_mu);
    if (state_->ended) return false;
    target = state_->raw_sent();
  }
  MutexLock l(state_->done_mu);
  while (!state_->ended && state_->handled < target) state_->done_cv.wait(l.native());
  return state_->handled >= target;
}

std::expected<HotkeyId, KeyListenerError> HotkeyDispatcher::register_hotkey(std::string_view text) {
  auto h = Hotkey::from_str(text);
  if (!h) return std::unexpected(h.error());
  HotkeyId id;
  {
    MutexLock g(state_->mu);
    for (const auto& [other_id, other] : state_->hotkeys)
      if (other == *h)
        return std::unexpected(KeyListenerError{KeyListenerError::Kind::HotkeyAlreadyRegistered,
                                                h->display() + " (id: " + hotkey_id_debug(other_id) + ")"});
    id = state_->next_id++;
    state_->hotkeys.emplace(id, *h);
    if (state_->swallow) state_->swallow->insert(*h, false);
  }
  // The source is told with the lock released: it may wait for its own thread, which
  // dispatches under that lock.
  if (state_->swallow) state_->swallow->notify_changed();
  return id;
}

std::expected<void, KeyListenerError> HotkeyDispatcher::unregister_hotkey(HotkeyId id) {
  {
    MutexLock g(state_->mu);
    auto it = state_->hotkeys.find(id);
    if (it == state_->hotkeys.end())
      return std::unexpected(KeyListenerError{KeyListenerError::Kind::HotkeyNotFound, hotkey_id_debug(id)});
    Hotkey h = it->second;
    state_->hotkeys.erase(it);
    if (state_->swallow) state_->swallow->erase(h, false);
    // Held while it goes: its release is due now, or nobody would ever see it end.
    if (state_->active.erase(id)) (void)state_->out.send({id, HotkeyState::Released, clock_->now()});
  }
  if (state_->swallow) state_->swallow->notify_changed();
  return {};
}

}  // namespace bf::keys
