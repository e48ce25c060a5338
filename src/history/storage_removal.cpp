// Clearing one category of kept data, or everything the app keeps about the person.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "history/cleanup.hpp"
#include "history/resources.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace bf::history {

namespace {

constexpr std::string_view kWordsMissing = "learned fixes are not initialised";

bool exists_no_follow(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

std::size_t regular_files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::regular) ++n;
  }
  return n;
}

std::string list_text(const std::vector<std::string>& items) {
  if (items.empty()) return "nothing";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

struct EverythingOutcome {
  std::optional<std::string> failure;
  std::vector<std::string> removed;
};

EverythingOutcome remove_everything_listed(const ResourceContext& ctx, bool include_recordings) {
  EverythingOutcome out;
  // The folders are resolved first: when they cannot be, nothing at all is removed.
  auto folders = resources_folder_path(ctx.folders ? ctx.folders->folders() : FolderInputs{});
  if (!folders) {
    out.failure = folders.error().full();
    return out;
  }
  std::optional<std::string> words =
      ctx.words ? ctx.words->remove_words() : std::optional<std::string>(std::string(kWordsMissing));
  if (!words) out.removed.push_back("the learned fixes and custom words");

  ErrorList failures;
  if (folders->keep_dir) {
    const bool had = exists_no_follow(*folders->keep_dir);
    const std::size_t before = failures.size();
    remove_path(*folders->keep_dir, failures);
    if (had && failures.size() == before) out.removed.push_back("the keep folder " + folders->keep_dir->string());
    const fs::path parent = folders->keep_dir->parent_path();
    std::error_code ec;
    if (fs::is_empty(parent, ec) && !ec && fs::remove(parent, ec) && !ec)
      out.removed.push_back("its empty parent folder " + parent.string());
  }
  for (const char* name : {"settings_store.json", "learned_fixes.json"}) {
    const fs::path p = folders->data_dir / name;
    const bool had = exists_no_follow(p);
    const std::size_t before = failures.size();
    remove_path(p, failures);
    if (had && failures.size() == before) out.removed.push_back(name);
  }
  std::optional<std::string> files = joined(failures);
  if (include_recordings) {
    const std::size_t before = regular_files_in(folders->data_dir / "recordings");
    auto rec = remove_recording_files(folders->data_dir);
    const std::size_t after = regular_files_in(folders->data_dir / "recordings");
    out.removed.push_back(fmt::format("{} recordings", before - std::min(before, after)));
    files = join_present({files, rec});
    if (ctx.history) {
      if (auto n = ctx.history->forget_recordings())
        out.removed.push_back(fmt::format("the recording links of {} history entries", *n));
    }
  }
  if (ctx.settings) {
    if (ctx.settings->write_settings(settings::get_default_settings()))
      out.removed.push_back("every setting (now at its default)");
  }
  if (ctx.noise_reduction) ctx.noise_reduction->store(false);
  out.failure = join_present({words, files});
  return out;
}

}  // namespace

std::optional<std::string> remove_storage_category(const ResourceContext& ctx, StorageCategory category) {
  auto folders = resources_folder_path(ctx.folders ? ctx.folders->folders() : FolderInputs{});
  if (!folders) return folders.error().full();
  switch (category) {
    case StorageCategory::packs:
    case StorageCategory::voices:
    case StorageCategory::meetings:
      return std::string("removed item by item");
    case StorageCategory::recordings: {
      auto files = remove_recording_files(folders->data_dir);
      if (ctx.history) {
        auto forgot = ctx.history->forget_recordings();
        if (!forgot) return forgot.error().full();
      }
      return files;
    }
    case StorageCategory::history: {
      if (!ctx.history) return std::string("history is not initialised");
      auto n = ctx.history->clear_all();
      if (!n) return n.error().full();
      return std::nullopt;
    }
    case StorageCategory::words:
      return ctx.words ? ctx.words->remove_words() : std::optional<std::string>(std::string(kWordsMissing));
    case StorageCategory::logs: {
      ErrorList errors;
      empty_files_in_tree(folders->log_dir, errors);
      return joined(errors);
    }
    case StorageCategory::cache:
      return clear_cache_folders(folders->cache_dirs, folders->temp_dir);
  }
  return std::nullopt;
}

std::optional<std::string> remove_everything(const ResourceContext& ctx, bool include_recordings) {
  return remove_everything_listed(ctx, include_recordings).failure;
}

Result<void> resources_remove(const ResourceContext& ctx, StorageCategory category) {
  auto m = remove_storage_category(ctx, category);
  invalidate_storage_cache(ctx);
  if (!m) {
    log::info(kResourcesTarget, "resources: cleared {}", log_name(category));
    return {};
  }
  log::warn(kResourcesTarget, "resources: clearing {} was incomplete: {}", log_name(category), *m);
  return fail(*m);
}

Result<void> resources_remove_everything(const ResourceContext& ctx, bool include_recordings) {
  auto out = remove_everything_listed(ctx, include_recordings);
  invalidate_storage_cache(ctx);
  // Say exactly what went: the history texts and the rest stay, and a privacy action must
  // not claim otherwise.
  const std::string kept = include_recordings
                               ? "the history texts, usage statistics, meetings, model packs, voices, logs and cache"
                               : "the recordings, the history, usage statistics, meetings, model packs, voices, logs "
                                 "and cache";
  if (!out.failure) {
    log::info(kResourcesTarget, "resources: remove everything (recordings: {}) removed {}; kept {}", include_recordings,
              list_text(out.removed), kept);
    return {};
  }
  log::warn(kResourcesTarget, "resources: remove everything was incomplete: {} (removed {}; kept {})", *out.failure,
            list_text(out.removed), kept);
  return fail(*out.failure);
}

}  // namespace bf::history
