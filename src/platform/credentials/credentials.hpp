// The operating system's credential store: one secret per account name (a provider id)
// under one service name. Where a Secret Service answers on the session bus the secrets go
// there; otherwise into an owner-only (0600) JSON file, which is also what tests use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `account`, or nullopt when there is none.
  virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
  virtual Result<void> set(std::string_view account, std::string_view secret) = 0;
  // Removing an account that has no secret succeeds.
  virtual Result<void> remove(std::string_view account) = 0;
  // "secret_service" or "file", for the log line that says which one runs.
  virtual std::string_view kind() const = 0;
};

// Secrets in one JSON file {"version": 1, "items": {account: secret}}, written owner-only
// through "<file>.tmp". A file that does not parse is moved aside as
// "<file>.unreadable-<unix secs>" on the next write; a file of a newer version is only read.
std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path file,
                                                            std::shared_ptr<Clock> clock = Clock::system());

// The Secret Service under `service`; an error when no session bus or no service answers.
Result<std::unique_ptr<CredentialStore>> make_secret_service_store(std::string service);

// The Secret Service where one answers, else the file; logs which one it chose.
std::unique_ptr<CredentialStore> open_credential_store(std::string service, std::filesystem::path fallback_file,
                                                       std::shared_ptr<Clock> clock = Clock::system());

}  // namespace bf::platform
