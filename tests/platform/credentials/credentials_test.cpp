#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.hpp"
#include "platform/credentials/credentials.hpp"

namespace fs = std::filesystem;
using bf::platform::make_file_credential_store;

namespace {

class CredentialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-cred-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    clock = std::make_shared<bf::ManualClock>();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / "keys.json"; }
  fs::path dir;
  std::shared_ptr<bf::ManualClock> clock;
};

}  // namespace

TEST_F(CredentialFileTest, SetGetRemoveInAnOwnerOnlyFile) {
  auto store = make_file_credential_store(file(), clock);
  EXPECT_EQ(store->kind(), "file");
  EXPECT_EQ(store->get("a").value(), std::nullopt);
  ASSERT_TRUE(store->remove("a"));
  EXPECT_FALSE(fs::exists(file())) << "removing nothing writes nothing";
  ASSERT_TRUE(store->set("a", "one"));
  ASSERT_TRUE(store->set("b", "two"));
  ASSERT_TRUE(store->set("a", "three"));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A second store on the same file sees the items.
  auto other = make_file_credential_store(file(), clock);
  EXPECT_EQ(other->get("a").value(), "three");
  EXPECT_EQ(other->get("b").value(), "two");
  ASSERT_TRUE(other->remove("a"));
  EXPECT_EQ(store->get("a").value(), std::nullopt);
  EXPECT_EQ(store->get("b").value(), "two");
}

TEST_F(CredentialFileTest, UnreadableFileIsMovedAsideOnWrite) {
  // Nesting 100,000 levels deep is valid JSON that would overflow the stack when written back.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& damaged : {std::string("not json"), R"({"version": 1, "items": {"b": )" + deep + "}}"}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(bf::write_file_atomic(file(), damaged));
    auto store = make_file_credential_store(file(), clock);
    EXPECT_EQ(store->get("a").value(), std::nullopt);
    ASSERT_TRUE(store->set("a", "x"));
    EXPECT_EQ(bf::read_file(bf::unreadable_name(file(), *clock)).value(), damaged);
    EXPECT_EQ(store->get("a").value(), "x");
  }
}

TEST_F(CredentialFileTest, FileOfANewerVersionIsOnlyRead) {
  fs::create_directories(dir);
  const std::string newer = R"({"version": 2, "items": {"a": "kept"}})";
  ASSERT_TRUE(bf::write_file_atomic(file(), newer));
  auto store = make_file_credential_store(file(), clock);
  EXPECT_EQ(store->get("a").value(), "kept");
  auto r = store->set("a", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "newer_version");
  EXPECT_EQ(bf::read_file(file()).value(), newer);
}

TEST(CredentialStoreChoice, NoSessionBusMeansTheFile) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto ss = bf::platform::make_secret_service_store("test");
  EXPECT_FALSE(ss);
  auto store = bf::platform::open_credential_store("test", fs::temp_directory_path() / "bf-unused-keys.json");
  EXPECT_EQ(store->kind(), "file");
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}
