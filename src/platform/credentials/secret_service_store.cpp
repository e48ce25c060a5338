// Secrets in the Secret Service (GNOME Keyring, KWallet's bridge and the like) through
// libsecret: one item per account, found by its service and account attributes.
#include <cstdlib>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/log.hpp"
#include "platform/credentials/credentials.hpp"

namespace bf::platform {

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::platform::credentials";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.brookfen.BrookFen.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* error) {
  std::string m = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return m;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Result<std::optional<std::string>> get(std::string_view account) override {
    std::string acc(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                "account", acc.c_str(), nullptr);
    if (error) return fail(fmt::format("secret service lookup failed: {}", take_message(error)));
    if (!secret) return std::optional<std::string>{};
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(out)};
  }

  Result<void> set(std::string_view account, std::string_view secret) override {
    std::string acc(account), value(secret);
    std::string label = fmt::format("{} ({})", service_, acc);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "service", service_.c_str(), "account", acc.c_str(),
                                             nullptr);
    if (!ok || error) return fail(fmt::format("secret service store failed: {}", take_message(error)));
    return {};
  }

  Result<void> remove(std::string_view account) override {
    std::string acc(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", acc.c_str(),
                               nullptr);
    if (error) return fail(fmt::format("secret service clear failed: {}", take_message(error)));
    return {};
  }

  std::string_view kind() const override { return "secret_service"; }

 private:
  std::string service_;
};

}  // namespace

Result<std::unique_ptr<CredentialStore>> make_secret_service_store(std::string service) {
  // Without a session bus GLib would try to autolaunch one; a missing bus means no service.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return fail("no session bus", "unavailable");
  GError* error = nullptr;
  // Opening a session makes the service answer (or be activated) before we rely on it.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!svc || error) {
    if (svc) g_object_unref(svc);
    return fail(fmt::format("no secret service: {}", take_message(error)), "unavailable");
  }
  g_object_unref(svc);
  return std::unique_ptr<CredentialStore>(std::make_unique<SecretServiceStore>(std::move(service)));
}

std::unique_ptr<CredentialStore> open_credential_store(std::string service, std::filesystem::path fallback_file,
                                                       std::shared_ptr<Clock> clock) {
  auto ss = make_secret_service_store(std::move(service));
  if (ss) {
    log::info(kTarget, "credential store: secret service");
    return std::move(*ss);
  }
  log::info(kTarget, "credential store: owner-only file {} ({})", fallback_file.string(), ss.error().message());
  return make_file_credential_store(std::move(fallback_file), std::move(clock));
}

}  // namespace bf::platform
