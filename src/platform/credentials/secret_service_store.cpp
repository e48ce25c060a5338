// Secrets in the Secret Service (GNOME Keyring, KWallet's bridge and the like) through
// libsecret: one item per account, found by its service and account attributes.
//
// Every call runs under a deadline (a GCancellable cancelled from a watcher thread): GDBus
// would otherwise wait 25 s per message, and a lookup sends two. Unlocking is its own step
// with the longer prompt deadline, so that a person typing the keyring's password is not cut
// off by the short one; a prompt that is dismissed (or cannot be shown) leaves the item
// locked, which is an error of its own, never "no key".
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/log.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/credentials/file_store.hpp"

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

// A GCancellable that is cancelled once `limit` has passed, unless the step ends first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, limit_, [this] { return done_; })) return;
      expired_ = true;
      g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const {
    std::lock_guard l(mu_);
    return expired_;
  }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, expired_ = false;
  std::thread watcher_;
};

std::string seconds(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{:.1f} s", d.count() / 1000.0);
}

// The service went away or was replaced: the cached connection names a daemon that is gone,
// or a session that daemon does not know.
bool service_gone(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    return true;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    bool gone = name && std::string_view(name) == "org.freedesktop.Secret.Error.NoSession";
    g_free(name);
    return gone;
  }
  return false;
}

// An error of a step: `what` failed, with the code the header lists. Frees `e`.
Error step_error(std::string_view what, GError* e, const Deadline& d) {
  Error out("");
  if (d.expired() || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    out = Error(fmt::format("secret service {} failed: the Secret Service did not answer within {}", what,
                            seconds(d.limit())),
                "timeout");
  } else {
    std::string m = e && e->message ? e->message : "unknown error";
    std::string code = "secret_service";
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) code = "locked";
    else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      code = "unavailable", m = "no Secret Service runs on the session bus (" + m + ")";
    else if (e && e->domain == G_IO_ERROR && e->code != G_IO_ERROR_CANCELLED)
      code = "unavailable", m = "the session bus cannot be reached (" + m + ")";
    out = Error(fmt::format("secret service {} failed: {}", what, m), std::move(code));
  }
  if (e) g_error_free(e);
  return out;
}

Error locked_error(std::string_view what) {
  return Error(fmt::format("secret service {} failed: the keyring is locked and was not unlocked", what), "locked");
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref>;

// A GList of SecretItem*, with the references it holds.
struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, SecretServiceTimeouts t, bool start_quiet)
      : service_(std::move(service)), t_(t) {
    if (start_quiet) note_timeout();
  }

  Result<std::optional<std::string>> get(std::string_view account) override {
    return run<std::optional<std::string>>("lookup", [&](Attempt& a) { return lookup(a, account); });
  }

  Result<void> set(std::string_view account, std::string_view secret) override {
    return run<void>("store", [&](Attempt& a) { return store(a, account, secret); });
  }

  Result<void> remove(std::string_view account) override {
    return run<void>("clear", [&](Attempt& a) { return clear(a, account); });
  }

  std::string_view kind() const override { return "secret_service"; }

 private:
  using Clock = std::chrono::steady_clock;

  // One try of an operation: the service it reached, and whether that one was gone.
  struct Attempt {
    SecretService* svc = nullptr;
    bool gone = false;
  };

  // Runs `op` on the service; once more on a fresh connection when the service it reached
  // was gone (a daemon that restarted answers on a new name, with new sessions).
  template <class T, class Op>
  Result<T> run(std::string_view what, Op&& op) {
    if (auto quiet = quiet_error(what)) return fail(std::move(*quiet));
    Result<T> r = fail("not run");
    for (int attempt = 0; attempt < 2; ++attempt) {
      Attempt a;
      auto svc = connect(what, a);
      if (!svc) {
        r = fail(std::move(svc.error()));
      } else {
        a.svc = svc->get();
        r = op(a);
      }
      if (r || !a.gone || attempt == 1) break;
      log::info(kTarget, "the Secret Service went away or restarted; connecting to it again");
      secret_service_disconnect();
    }
    if (!r && r.error().code == "timeout") note_timeout();
    else quiet_until_.store(0);
    return r;
  }

  Result<ServicePtr> connect(std::string_view what, Attempt& a) {
    Deadline d(t_.call);
    GError* e = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, d.cancellable(), &e);
    if (!svc || e) {
      if (svc) g_object_unref(svc);
      return fail(failed(a, what, e, d));
    }
    return ServicePtr(svc);
  }

  // The failure of a step, noting whether the service was gone.
  static Error failed(Attempt& a, std::string_view what, GError* e, const Deadline& d) {
    if (service_gone(e)) a.gone = true;
    return step_error(what, e, d);
  }

  GHashTable* attributes(std::string_view account) const {
    GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(a, g_strdup("service"), g_strdup(service_.c_str()));
    g_hash_table_insert(a, g_strdup("account"), g_strndup(account.data(), account.size()));
    return a;
  }

  // Every item of `account`, locked ones too; with their secrets where `load` and unlocked.
  Result<void> search(Attempt& a, std::string_view what, std::string_view account, bool load, Items& out) {
    GHashTable* attrs = attributes(account);
    Deadline d(t_.call);
    GError* e = nullptr;
    int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
    out.list =
        secret_service_search_sync(a.svc, schema(), attrs, static_cast<SecretSearchFlags>(flags), d.cancellable(), &e);
    g_hash_table_unref(attrs);
    if (e) return fail(failed(a, what, e, d));
    return {};
  }

  // Unlocks `objects` (items or collections) through the service's prompt; true when none
  // of them stays locked.
  Result<bool> unlock(Attempt& a, std::string_view what, GList* objects) {
    Deadline d(t_.prompt);
    GError* e = nullptr;
    const gint n = secret_service_unlock_sync(a.svc, objects, d.cancellable(), nullptr, &e);
    if (e) {
      // A prompt left unanswered until the deadline was dismissed by the cancel: still locked.
      if (d.expired()) {
        g_error_free(e);
        return false;
      }
      return fail(failed(a, what, e, d));
    }
    return n >= static_cast<gint>(g_list_length(objects));
  }

  static bool is_locked(gpointer item) { return secret_item_get_locked(SECRET_ITEM(item)); }

  Result<std::optional<std::string>> lookup(Attempt& a, std::string_view account) {
    Items items;
    if (auto r = search(a, "lookup", account, true, items); !r) return fail(std::move(r.error()));
    if (!items.list) return std::optional<std::string>{};
    gpointer found = nullptr;
    for (GList* l = items.list; l && !found; l = l->next)
      if (!is_locked(l->data)) found = l->data;
    if (!found) {
      auto open = unlock(a, "lookup", items.list);
      if (!open) return fail(std::move(open.error()));
      if (!*open) return fail(locked_error("lookup"));
      found = items.list->data;
    }
    SecretItem* item = SECRET_ITEM(found);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      Deadline d(t_.call);
      GError* e = nullptr;
      if (!secret_item_load_secret_sync(item, d.cancellable(), &e) || e) return fail(failed(a, "lookup", e, d));
      value = secret_item_get_secret(item);
    }
    if (!value) return fail(locked_error("lookup"));
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(out)};
  }

  Result<void> store(Attempt& a, std::string_view account, std::string_view secret) {
    // The default collection, unlocked first; where there is none the store makes it, which
    // prompts for the new keyring's password.
    bool prompts = false;
    {
      Deadline d(t_.call);
      GError* e = nullptr;
      CollectionPtr c(secret_collection_for_alias_sync(a.svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                       d.cancellable(), &e));
      if (e) return fail(failed(a, "store", e, d));
      if (!c) {
        prompts = true;
      } else if (secret_collection_get_locked(c.get())) {
        GList one = {c.get(), nullptr, nullptr};
        auto open = unlock(a, "store", &one);
        if (!open) return fail(std::move(open.error()));
        if (!*open) return fail(locked_error("store"));
      }
    }
    GHashTable* attrs = attributes(account);
    const std::string label = fmt::format("{} ({})", service_, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Deadline d(prompts ? t_.prompt : t_.call);
    GError* e = nullptr;
    gboolean ok = secret_service_store_sync(a.svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            d.cancellable(), &e);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok || e) {
      const bool made_none = prompts && !d.expired() && !service_gone(e) &&
                             !g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
      if (!made_none && e) return fail(failed(a, "store", e, d));
      std::string m = e && e->message ? e->message : "no answer";
      if (e) g_error_free(e);
      if (!made_none) return fail(fmt::format("secret service store failed: {}", m), "secret_service");
      return fail(fmt::format("secret service store failed: there is no default keyring, and making one was "
                              "refused or failed ({})",
                              m),
                  "secret_service");
    }
    return {};
  }

  Result<void> clear(Attempt& a, std::string_view account) {
    Items items;
    if (auto r = search(a, "clear", account, false, items); !r) return fail(std::move(r.error()));
    if (!items.list) return {};
    GList* locked = nullptr;
    for (GList* l = items.list; l; l = l->next)
      if (is_locked(l->data)) locked = g_list_append(locked, l->data);
    if (locked) {
      auto open = unlock(a, "clear", locked);
      g_list_free(locked);
      if (!open) return fail(std::move(open.error()));
      if (!*open) return fail(locked_error("clear"));
    }
    for (GList* l = items.list; l; l = l->next) {
      Deadline d(t_.call);
      GError* e = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), d.cancellable(), &e) || e) {
        if (!e) return fail(locked_error("clear"));
        return fail(failed(a, "clear", e, d));
      }
    }
    return {};
  }

  std::optional<Error> quiet_error(std::string_view what) const {
    const auto until = quiet_until_.load();
    const auto now = Clock::now().time_since_epoch().count();
    if (until == 0 || now >= until) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::seconds>(Clock::duration(until - now));
    return Error(fmt::format("secret service {} failed: the Secret Service did not answer a moment ago; it is "
                             "asked again in {} s",
                             what, left.count()),
                 "timeout");
  }

  void note_timeout() {
    if (t_.quiet_after_timeout.count() <= 0) return;
    quiet_until_.store((Clock::now() + t_.quiet_after_timeout).time_since_epoch().count());
  }

  std::string service_;
  SecretServiceTimeouts t_;
  std::atomic<Clock::rep> quiet_until_{0};  // steady-clock ticks; 0: not quiet
};

// The service on the bus, opened with a session: nothing when it is there and answers;
// otherwise why not, with the codes of the header ("unavailable": no service at all).
std::optional<Error> probe(const SecretServiceTimeouts& t) {
  // Without a session bus GLib would try to autolaunch one; a missing bus means no service.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return Error("no session bus", "unavailable");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Deadline d(t.call);
    GError* e = nullptr;
    // Opening a session makes the service answer (or be activated) before we rely on it.
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, d.cancellable(), &e);
    if (svc && !e) {
      g_object_unref(svc);
      return std::nullopt;
    }
    if (svc) g_object_unref(svc);
    const bool gone = service_gone(e);
    Error err = step_error("connection", e, d);
    if (gone && attempt == 0) {
      secret_service_disconnect();  // a cached connection to a daemon that has gone
      continue;
    }
    return err;
  }
  return Error("no Secret Service", "unavailable");
}

// Whether the keyring gives back the key it was given.
Result<void> reads_back(CredentialStore& keyring, std::string_view account, std::string_view secret) {
  auto back = keyring.get(account);
  if (!back) return fail(std::move(back.error()));
  if (!*back || **back != secret) return fail("the key it stored did not read back the same", "secret_service");
  return {};
}

// Removes from the file a key the keyring holds; false, with a warning, when it stays there.
bool drop_from_file(CredentialFile& file, std::string_view account, bool keyring_had_it) {
  if (auto r = file.remove(account); !r) {
    log::warn(kTarget, "the API key of '{}' is in the Secret Service but could not be removed from the "
                       "credential file: {}",
              account, r.error().full());
    return false;
  }
  if (keyring_had_it)
    log::info(kTarget, "credential store: the API key of '{}' was already in the Secret Service; removed it from the "
                       "credential file",
              account);
  else
    log::info(kTarget, "credential store: moved the API key of '{}' from the credential file into the Secret Service",
              account);
  return true;
}

// The Secret Service while the credential file still holds keys it did not take (it was
// locked or failed when they were to move, or it holds another key of that account): a key
// the service does not give is read from the file, so no key the person saved goes missing.
class KeyringWithFile final : public CredentialStore {
 public:
  KeyringWithFile(std::unique_ptr<CredentialStore> keyring, std::unique_ptr<CredentialFile> file,
                  std::set<std::string> keyring_wins)
      : keyring_(std::move(keyring)), file_(std::move(file)), keyring_wins_(std::move(keyring_wins)) {}

  Result<std::optional<std::string>> get(std::string_view account) override {
    auto r = keyring_->get(account);
    if ((r && *r) || keyring_wins_.contains(std::string(account))) return r;
    auto in_file = file_->get(account);
    if (in_file && *in_file) return in_file;
    return r;
  }

  Result<void> set(std::string_view account, std::string_view secret) override {
    auto in_file = file_->get(account);
    const bool held = in_file && *in_file;
    auto r = keyring_->set(account, secret);
    if (!r) {
      // The settings store every key at each write; one the file already holds stays where
      // it was, and none goes there anew.
      if (held && **in_file == secret) return {};
      return r;
    }
    // The file's key is superseded (or now in the keyring), unless it is one the person never
    // saw because the keyring's own won.
    if (held && (!keyring_wins_.contains(std::string(account)) || **in_file == secret) &&
        reads_back(*keyring_, account, secret) && drop_from_file(*file_, account, false))
      (void)remove_file_if_empty(*file_);
    return {};
  }

  Result<void> remove(std::string_view account) override {
    if (auto r = keyring_->remove(account); !r) return r;
    // Left in the file, the key would come back at the next read or start.
    auto r = file_->remove(account);
    if (r) (void)remove_file_if_empty(*file_);
    return r;
  }

  std::string_view kind() const override { return keyring_->kind(); }

  static Result<void> remove_file_if_empty(CredentialFile& file);

 private:
  std::unique_ptr<CredentialStore> keyring_;
  std::unique_ptr<CredentialFile> file_;
  std::set<std::string> keyring_wins_;  // accounts the keyring held another key of at start
};

Result<void> KeyringWithFile::remove_file_if_empty(CredentialFile& file) {
  auto removed = file.remove_if_empty();
  if (!removed) {
    log::warn(kTarget, "the emptied credential file could not be removed: {}", removed.error().full());
    return fail(std::move(removed.error()));
  }
  if (*removed) log::info(kTarget, "credential store: removed the emptied credential file");
  return {};
}

// Moves the keys of the credential file (written in a run without a Secret Service) into
// the keyring: each only where the keyring holds none of that account, and out of the file
// only once the keyring gives it back. The first refusal stops the move, so that a locked
// keyring asks once, not once per key. Gives the store to use: the keyring alone when the
// file is gone, else the keyring with the file's keys still readable.
std::unique_ptr<CredentialStore> take_keys_from_file(std::unique_ptr<CredentialStore> keyring,
                                                     const std::filesystem::path& path, std::shared_ptr<Clock> clock) {
  auto file = open_credential_file(path, std::move(clock));
  auto accounts = file->accounts();
  if (!accounts) {
    log::warn(kTarget, "the credential file {} cannot be read ({}); its keys stay there", path.string(),
              accounts.error().full());
    return std::make_unique<KeyringWithFile>(std::move(keyring), std::move(file), std::set<std::string>{});
  }
  if (accounts->empty()) {
    (void)KeyringWithFile::remove_file_if_empty(*file);
    return keyring;
  }
  std::set<std::string> keyring_wins;
  std::size_t moved = 0;
  for (const auto& account : *accounts) {
    auto secret = file->get(account);
    if (!secret || !*secret) continue;
    auto held = keyring->get(account);
    Result<void> r;
    if (!held) {
      r = fail(std::move(held.error()));
    } else if (*held) {
      if (**held != **secret) {
        keyring_wins.insert(account);
        log::warn(kTarget, "the Secret Service already holds an API key of '{}', which is kept; the other key of it "
                           "stays in the credential file {}",
                  account, path.string());
        continue;
      }
    } else if (r = keyring->set(account, **secret); r) {
      r = reads_back(*keyring, account, **secret);
    }
    if (!r) {
      log::warn(kTarget, "the API keys of the credential file {} could not move into the Secret Service ({}); the "
                         "file is left as it is and its keys are read from it",
                path.string(), r.error().full());
      break;
    }
    if (drop_from_file(*file, account, held->has_value())) ++moved;
  }
  if (moved > 0) (void)KeyringWithFile::remove_file_if_empty(*file);
  auto left = file->accounts();
  if (left && left->empty()) return keyring;
  return std::make_unique<KeyringWithFile>(std::move(keyring), std::move(file), std::move(keyring_wins));
}

}  // namespace

Result<std::unique_ptr<CredentialStore>> make_secret_service_store(std::string service,
                                                                   SecretServiceTimeouts timeouts) {
  if (auto why = probe(timeouts)) return fail(std::move(*why));
  return std::unique_ptr<CredentialStore>(std::make_unique<SecretServiceStore>(std::move(service), timeouts, false));
}

std::unique_ptr<CredentialStore> open_credential_store(std::string service, std::filesystem::path fallback_file,
                                                       std::shared_ptr<Clock> clock, SecretServiceTimeouts timeouts) {
  auto why = probe(timeouts);
  if (!why) {
    log::info(kTarget, "credential store: secret service");
    return take_keys_from_file(std::make_unique<SecretServiceStore>(std::move(service), timeouts, false),
                               fallback_file, std::move(clock));
  }
  if (why->code == "unavailable") {
    log::warn(kTarget,
              "credential store: no Secret Service ({}); API keys are kept unencrypted in the owner-only file {}",
              why->full(), fallback_file.string());
    return make_file_credential_store(std::move(fallback_file), std::move(clock));
  }
  // A service that is there but failed: keys stay with it, and its calls say why they fail.
  log::warn(kTarget, "credential store: secret service, which did not open ({}); API keys cannot be kept in it, or "
                     "read from it, until it answers",
            why->full());
  return take_keys_from_file(std::make_unique<SecretServiceStore>(std::move(service), timeouts, why->code == "timeout"),
                             fallback_file, std::move(clock));
}

}  // namespace bf::platform
