// The road a person takes to an API key, over a real Secret Service (gnome-keyring on a
// private bus): the settings store the app builds on the Secret Service store, and the
// "Save key" command of the settings page through the command dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "commands/core_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/keyring.hpp"
#include "platform/credentials/credentials.hpp"
#include "settings/store.hpp"

namespace fs = std::filesystem;
using bf::settings::AppSettings;
using bf::settings::SettingsStore;
using bf::test::Keyring;

namespace {

constexpr const char* kProvider = "brookfen_local";

class KeyringSettingsTest : public bf::test::KeyringTest {
 protected:
  KeyringSettingsTest() : KeyringTest("settings ") {}

  // The app's own choice of store (src/app/run.cpp), with short waits.
  std::shared_ptr<bf::platform::CredentialStore> credentials() {
    bf::platform::SecretServiceTimeouts t{std::chrono::milliseconds(1000), std::chrono::milliseconds(5000),
                                          std::chrono::milliseconds(0)};
    std::shared_ptr<bf::platform::CredentialStore> c =
        bf::platform::open_credential_store(service, dir / bf::settings::kCredentialFileName, bf::Clock::system(), t);
    EXPECT_EQ(c->kind(), "secret_service");
    return c;
  }
  // A new start of the app: a new settings store on a new credential store.
  SettingsStore restarted() { return SettingsStore(dir, credentials()); }

  std::optional<std::string> in_keyring(const std::string& account = kProvider) const {
    auto r = kr->tool({"lookup", "service", service, "account", account});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  int items() const {
    auto r = kr->tool({"search", "--all", "service", service});
    const std::string listing = r.out + r.err;
    int n = 0;
    for (std::size_t at = 0; (at = listing.find("\nlabel = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string settings_file() const { return bf::read_file(dir / bf::settings::kStoreFileName).value_or(""); }
  std::string key_of(const AppSettings& s) const { return s.post_process_api_keys.at(kProvider); }

};

}  // namespace

TEST_F(KeyringSettingsTest, AKeySavedInTheSettingsLivesInTheKeyringAcrossRestarts) {
  const std::string key = "sk-live-0123456789-ключ-🔑";
  {
    SettingsStore st(dir, credentials());
    ASSERT_TRUE(st.update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = key; }));
  }
  EXPECT_EQ(in_keyring(), key);
  EXPECT_EQ(settings_file().find("sk-live"), std::string::npos) << "the key never reaches the settings file";
  EXPECT_FALSE(fs::exists(dir / bf::settings::kCredentialFileName)) << "nor the file store";
  EXPECT_EQ(key_of(restarted().settings_from_store()), key);

  // Replaced: one item, the new key.
  ASSERT_TRUE(restarted().update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = "sk-second"; }));
  EXPECT_EQ(in_keyring(), "sk-second");
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(key_of(restarted().settings_from_store()), "sk-second");

  // An unrelated change keeps it.
  ASSERT_TRUE(restarted().update_settings([](AppSettings& s) { s.typing_wpm = 77; }));
  EXPECT_EQ(in_keyring(), "sk-second");

  // Cleared: the item is gone.
  ASSERT_TRUE(restarted().update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = ""; }));
  EXPECT_EQ(in_keyring(), std::nullopt);
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(key_of(restarted().settings_from_store()), "");
}

TEST_F(KeyringSettingsTest, ALockedKeyringLosesNoKeyAndSaysWhyANewOneIsNotSaved) {
  ASSERT_TRUE(restarted().update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = "sk-old"; }));
  ASSERT_TRUE(kr->lock());
  auto st = restarted();
  {
    bf::log::ScopedCapture cap;
    auto s = st.settings_from_store();
    EXPECT_EQ(key_of(s), "") << "a locked key cannot be read";
    EXPECT_TRUE(cap.contains("Failed to read the API key of provider 'brookfen_local'"));
    EXPECT_TRUE(cap.contains("locked"));
  }
  // Other settings still change, and the key stays.
  ASSERT_TRUE(st.update_settings([](AppSettings& s) { s.typing_wpm = 90; }));
  // A new key cannot be saved: the error says so and why, and nothing goes in the clear.
  auto r = st.update_settings([](AppSettings& s) { s.post_process_api_keys[kProvider] = "sk-new"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "credential_store");
  EXPECT_NE(r.error().full().find("locked"), std::string::npos) << r.error().full();
  EXPECT_EQ(settings_file().find("sk-new"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / bf::settings::kCredentialFileName));
  EXPECT_EQ(items(), 1);

  ASSERT_TRUE(kr->unlock());
  EXPECT_EQ(key_of(st.settings_from_store()), "sk-old");
  EXPECT_EQ(st.settings_from_store().typing_wpm, 90u);
}

TEST_F(KeyringSettingsTest, AKeyThatCouldNotBeReadIsNotRemovedByTheNextWrite) {
  ASSERT_TRUE(restarted().update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = "sk-kept"; }));
  auto st = restarted();
  // The keyring does not answer the read of the keys (each lookup times out), and is back by
  // the time the change is written: the empty entry it read is no removal.
  kr->pause();
  auto r = st.update_settings([&](AppSettings& s) {
    kr->resume();
    s.typing_wpm = 91;
  });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(in_keyring(), "sk-kept");
  EXPECT_EQ(key_of(st.settings_from_store()), "sk-kept");
  EXPECT_EQ(st.settings_from_store().typing_wpm, 91u);
}

namespace {

struct KeyringCommands : bf::commands::testing::CoreFixture {
  std::unique_ptr<bf::commands::Dispatcher> d;
  explicit KeyringCommands(std::shared_ptr<SettingsStore> settings) {
    store = std::move(settings);
    parts.settings = store;
    d = std::make_unique<bf::commands::Dispatcher>(parts, bf::commands::all_arms());
  }
  bf::commands::Answer call(std::string name, bf::commands::ojson args = bf::commands::ojson::object()) {
    return d->call(std::move(name), std::move(args));
  }
};

}  // namespace

TEST_F(KeyringSettingsTest, TheSaveKeyCommandStoresInTheKeyringAndReportsALockedOne) {
  auto settings = std::make_shared<SettingsStore>(dir, credentials());
  KeyringCommands app(settings);
  auto saved = app.call("change_post_process_api_key_setting", {{"providerId", kProvider}, {"apiKey", "sk-from-the-page"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(in_keyring(), "sk-from-the-page");
  EXPECT_EQ(settings_file().find("sk-from-the-page"), std::string::npos);
  // The page sees that a key is saved, never the key.
  auto shown = app.call("get_app_settings");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["post_process_api_keys"][kProvider], "********");
  EXPECT_EQ(shown->dump().find("sk-from-the-page"), std::string::npos);
  // The next start reads it.
  EXPECT_EQ(key_of(restarted().settings_from_store()), "sk-from-the-page");

  ASSERT_TRUE(kr->lock());
  auto refused = app.call("change_post_process_api_key_setting", {{"providerId", kProvider}, {"apiKey", "sk-replacement"}});
  ASSERT_FALSE(refused) << "a key that was not saved is not reported as saved";
  EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("sk-replacement"), std::string::npos) << "the answer does not repeat the key";
  ASSERT_TRUE(kr->unlock());
  EXPECT_EQ(in_keyring(), "sk-from-the-page");

  // Saving an empty key removes it.
  ASSERT_TRUE(app.call("change_post_process_api_key_setting", {{"providerId", kProvider}, {"apiKey", ""}}));
  EXPECT_EQ(in_keyring(), std::nullopt);
  auto after = app.call("get_app_settings");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["post_process_api_keys"][kProvider], "");
}

TEST_F(KeyringSettingsTest, AKeySavedInAStartWithoutAKeyringIsReadInTheNextStartWithOne) {
  const std::string key = "sk-saved-without-keyring-42";
  const fs::path file = dir / bf::settings::kCredentialFileName;
  // The first start: no Secret Service on the session bus, so the key goes to the file.
  kr->stop();
  Keyring::forget_client();
  {
    SettingsStore st(dir, bf::platform::open_credential_store(service, file));
    ASSERT_TRUE(st.update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = key; }));
  }
  ASSERT_TRUE(fs::exists(file));
  // The next start, in a session whose keyring runs.
  ASSERT_TRUE(kr->start()) << kr->problem();
  Keyring::forget_client();
  auto settings = std::make_shared<SettingsStore>(dir, credentials());
  EXPECT_EQ(key_of(settings->settings_from_store()), key);
  EXPECT_EQ(in_keyring(), key);
  EXPECT_FALSE(fs::exists(file)) << "the key left the file in the clear";
  // The settings page shows a key is saved.
  KeyringCommands app(settings);
  auto shown = app.call("get_app_settings");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["post_process_api_keys"][kProvider], "********");
  EXPECT_EQ(key_of(restarted().settings_from_store()), key);
}

TEST_F(KeyringSettingsTest, AKeyringLockedAtTheNextStartStillGivesTheKeySavedWithoutOne) {
  const std::string key = "sk-saved-without-keyring-43";
  const fs::path file = dir / bf::settings::kCredentialFileName;
  kr->stop();
  Keyring::forget_client();
  {
    SettingsStore st(dir, bf::platform::open_credential_store(service, file));
    ASSERT_TRUE(st.update_settings([&](AppSettings& s) { s.post_process_api_keys[kProvider] = key; }));
  }
  const std::string file_before = bf::read_file(file).value();
  ASSERT_TRUE(kr->start()) << kr->problem();
  Keyring::forget_client();
  ASSERT_TRUE(kr->lock());
  bf::log::ScopedCapture cap;
  auto st = restarted();
  {
    EXPECT_EQ(key_of(st.settings_from_store()), key);
    // Other settings change, and the key stays where it is.
    auto r = st.update_settings([](AppSettings& s) { s.typing_wpm = 92; });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(key_of(*r), key);
    EXPECT_EQ(bf::read_file(file).value_or(""), file_before);
    EXPECT_TRUE(cap.contains("could not move into the Secret Service"));
    for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
  }
  // Once the keyring is open, the next write of the settings moves the key.
  ASSERT_TRUE(kr->unlock());
  ASSERT_TRUE(st.update_settings([](AppSettings& s) { s.typing_wpm = 93; }));
  EXPECT_EQ(in_keyring(), key);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(key_of(restarted().settings_from_store()), key);
}
