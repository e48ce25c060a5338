// The app's Secret Service store against a real Secret Service: gnome-keyring's daemon on a
// private bus (tests/fixtures/keyring.hpp). secret-tool reads the keyring independently.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "fixtures/keyring.hpp"
#include "platform/credentials/credentials.hpp"

namespace fs = std::filesystem;
using bf::test::Keyring;
using Clock = std::chrono::steady_clock;

namespace {

class SecretServiceTest : public bf::test::KeyringTest {
 protected:
  SecretServiceTest() : KeyringTest("") {}

  std::unique_ptr<bf::platform::CredentialStore> open(bf::platform::SecretServiceTimeouts t = fast()) {
    auto s = bf::platform::make_secret_service_store(service, t);
    EXPECT_TRUE(s) << (s ? "" : s.error().full());
    return s ? std::move(*s) : nullptr;
  }
  // What secret-tool finds for `account` under this test's service: the secret, or nullopt.
  std::optional<std::string> tool_lookup(const std::string& account) const {
    auto r = kr->tool({"lookup", "service", service, "account", account});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // secret-tool's listing of every item of this test's service, locked ones too (it writes
  // the attributes to its error stream).
  std::string tool_search() const {
    auto r = kr->tool({"search", "--all", "service", service});
    return r.out + r.err;
  }
  // Short waits, so that a test of a service that does not answer takes seconds; no quiet
  // time after a time-out unless a test asks for one.
  static bf::platform::SecretServiceTimeouts fast(std::chrono::milliseconds quiet) {
    return {std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), quiet};
  }
  static bf::platform::SecretServiceTimeouts fast() { return fast(std::chrono::milliseconds(0)); }
  static int items_in(const std::string& listing) {
    int n = 0;
    for (std::size_t at = 0; (at = listing.find("\nlabel = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST_F(SecretServiceTest, ASavedKeyIsFoundByANewStoreAndAfterTheKeyringRestarts) {
  const std::string key = "sk-proj-0123456789abcdef";
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->kind(), "secret_service");
    EXPECT_EQ(store->get("brookfen_local").value(), std::nullopt);
    ASSERT_TRUE(store->set("brookfen_local", key));
  }
  // The next start of the app: a new store object finds the item by its attributes.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("brookfen_local").value(), key);

  // Another program sees one item, in the login keyring (the default collection, on disk),
  // under the app's schema with the service and account attributes.
  EXPECT_EQ(tool_lookup("brookfen_local"), key);
  const std::string listing = tool_search();
  EXPECT_EQ(items_in(listing), 1) << listing;
  EXPECT_NE(listing.find("label = " + service + " (brookfen_local)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("schema = org.brookfen.BrookFen.Credential"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = brookfen_local"), std::string::npos) << listing;

  // The keyring daemon ends and starts again (a new login): the key was kept on disk.
  kr->stop();
  ASSERT_TRUE(kr->start()) << kr->problem();
  Keyring::forget_client();
  auto after_restart = open();
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(after_restart->get("brookfen_local").value(), key);
}

TEST_F(SecretServiceTest, AKeyStoredByTheEarlierVersionIsFoundReplacedAndRemoved) {
  // The earlier store's own call: libsecret's password API with the app's schema.
  static const SecretSchema earlier = {"org.brookfen.BrookFen.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* e = nullptr;
  const std::string label = service + " (p)";
  ASSERT_TRUE(secret_password_store_sync(&earlier, SECRET_COLLECTION_DEFAULT, label.c_str(), "sk-earlier", nullptr, &e,
                                         "service", service.c_str(), "account", "p", nullptr))
      << (e ? e->message : "");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("p").value(), "sk-earlier");
  ASSERT_TRUE(store->set("p", "sk-later"));
  EXPECT_EQ(items_in(tool_search()), 1) << "the earlier item was replaced, not joined by a second";
  gchar* read = secret_password_lookup_sync(&earlier, nullptr, &e, "service", service.c_str(), "account", "p", nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read, "sk-later");
  secret_password_free(read);
  ASSERT_TRUE(store->remove("p"));
  EXPECT_EQ(items_in(tool_search()), 0);
}

TEST_F(SecretServiceTest, ThreadsUsingOneStoreAtOnceKeepEveryKey) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string account = "provider-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "sk-" + std::to_string(t) + "-" + std::to_string(i);
        if (!store->set(account, key)) ++failures;
        auto got = store->get(account);
        if (!got || *got != key) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(tool_lookup("provider-" + std::to_string(t)), "sk-" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
  EXPECT_EQ(items_in(tool_search()), kThreads);
}

TEST_F(SecretServiceTest, ReplacingAKeyKeepsOneItemAndRemovingItLeavesNone) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("a", "first"));
  ASSERT_TRUE(store->set("b", "other"));
  ASSERT_TRUE(store->set("a", "second"));
  EXPECT_EQ(open()->get("a").value(), "second");
  EXPECT_EQ(tool_lookup("a"), "second");
  EXPECT_EQ(items_in(tool_search()), 2) << tool_search();

  ASSERT_TRUE(store->remove("a"));
  EXPECT_EQ(store->get("a").value(), std::nullopt);
  EXPECT_EQ(open()->get("a").value(), std::nullopt);
  EXPECT_EQ(tool_lookup("a"), std::nullopt);
  EXPECT_EQ(store->get("b").value(), "other") << "removing one account leaves the others";
  // Removing what is not there succeeds.
  ASSERT_TRUE(store->remove("a"));
  ASSERT_TRUE(store->remove("never-stored"));
  EXPECT_EQ(items_in(tool_search()), 1);
}

TEST_F(SecretServiceTest, ServicesAndAccountsAreKeptApart) {
  auto store = open();
  ASSERT_TRUE(store);
  auto other = bf::platform::make_secret_service_store(service + " other", fast());
  ASSERT_TRUE(other);
  ASSERT_TRUE(store->set("p", "mine"));
  ASSERT_TRUE((*other)->set("p", "theirs"));
  ASSERT_TRUE(store->set("p2", "second provider"));
  EXPECT_EQ(store->get("p").value(), "mine");
  EXPECT_EQ((*other)->get("p").value(), "theirs");
  ASSERT_TRUE((*other)->remove("p"));
  EXPECT_EQ(store->get("p").value(), "mine");
  // An item with the same attributes stored by another program (another schema) is not ours.
  auto r = kr->tool({"store", "--label=foreign", "service", service, "account", "foreign"}, "not the app's");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store->get("foreign").value(), std::nullopt);
}

TEST_F(SecretServiceTest, UnusualKeysAndAccountNamesComeBackByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf8", "clé-🔑-密钥-ключ-e\xcc\x81"},  // accents, an emoji, CJK, Cyrillic, a combining mark
      {"spaces", "  leading and trailing  "},
      {"lines", "line one\nline two\r\n\ttabbed"},
      {"quotes", R"(a"b'c\d$e`f%s{}[]<>&;|)"},
      {"long", std::string(64 * 1024, 'k')},
      {"Ünïcödé account / with spaces: ☃", "account names may be anything"},
      {"", "an empty account name"},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& [account, secret] : cases) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(store->set(account, secret));
    EXPECT_EQ(open()->get(account).value(), secret);
    EXPECT_EQ(tool_lookup(account), secret);
  }
  // A key with a NUL byte is kept whole or refused, never cut short while saying it was kept.
  const std::string with_nul("before\0after", 12);
  auto r = store->set("nul", with_nul);
  if (r) EXPECT_EQ(store->get("nul").value(), with_nul);
  else EXPECT_EQ(store->get("nul").value(), std::nullopt);
}

TEST_F(SecretServiceTest, ALockedKeyringIsAnErrorAndKeepsTheKey) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("p", "kept"));
  ASSERT_TRUE(kr->lock());
  // Unlocking asks for a prompt, which fails here as a dismissed one would.
  auto got = store->get("p");
  ASSERT_FALSE(got) << "a locked key read as " << (got && *got ? **got : "no key");
  EXPECT_EQ(got.error().code, "locked") << got.error().full();
  auto set = store->set("p", "replacement");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, "locked") << set.error().full();
  auto removed = store->remove("p");
  ASSERT_FALSE(removed) << "the key is still stored";
  EXPECT_EQ(removed.error().code, "locked") << removed.error().full();
  EXPECT_EQ(items_in(tool_search()), 1);

  ASSERT_TRUE(kr->unlock());
  EXPECT_EQ(store->get("p").value(), "kept");
}

TEST_F(SecretServiceTest, AKeyringWithoutADefaultCollectionRefusesClearly) {
  // A daemon started without a password has no login keyring; making one needs a prompt.
  kr->fresh_keyrings();
  ASSERT_TRUE(kr->start(std::nullopt)) << kr->problem();
  Keyring::forget_client();
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("p").value(), std::nullopt);
  auto r = store->set("p", "sk-nowhere");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("there is no default keyring"), std::string::npos) << r.error().full();
  EXPECT_EQ(store->get("p").value(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing is written beside the keyring";
}

TEST_F(SecretServiceTest, AKeyringThatDoesNotAnswerTimesOut) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("p", "kept"));
  kr->pause();
  for (const char* op : {"get", "set", "remove"}) {
    SCOPED_TRACE(op);
    const auto t = Clock::now();
    bf::Result<void> r;
    if (std::string(op) == "get") {
      auto g = store->get("p");
      if (!g) r = bf::fail(std::move(g.error()));
      else r = bf::fail("answered", "answered");
    } else if (std::string(op) == "set") {
      r = store->set("p", "replacement");
    } else {
      r = store->remove("p");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "timeout") << r.error().full();
    EXPECT_NE(r.error().full().find("did not answer within 1 s"), std::string::npos) << r.error().full();
    EXPECT_LT(seconds_since(t), 4.0);
  }
  kr->resume();
  EXPECT_EQ(store->get("p").value(), "kept") << "nothing was changed by the calls that timed out";
}

TEST_F(SecretServiceTest, AfterATimeOutCallsFailAtOnceForAWhile) {
  auto store = open(fast(std::chrono::milliseconds(3000)));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("p", "kept"));
  kr->pause();
  const auto t = Clock::now();
  auto first = store->get("p");
  const auto timed_out = Clock::now();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "timeout");
  // A read of every provider's key waits once, not once per key.
  for (int i = 0; i < 5; ++i) {
    auto quick = store->get("p");
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error().code, "timeout") << quick.error().full();
    EXPECT_NE(quick.error().full().find("did not answer a moment ago"), std::string::npos) << quick.error().full();
  }
  EXPECT_FALSE(store->set("p", "replacement"));
  EXPECT_LT(seconds_since(t), 2.5);
  kr->resume();
  auto still_quiet = store->get("p");
  ASSERT_FALSE(still_quiet) << "the quiet time lasts its length even when the service is back";
  std::this_thread::sleep_for(std::chrono::milliseconds(3100) - (Clock::now() - timed_out));
  EXPECT_EQ(store->get("p").value(), "kept");
}

TEST_F(SecretServiceTest, AKeyringDaemonThatRestartsIsFoundAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("p", "kept"));
  kr->stop();
  auto gone = store->get("p");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unavailable") << gone.error().full();
  ASSERT_FALSE(store->set("p", "x"));
  ASSERT_TRUE(kr->start()) << kr->problem();
  // The same store, without a restart of the app.
  auto back = store->get("p");
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, "kept");
  ASSERT_TRUE(store->set("p", "new"));
  EXPECT_EQ(tool_lookup("p"), "new");
}

TEST_F(SecretServiceTest, NoSecretIsLogged) {
  const std::string key = "sk-never-logged-5e1f";
  bf::log::ScopedCapture cap;
  {
    auto store = bf::platform::open_credential_store(service, dir / "credentials.json", bf::Clock::system(), fast());
    ASSERT_EQ(store->kind(), "secret_service");
    ASSERT_TRUE(store->set("p", key));
    ASSERT_TRUE(store->get("p"));
    ASSERT_TRUE(kr->lock());
    (void)store->get("p");
    (void)store->set("p", key);
    ASSERT_TRUE(kr->unlock());
    ASSERT_TRUE(store->remove("p"));
  }
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
  EXPECT_FALSE(fs::exists(dir / "credentials.json"));
}

TEST_F(SecretServiceTest, TheAppUsesTheKeyringWhereOneRunsAndTheFileOnlyWhereNoneDoes) {
  const fs::path file = dir / "credentials.json";
  EXPECT_EQ(bf::platform::open_credential_store(service, file, bf::Clock::system(), fast())->kind(), "secret_service");

  // No Secret Service on the bus at all: the owner-only file, and the log says the keys are
  // kept unencrypted there.
  kr->stop();
  Keyring::forget_client();
  {
    bf::log::ScopedCapture cap;
    auto store = bf::platform::open_credential_store(service, file, bf::Clock::system(), fast());
    EXPECT_EQ(store->kind(), "file");
    bool warned = false;
    for (const auto& r : cap.records())
      if (r.level <= bf::log::Level::warn && r.message.find(file.string()) != std::string::npos) warned = true;
    EXPECT_TRUE(warned) << "the fallback to a file in the clear is said as a warning";
  }

  // A Secret Service that is there but does not answer at start is still the store: the keys
  // do not go to the file in the clear for a hiccup, and the start does not wait long.
  ASSERT_TRUE(kr->start()) << kr->problem();
  Keyring::forget_client();
  kr->pause();
  const auto t = Clock::now();
  auto store = bf::platform::open_credential_store(service, file, bf::Clock::system(), fast());
  EXPECT_LT(seconds_since(t), 4.0);
  EXPECT_EQ(store->kind(), "secret_service");
  auto r = store->set("p", "sk-not-in-the-clear");
  EXPECT_FALSE(r);
  kr->resume();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store->set("p", "sk-not-in-the-clear"));
  EXPECT_EQ(tool_lookup("p"), "sk-not-in-the-clear");
}

// Keys saved in a run without a Secret Service (in the owner-only file) and a start with one.
TEST_F(SecretServiceTest, KeysOfTheFileMoveIntoTheKeyringWhereItTakesThem) {
  enum class Before { empty, holds_other_key_of_a, locked, no_default_keyring, not_answering_at_start };
  struct Case {
    const char* name;
    Before keyring;
    std::map<std::string, std::string> keyring_after;  // what secret-tool finds
    std::optional<std::map<std::string, std::string>> file_after;  // nullopt: no file
    std::map<std::string, std::string> reads;  // what the store gives
    bool warned;
  };
  const std::map<std::string, std::string> file_keys = {{"a", "sk-file-a-1111"}, {"b", "sk-file-b-2222"}};
  const std::vector<Case> cases = {
      {"empty keyring", Before::empty, file_keys, std::nullopt, file_keys, false},
      {"keyring holds another key of a", Before::holds_other_key_of_a,
       {{"a", "sk-keyring-a-3333"}, {"b", "sk-file-b-2222"}},
       std::map<std::string, std::string>{{"a", "sk-file-a-1111"}},
       {{"a", "sk-keyring-a-3333"}, {"b", "sk-file-b-2222"}}, true},
      {"locked keyring", Before::locked, {}, file_keys, file_keys, true},
      {"no default keyring", Before::no_default_keyring, {}, file_keys, file_keys, true},
      {"keyring not answering at start", Before::not_answering_at_start, {}, file_keys, file_keys, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kr->restore()) << kr->problem();
    const std::string svc = service + " " + c.name;
    const fs::path file = dir / c.name / "credentials.json";
    {
      auto earlier_run = bf::platform::make_file_credential_store(file);
      for (const auto& [account, key] : file_keys) ASSERT_TRUE(earlier_run->set(account, key));
    }
    const std::string file_before = bf::read_file(file).value();
    if (c.keyring == Before::holds_other_key_of_a) {
      auto own = bf::platform::make_secret_service_store(svc, fast());
      ASSERT_TRUE(own);
      ASSERT_TRUE((*own)->set("a", "sk-keyring-a-3333"));
    }
    if (c.keyring == Before::locked) {
      ASSERT_TRUE(kr->lock());
    }
    if (c.keyring == Before::no_default_keyring) {
      kr->fresh_keyrings();
      ASSERT_TRUE(kr->start(std::nullopt)) << kr->problem();
      Keyring::forget_client();
    }
    if (c.keyring == Before::not_answering_at_start) kr->pause();

    bf::log::ScopedCapture cap;
    auto store = bf::platform::open_credential_store(svc, file, bf::Clock::system(), fast());
    ASSERT_EQ(store->kind(), "secret_service");
    kr->resume();
    for (const auto& [account, key] : c.reads) EXPECT_EQ(store->get(account).value(), key) << account;

    for (const auto& [account, key] : file_keys) {
      auto r = kr->tool({"lookup", "service", svc, "account", account});
      auto want = c.keyring_after.find(account);
      if (want == c.keyring_after.end()) EXPECT_NE(r.status, 0) << account << " is not in the keyring";
      else EXPECT_EQ(r.out, want->second) << account;
    }
    if (!c.file_after) {
      EXPECT_FALSE(fs::exists(file));
    } else if (*c.file_after == file_keys) {
      EXPECT_EQ(bf::read_file(file).value_or(""), file_before) << "the file is left as it is";
    } else {
      auto left = bf::platform::make_file_credential_store(file);
      for (const auto& [account, key] : file_keys) {
        auto want = c.file_after->find(account);
        EXPECT_EQ(left->get(account).value(),
                  want == c.file_after->end() ? std::nullopt : std::optional<std::string>(want->second))
            << account;
      }
    }
    if (fs::exists(file)) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }

    bool warned = false;
    for (const auto& rec : cap.records()) {
      if (rec.level == bf::log::Level::warn) warned = true;
      for (const auto& [account, key] : file_keys) EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
      EXPECT_EQ(rec.message.find("sk-keyring"), std::string::npos) << rec.message;
    }
    EXPECT_EQ(warned, c.warned);
    for (const auto& [account, key] : c.keyring_after) {
      if (key == file_keys.at(account)) {
        EXPECT_TRUE(cap.contains("moved the API key of '" + account + "'")) << account;
      }
    }

    if (c.keyring == Before::locked || c.keyring == Before::no_default_keyring) {
      // Each write of the settings stores every key again: one the file holds stays there,
      // while a new key is refused rather than put in the clear.
      EXPECT_TRUE(store->set("a", file_keys.at("a")));
      EXPECT_FALSE(store->set("a", "sk-new-key"));
      EXPECT_EQ(bf::read_file(file).value_or(""), file_before);
      EXPECT_EQ(store->get("a").value(), file_keys.at("a"));
      // A key cleared now is gone from the file too, or the next start would bring it back.
      ASSERT_TRUE(store->remove("b"));
      EXPECT_EQ(store->get("b").value(), std::nullopt);
      EXPECT_EQ(bf::platform::make_file_credential_store(file)->get("b").value(), std::nullopt);
      EXPECT_EQ(bf::platform::make_file_credential_store(file)->get("a").value(), file_keys.at("a"));
    }
  }
}
