// The credential file's store, with what moving its keys into the Secret Service needs
// beyond the common interface. Private to the credentials library.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/credentials/credentials.hpp"

namespace bf::platform {

class CredentialFile : public CredentialStore {
 public:
  // The accounts the file holds a secret for; none where there is no file or it is not a
  // credential file.
  virtual Result<std::vector<std::string>> accounts() = 0;
  // Deletes the file where it holds no item any more (an unreadable file, or one of a newer
  // version, is left as it is); true when it was deleted.
  virtual Result<bool> remove_if_empty() = 0;
};

std::unique_ptr<CredentialFile> open_credential_file(std::filesystem::path file, std::shared_ptr<Clock> clock);

}  // namespace bf::platform
