#include "engine/native/core/arch.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace transcribe {
namespace {

const char* const kNames[] = {
    "parakeet",       "cohere_asr",  "canary",              "qwen3_asr",  "voxtral",
    "voxtral_realtime", "canary_qwen", "whisper",           "moonshine",  "moonshine_streaming",
    "sensevoice",     "funasr_nano", "gigaam",              "granite_speech",
    "granite_speech_nar", "medasr",  "moss",                "sortformer"};

struct Entry {
  std::string name;
  const transcribe_arch_ops* ops;
  bool known;
};

struct Registry {
  std::mutex mu;
  std::vector<Entry> entries;
  // Name-only tables of the known architectures: recognised, nothing built.
  std::vector<std::unique_ptr<transcribe_arch_ops>> placeholders;
  std::vector<std::string> names;

  Registry() {
    for (const char* n : kNames) {
      auto ops = std::make_unique<transcribe_arch_ops>();
      ops->name = n;
      entries.push_back({n, ops.get(), true});
      placeholders.push_back(std::move(ops));
      names.emplace_back(n);
    }
  }
  const transcribe_arch_ops* placeholder(std::string_view name) const {
    for (const auto& p : placeholders)
      if (name == p->name) return p.get();
    return nullptr;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<LegacyWhisperLoader> g_legacy_loader{nullptr};

}  // namespace

const std::vector<std::string>& known_architectures() { return registry().names; }

bool register_arch(const transcribe_arch_ops* ops) {
  if (!ops || !ops->name) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& e : r.entries) {
    if (e.name == ops->name) {
      e.ops = ops;
      return true;
    }
  }
  r.entries.push_back({ops->name, ops, false});
  return true;
}

void unregister_arch(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->name != name) continue;
    if (it->known) {
      it->ops = r.placeholder(name);
    } else {
      r.entries.erase(it);
    }
    return;
  }
}

const transcribe_arch_ops* find_arch(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& e : r.entries)
    if (e.name == name) return e.ops;
  return nullptr;
}

void set_legacy_whisper_loader(LegacyWhisperLoader loader) { g_legacy_loader.store(loader); }
LegacyWhisperLoader legacy_whisper_loader() { return g_legacy_loader.load(); }

}  // namespace transcribe
