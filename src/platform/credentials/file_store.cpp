// The credential file used where no Secret Service runs. Every operation re-reads the file,
// so two stores on one file (or a second process) never overwrite each other's items.
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_nesting.hpp"
#include "base/log.hpp"
#include "platform/credentials/file_store.hpp"

namespace bf::platform {

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::platform::credentials";
constexpr int kFileVersion = 1;

class FileCredentialStore final : public CredentialFile {
 public:
  FileCredentialStore(std::filesystem::path file, std::shared_ptr<Clock> clock)
      : file_(std::move(file)), clock_(std::move(clock)) {}

  Result<std::optional<std::string>> get(std::string_view account) override {
    std::lock_guard g(mu_);
    auto doc = load();
    if (!doc) return fail(std::move(doc.error()));
    auto it = doc->items.find(std::string(account));
    if (it == doc->items.end() || !it->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>{it->get<std::string>()};
  }

  Result<void> set(std::string_view account, std::string_view secret) override {
    std::lock_guard g(mu_);
    return change([&](nlohmann::json& items) { items[std::string(account)] = std::string(secret); });
  }

  Result<void> remove(std::string_view account) override {
    std::lock_guard g(mu_);
    auto doc = load();
    if (doc && !doc->unreadable && !doc->items.contains(std::string(account))) return {};
    return change([&](nlohmann::json& items) { items.erase(std::string(account)); });
  }

  std::string_view kind() const override { return "file"; }

  Result<std::vector<std::string>> accounts() override {
    std::lock_guard g(mu_);
    auto doc = load();
    if (!doc) return fail(std::move(doc.error()));
    std::vector<std::string> out;
    for (const auto& [account, secret] : doc->items.items())
      if (secret.is_string()) out.push_back(account);
    return out;
  }

  Result<bool> remove_if_empty() override {
    std::lock_guard g(mu_);
    auto doc = load();
    if (!doc) return fail(std::move(doc.error()));
    if (doc->unreadable || doc->newer || !doc->items.empty()) return false;
    std::error_code ec;
    const bool removed = std::filesystem::remove(file_, ec);
    if (ec) return fail(fmt::format("cannot remove the credential file {}: {}", file_.string(), ec.message()), "io");
    return removed;
  }

 private:
  struct Doc {
    nlohmann::json items = nlohmann::json::object();
    bool unreadable = false;  // present but not a credential file
    bool newer = false;       // written by a newer version: read only
  };

  Result<Doc> load() const {
    Doc doc;
    auto text = read_file(file_);
    if (!text) {
      if (text.error().code == "not_found") return doc;
      return fail(std::move(text.error()).context("cannot read the credential file"));
    }
    nlohmann::json j = json_nesting_within(*text) ? nlohmann::json::parse(*text, nullptr, false)
                                                  : nlohmann::json(nlohmann::json::value_t::discarded);
    if (j.is_discarded() || !j.is_object() || !j.contains("items") || !j["items"].is_object()) {
      doc.unreadable = true;
      return doc;
    }
    if (auto v = j.find("version"); v != j.end() && v->is_number_integer() && v->get<std::int64_t>() > kFileVersion)
      doc.newer = true;
    doc.items = std::move(j["items"]);
    return doc;
  }

  template <class F>
  Result<void> change(F&& edit) {
    auto doc = load();
    if (!doc) return fail(std::move(doc.error()));
    if (doc->newer)
      return fail(fmt::format("{} was written by a newer version; left as it is", file_.string()), "newer_version");
    if (doc->unreadable) {
      auto moved = move_aside_unreadable(file_, *clock_);
      if (!moved) return fail(std::move(moved.error()).context("cannot move the unreadable credential file aside"));
      log::warn(kTarget, "credential file {} is not readable; moved to {}", file_.string(), moved->string());
    }
    edit(doc->items);
    nlohmann::json out = {{"version", kFileVersion}, {"items", doc->items}};
    return write_file_atomic(file_, out.dump(2) + "\n");
  }

  std::filesystem::path file_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<CredentialFile> open_credential_file(std::filesystem::path file, std::shared_ptr<Clock> clock) {
  return std::make_unique<FileCredentialStore>(std::move(file), clock ? std::move(clock) : Clock::system());
}

std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path file, std::shared_ptr<Clock> clock) {
  return open_credential_file(std::move(file), std::move(clock));
}

}  // namespace bf::platform
