// Read aloud's voice files: whether the natural voices are installed, their download (with
// progress events and cancellation) and the removal of a voice's files. The downloadable
// standard voices are not part of this edition: their download refuses.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "read/download/natural_download.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/flow/voice_catalog.hpp"

namespace bf::commands {

namespace {

namespace fs = std::filesystem;
using read::ReadAloudState;

constexpr std::string_view kReadTarget = "brook_fen_lib::read";

read::AppDataDir data_dir_of(const Call& c) {
  if (auto st = c.parts().read_aloud; st && st->app_data_dir) return st->app_data_dir;
  if (auto app = c.parts().app) return [app] { return app->app_data_dir(); };
  return {};
}

void emit(const Call& c, std::string_view name, const ojson& payload) {
  if (auto st = c.parts().read_aloud; st && st->events) return st->emit(name, payload);
  if (auto app = c.parts().app) app->emit(name, payload);
}

bool lower_letters(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < 'a' || ch > 'z') return false;
  return true;
}

// "{language}-{region}-{f|m|u}-{1..4294967295}", an optional "+" before the number.
bool standard_voice_id(std::string_view id) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto dash = id.find('-', at);
    parts.push_back(id.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() != 4 || !lower_letters(parts[0]) || !lower_letters(parts[1])) return false;
  if (parts[2] != "f" && parts[2] != "m" && parts[2] != "u") return false;
  std::string_view n = parts[3];
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty() || n.size() > 10) return false;
  std::uint64_t v = 0;
  for (char ch : n) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v >= 1 && v <= 0xFFFF'FFFFull;
}

// The files of a removable voice id, in removal order; nothing when it is not removable.
std::optional<std::vector<std::string>> remove_voice_files(std::string_view id) {
  if (id.starts_with("natural:")) {
    if (!read::kokoro_name_for_natural_id(id)) return std::nullopt;
    return std::vector<std::string>{std::string(read::kNaturalModelFile), std::string(read::kNaturalPackFile)};
  }
  if (standard_voice_id(id)) return std::vector<std::string>{fmt::format("{}.onnx", id), fmt::format("{}.onnx.json", id)};
  return std::nullopt;
}

}  // namespace

void add_read_voice_file_arms(Arms& arms) {
  (void)arms.add("read_natural_status", [](Call& c) -> Answer {
    auto dir = data_dir_of(c);
    types::NaturalVoicesStatus s;
    s.available = true;
    s.installed = read::natural_voice_files(dir).has_value();
    s.download_mb = 353.7;
    s.voices = s.installed ? static_cast<std::uint32_t>(read::list_voices(dir).size()) : 0;
    s.store_languages = true;
    return answer(s);
  });

  (void)arms.add("read_cancel_download", [](Call&) -> Answer {
    read::cancel_natural_download();
    return ok();
  });

  (void)arms.add("read_download_voice", [](Call& c) -> Answer {
    (void)c.args().get<std::string>("name");
    return err("Downloadable voices are not part of this edition");
  });

  (void)arms.add("read_download_natural", [](Call& c) -> Answer {
    auto final_event = [&](std::string error) {
      emit(c, "read-voice-download-progress",
           read::to_json(read::ReadVoiceDownloadProgress{"natural", 0, std::nullopt, true, error}));
      return err(std::move(error));
    };
    auto dir = read::voices_dir(data_dir_of(c));
    if (!dir) return final_event(dir.error());
    read::NaturalDownloadRequest req;
    req.voices_dir = *dir;
    if (auto src = c.parts().natural_download) {
      req.files = src->files;
      req.base_url = src->base_url;
      req.limits = src->limits;
    }
    req.progress = [&c](const read::ReadVoiceDownloadProgress& p) {
      emit(c, "read-voice-download-progress", read::to_json(p));
    };
    if (auto done = read::download_natural_voices(req); !done) return err(done.error());

    // The files are in place: load the natural voice the settings now call for. This is a
    // task of the pool, never the command thread.
    auto st = c.parts().read_aloud;
    if (!st || !st->engine) return err(std::string(read::kNotInitialised));
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    const auto s = (*store)->settings_from_store();
    const std::string wanted = s.read_prefer_natural && !s.read_voice.starts_with("natural:") ? "" : s.read_voice;
    auto id = read::load_voice(st, wanted);
    if (!id) return err(id.error());
    return ok(*id);
  });

  (void)arms.add("read_remove_voice", [](Call& c) -> Answer {
    const std::string id = c.args().get<std::string>("name");
    auto dir = read::voices_dir(data_dir_of(c));
    if (!dir) return err(dir.error());
    auto files = remove_voice_files(id);
    if (!files) return err(fmt::format("'{}' is not a voice that can be removed", id));
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    const std::string saved = (*store)->settings_from_store().read_voice;
    const bool natural = id.starts_with("natural:");
    if (saved == id || (natural && saved.starts_with("natural:"))) {
      // Move reading off the files first; nothing is deleted when that fails. This arm is a
      // task: the load may wait behind another voice load for seconds.
      auto st = c.parts().read_aloud;
      if (!st || !st->engine) return err(std::string(read::kNotInitialised));
      if (auto moved = read::load_voice(st, read::kSystemAuto); !moved) return err(moved.error());
    }
    if (natural) read::clear_kokoro_cache();
    std::uint64_t freed = 0;
    for (const auto& name : *files) {
      const fs::path p = *dir / name;
      std::error_code ec;
      auto st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) continue;
      const std::uint64_t size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
      if (!fs::remove(p, ec) || ec) return err(fmt::format("remove {}: {}", p.string(), ec ? ec.message() : "not removed"));
      freed += size;
    }
    if (natural) read::forget_natural_file_checks(*dir);
    log::info(kReadTarget, "read: voice '{}' removed ({} bytes)", id, freed);
    return ok();
  });
}

}  // namespace bf::commands
