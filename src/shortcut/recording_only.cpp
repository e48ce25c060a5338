// The keys registered only while a dictation records: cancel (escape) and finish-and-send
// (enter), which would take those keys from every other application if they stayed. Both
// sides run on the background worker; a generation counter per key orders them, so a
// register that runs after a later unregister does nothing or undoes itself, and neither key
// can stay grabbed after a dictation ends.
#include <fmt/format.h>

#include "shortcut/inner.hpp"

namespace bf::shortcut {

namespace {

std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto plus = text.find('+');
    std::string_view t = text.substr(0, plus);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::string low(t);
    for (auto& c : low)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!low.empty()) out.push_back(std::move(low));
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return out;
}

Status unregister_shortcut(Shortcuts& s, const ShortcutBinding& b) { return unregister_binding(s, b); }

void unregister_finish_and_send_alias(Shortcuts& s) {
  std::vector<ShortcutBinding> taken;
  {
    std::lock_guard g(s.inner().aliases_mu);
    taken.swap(s.inner().aliases);
  }
  for (const auto& b : taken)
    if (auto r = unregister_global_shortcut(s, b); !r) log::debug(kTarget, "Finish-and-send alias unregister: {}", r.error());
}

void sync_finish_and_send_key(Shortcuts& s, std::uint64_t generation, bool do_register) {
  auto& in = s.inner();
  auto settings = in.load();
  auto it = settings.bindings.find("transcribe_submit");
  if (it == settings.bindings.end() || trim_is_empty(it->second.current_binding)) return;
  const auto& binding = it->second;
  if (!do_register) {
    if (auto r = unregister_shortcut(s, binding); !r) log::debug(kTarget, "Finish-and-send key unregister: {}", r.error());
    unregister_finish_and_send_alias(s);
    return;
  }
  if (in.finish_generation.load(std::memory_order_acquire) != generation) return;
  if (auto r = register_binding(s, binding); !r) {
    log::debug(kTarget, "Finish-and-send key register: {}", r.error());
    return;
  }
  if (active_implementation(s, settings) == KeyboardImplementation::global_shortcuts) {
    for (const auto& alias : finish_and_send_aliases(binding.current_binding, settings)) {
      ShortcutBinding copy = binding;
      copy.current_binding = alias;
      if (auto r = register_global_shortcut(s, copy); !r) {
        log::debug(kTarget, "Finish-and-send alias register: {}", r.error());
        continue;
      }
      std::lock_guard g(in.aliases_mu);
      in.aliases.push_back(copy);
    }
  }
  if (in.finish_generation.load(std::memory_order_acquire) != generation) {
    (void)unregister_shortcut(s, binding);
    unregister_finish_and_send_alias(s);
  }
}

void request_finish_and_send_sync(Shortcuts& s, bool do_register) {
  auto& in = s.inner();
  std::uint64_t gen = do_register ? in.finish_generation.load(std::memory_order_acquire)
                                  : in.finish_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  in.tasks.post([&s, gen, do_register] { sync_finish_and_send_key(s, gen, do_register); });
}

void register_cancel_task(Shortcuts& s, std::uint64_t generation) {
  auto& in = s.inner();
  auto settings = in.load();
  auto it = settings.bindings.find("cancel");
  if (it == settings.bindings.end()) return;
  if (in.cancel_generation.load(std::memory_order_acquire) != generation) return;  // the stop came first
  if (auto r = register_binding(s, it->second); !r) {
    log::error(kTarget, "Failed to register cancel shortcut: {}", r.error());
    return;
  }
  in.cancel_held = true;
  if (in.cancel_generation.load(std::memory_order_acquire) != generation) {
    (void)unregister_binding(s, it->second);
    in.cancel_held = false;
  }
}

// Runs on the same worker as the register task, after it.
void unregister_cancel_task(Shortcuts& s) {
  auto& in = s.inner();
  if (!in.cancel_held) return;  // a stale start registered nothing
  auto settings = in.load();
  auto it = settings.bindings.find("cancel");
  if (it == settings.bindings.end()) return;
  (void)unregister_binding(s, it->second);
  in.cancel_held = false;
}

}  // namespace

std::vector<std::string> finish_and_send_aliases(std::string_view submit_text, const settings::AppSettings& settings) {
  auto submit = split_tokens(submit_text);
  std::vector<std::string> out;
  for (const auto& [id, b] : settings.bindings) {
    if (id != "transcribe_with_post_process" && id != "transcribe_alt" && id != "transcribe") continue;
    if (!should_register_binding(id, settings)) continue;
    auto tokens = split_tokens(b.current_binding);
    if (tokens.size() < 2) continue;
    std::vector<std::string> extra;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
      if (std::find(submit.begin(), submit.end(), tokens[i]) == submit.end()) extra.push_back(tokens[i]);
    if (extra.empty()) continue;
    std::string alias;
    for (const auto& t : extra) alias += (alias.empty() ? "" : "+") + t;
    for (const auto& t : submit) alias += "+" + t;
    if (std::find(out.begin(), out.end(), alias) == out.end()) out.push_back(alias);
  }
  return out;
}

void register_cancel_shortcut(Shortcuts& s) {
  auto& in = s.inner();
  if (auto hooks = in.deps.secure_input) {
    hooks->set_cancel_registered(true);
    if (hooks->sustained()) in.tasks.post([hooks] { hooks->reconcile(); });
  }
  auto gen = in.cancel_generation.load(std::memory_order_acquire);
  in.tasks.post([&s, gen] { register_cancel_task(s, gen); });
  request_finish_and_send_sync(s, true);
}

void unregister_cancel_shortcut(Shortcuts& s) {
  auto& in = s.inner();
  if (auto hooks = in.deps.secure_input) {
    hooks->set_cancel_registered(false);
    if (hooks->sustained()) in.tasks.post([hooks] { hooks->reconcile(); });
  }
  in.cancel_generation.fetch_add(1, std::memory_order_acq_rel);
  in.tasks.post([&s] { unregister_cancel_task(s); });
  request_finish_and_send_sync(s, false);
}

}  // namespace bf::shortcut
