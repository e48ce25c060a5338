// The reconciliation: plan a shadow for every keyed binding that may fire, keep the shadows
// that are already registered as planned, remove the rest, register the new ones. The list
// mutex is held only to take the lists out and to put the new ones back, never across a
// registration; reconcile_lock_ makes whole runs strictly one after another.
#include <algorithm>

#include "base/log.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::shortcut {

namespace {

struct Planned {
  std::string id;
  settings::ShortcutBinding shadow;
  bool degraded = false;
};

// Either side of a modifier widens to both; degraded when some modifier had only one side.
std::pair<std::uint32_t, bool> widen(std::uint32_t m) {
  constexpr std::pair<std::uint32_t, std::uint32_t> kSides[] = {{mods::control_left, mods::control_right},
                                                                {mods::option_left, mods::option_right},
                                                                {mods::shift_left, mods::shift_right},
                                                                {mods::command_left, mods::command_right}};
  bool degraded = false;
  for (auto [l, r] : kSides) {
    const bool hl = m & l, hr = m & r;
    if (hl != hr) degraded = true;
    if (hl || hr) m |= l | r;
  }
  return {m, degraded};
}

}  // namespace

void SecureInputState::reconcile_fallback() {
  std::unique_lock run(reconcile_lock_);
  Lists old;
  {
    std::lock_guard g(lists_mu_);
    old = std::move(lists_);
    lists_ = Lists{};
  }
  const std::shared_ptr<SecureInputPorts> p = ports();
  const settings::AppSettings s = store_->settings_from_store();
  const bool initialised = p && p->shortcuts_initialized();
  // Where the key listener keeps seeing keys through another program's hold (X11 raw
  // events), keyed bindings are not blocked and shadows would only duplicate them.
  const bool wanted = sustained_.load() && initialised && probe_->blocks_key_listener() &&
                      s.keyboard_implementation == settings::KeyboardImplementation::native_keys;

  Lists next;
  std::vector<Planned> planned;
  std::size_t immune = 0;
  if (wanted) {
    for (const auto& [id, binding] : s.bindings) {
      if (id == "transcribe_submit" || id == "cancel") {
        if (!cancel_registered_.load()) continue;
      } else if (!p->should_register_binding(id, s)) {
        continue;
      }
      const std::string& text = binding.current_binding;
      auto parsed = p->parse_hotkey(text);
      if (!parsed) {
        log::warn(kSecureInputTarget, "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id, text);
        next.uncovered.push_back(id);
        continue;
      }
      if (!parsed->key) {
        log::debug(kSecureInputTarget, "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed",
                   id, text);
        ++immune;
        continue;
      }
      if (is_mouse_key(*parsed->key)) {
        log::debug(kSecureInputTarget, "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed",
                   id, text);
        ++immune;
        continue;
      }
      if (parsed->modifiers & mods::fn) {
        log::warn(kSecureInputTarget, "SecureInput fallback: '{}' ('{}') cannot be expressed via Carbon", id, text);
        next.uncovered.push_back(id);
        continue;
      }
      auto [widened, degraded] = widen(parsed->modifiers);
      Planned pl{id, binding, degraded};
      pl.shadow.current_binding = p->canonical_text(widened, *parsed->key);
      planned.push_back(std::move(pl));
    }
  }

  auto planned_match = [&](const std::string& id, const settings::ShortcutBinding& sh) {
    return std::any_of(planned.begin(), planned.end(), [&](const Planned& pl) {
      return pl.id == id && pl.shadow.current_binding == sh.current_binding;
    });
  };
  std::vector<std::pair<std::string, settings::ShortcutBinding>> kept, removed;
  for (auto& entry : old.shadows) (planned_match(entry.first, entry.second) ? kept : removed).push_back(entry);
  if (!removed.empty()) {
    log::info(kSecureInputTarget, "SecureInput fallback reconciling: removing {} Carbon shadow(s), keeping {}",
              removed.size(), kept.size());
    for (const auto& [id, sh] : removed) {
      auto r = p ? p->unregister_global_shortcut(sh) : fail("no global-shortcut facility");
      if (!r)
        log::warn(kSecureInputTarget, "SecureInput fallback: failed to unregister '{}': {}", sh.current_binding,
                  r.error().full());
    }
  }

  for (auto& pl : planned) {
    const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return k.first == pl.id && k.second.current_binding == pl.shadow.current_binding;
    });
    if (is_kept) {
      log::debug(kSecureInputTarget, "SecureInput fallback: '{}' still registered via Carbon as '{}', left untouched",
                 pl.id, pl.shadow.current_binding);
    } else {
      auto r = p->register_global_shortcut(pl.shadow);
      if (!r) {
        log::warn(kSecureInputTarget, "SecureInput fallback: could not cover '{}' ('{}'): {}", pl.id,
                  pl.shadow.current_binding, r.error().full());
        next.uncovered.push_back(pl.id);
        continue;
      }
      log::info(kSecureInputTarget, "SecureInput fallback: '{}' registered via Carbon as '{}'{}", pl.id,
                pl.shadow.current_binding, pl.degraded ? " (widened to either side)" : "");
    }
    next.shadows.emplace_back(pl.id, pl.shadow);
    next.shadow_degraded.push_back(pl.degraded);
    (pl.degraded ? next.degraded : next.covered).push_back(pl.id);
  }

  if (wanted) {
    const bool impact = !next.degraded.empty() || !next.uncovered.empty();
    log::info(kSecureInputTarget,
              "SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
              next.covered.size(), next.degraded.size(), next.uncovered.size(), immune, impact);
  } else if (sustained_.load() && !initialised) {
    log::debug(kSecureInputTarget, "SecureInput fallback deferred until shortcuts are initialized");
  }
  {
    std::lock_guard g(lists_mu_);
    lists_ = std::move(next);
  }
  run.unlock();
  refresh_and_emit();
}

}  // namespace bf::shortcut
