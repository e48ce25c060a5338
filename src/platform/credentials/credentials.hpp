// The operating system's credential store: one secret per account name (a provider id)
// under one service name. Where a Secret Service runs on the session bus the secrets go
// there; otherwise into an owner-only (0600) JSON file, which is also what most tests use.
#pragma once

#include <chrono>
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

// How long the Secret Service store waits for an answer. The store's calls run on whatever
// thread asks (the start-up reads on the UI thread), so none of them waits without end.
struct SecretServiceTimeouts {
  // A call that no person answers: the service's own work (a search, a read, a store).
  std::chrono::milliseconds call{std::chrono::seconds(10)};
  // A prompt the person answers: unlocking the keyring, or making the first one.
  std::chrono::milliseconds prompt{std::chrono::seconds(120)};
  // After a call that timed out, calls fail at once for this long, so that a service that
  // hangs costs one wait, not one per read of every key.
  std::chrono::milliseconds quiet_after_timeout{std::chrono::seconds(30)};
};

// The Secret Service under `service`: one item per account in the default collection, with
// the attributes "service" and "account" under the schema "org.brookfen.BrookFen.Credential";
// secrets are kept byte for byte. Errors of its calls carry a code:
//   "unavailable"    no Secret Service on the session bus (or no session bus);
//   "timeout"        the service did not answer in time (or a call timed out just before);
//   "locked"         the item or the default collection is locked and was not unlocked (the
//                    prompt was dismissed or could not be shown); nothing was read or changed;
//   "secret_service" any other failure of the service.
// A locked collection is unlocked through the service's prompt first; a service that
// restarted (a new daemon) is found again. Making the store fails when no Secret Service
// answers.
Result<std::unique_ptr<CredentialStore>> make_secret_service_store(std::string service,
                                                                   SecretServiceTimeouts timeouts = {});

// The Secret Service where one is on the session bus, else the owner-only file, which keeps
// the secrets unencrypted (said as a warning). A Secret Service that is there but does not
// answer at start, or fails, is still the store: its calls then report their errors, and no
// secret goes to the file in the clear for a hiccup. Logs which one it chose.
// With a Secret Service, keys the file still holds (saved in a run without one) move into it:
// each only where it holds no key of that account, and out of the file once it gives the key
// back; the emptied file is removed. Keys it does not take (it is locked or fails) stay in the
// file, which is then read for any key the service does not give.
std::unique_ptr<CredentialStore> open_credential_store(std::string service, std::filesystem::path fallback_file,
                                                       std::shared_ptr<Clock> clock = Clock::system(),
                                                       SecretServiceTimeouts timeouts = {});

}  // namespace bf::platform
