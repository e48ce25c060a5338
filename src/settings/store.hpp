// The settings store: the one road between "settings_store.json" and the rest of the
// system. The file holds one JSON object; the record is its member "settings".
//
// settings_from_store is the one accessor and never fails for bad stored data: a missing
// record becomes the defaults, a damaged one is salvaged field by field, older records are
// brought up to date, and whatever it had to repair it stores back once. write_settings is
// the one writer. Both, and update_settings, run under one process-wide lock, so a
// read-change-write never loses a change made at the same moment.
//
// API keys never reach the file: writing moves them into the credential store and stores
// empty texts; reading fills empty entries back from the credential store.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/credentials/credentials.hpp"
#include "settings/app_settings.hpp"

namespace bf::settings {

inline constexpr std::string_view kStoreFileName = "settings_store.json";
// The credential file beside the store where no Secret Service runs.
inline constexpr std::string_view kCredentialFileName = "credentials.json";
// The service name of the API-key items in the credential store.
inline constexpr std::string_view kCredentialService = "Brook Fen API keys";

// A settings file that was damaged and moved aside: where it went, and whether the members
// that could still be read were kept (otherwise every setting is back at its default).
struct SettingsRepair {
  std::filesystem::path kept;
  bool fields_kept = false;
};

class SettingsStore {
 public:
  // `data_dir` holds "settings_store.json". Without `credentials` the keys go into the
  // owner-only file "credentials.json" in `data_dir`.
  explicit SettingsStore(std::filesystem::path data_dir,
                         std::shared_ptr<platform::CredentialStore> credentials = nullptr,
                         std::shared_ptr<Clock> clock = Clock::system());

  // The current record, with its API keys. Never fails; repairs are stored back.
  AppSettings settings_from_store() const;
  // Stores the whole record (keys to the credential store, the rest to the file); an empty
  // key removes the provider's item. Errors: code "io" when the file could not be written
  // (nothing is stored), "credential_store" when the file was written but a key could not be
  // kept (that key is not stored; the message ends with the credential store's reason).
  Result<void> write_settings(AppSettings settings) const;
  // Reads, applies `change` and writes, all under the settings lock; gives the record as
  // stored (with its keys). A key the credential store could not give in the read (a locked
  // keyring, a service that timed out) reads as empty and is not removed by the write, unless
  // `change` enters a new one.
  Result<AppSettings> update_settings(const std::function<void(AppSettings&)>& change) const;
  // As update_settings, but stores the record only when `change` returns true (a refused
  // change leaves the file untouched); gives the record as read or as stored.
  Result<AppSettings> update_settings_if(const std::function<bool(AppSettings&)>& change) const;

  const std::filesystem::path& path() const { return path_; }

  // The damaged files this store moved aside since the last call, oldest first; each is
  // given once.
  std::vector<SettingsRepair> take_repairs() const;

 private:
  // settings_from_store, giving the providers whose key could not be read.
  AppSettings read_record(std::set<std::string>* unread) const;
  // write_settings, leaving the items of the providers in `unread` whose key is empty as they are.
  Result<void> write_record(AppSettings settings, const std::set<std::string>& unread) const;

  std::filesystem::path path_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<Clock> clock_;
  // Guarded by the settings lock.
  std::shared_ptr<std::vector<SettingsRepair>> repairs_ = std::make_shared<std::vector<SettingsRepair>>();
};

// Adds a missing default provider, its key entry and default model; takes the default's
// supports_structured_output. True when anything changed.
bool merge_default_providers(AppSettings& settings);

}  // namespace bf::settings
