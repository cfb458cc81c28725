#include "secret_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>

#include "foundation/store_fixture.hpp"
#include "store.hpp"

namespace {

using namespace tarnwell_lib;
using namespace std::chrono_literals;
using tarnwell_test::read_file;

void expect_round_trip(SecretStore& secrets, const std::string& key) {
  ASSERT_TRUE(secrets.remove(key).ok());  // removing what is not there is fine
  auto missing = secrets.get(key);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(secrets.set(key, "\"first value\"").ok());
  ASSERT_TRUE(secrets.set(key, "\"second value\"").ok());
  auto stored = secrets.get(key);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->value_or(""), "\"second value\"");

  ASSERT_TRUE(secrets.remove(key).ok());
  EXPECT_FALSE(secrets.get(key).value().has_value());
}

TEST(InMemorySecretStore, KeepsValuesByKey) {
  InMemorySecretStore secrets;
  expect_round_trip(secrets, "corvane_access_token");
  ASSERT_TRUE(secrets.set("a", "1").ok());
  ASSERT_TRUE(secrets.set("b", "2").ok());
  EXPECT_EQ(secrets.get("a").value(), std::optional<std::string>("1"));
  EXPECT_EQ(secrets.get("b").value(), std::optional<std::string>("2"));
}

TEST(SystemSecretStore, WithoutASecretServiceKeepsCredentialsInMemory) {
  tarnwell_test::PrivateHome tmp;
  tarnwell_test::LogCapture logs;
  // A session bus address that leads nowhere, and no display to autolaunch one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.root() / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");

  auto secrets = make_system_secret_store();
  ASSERT_TRUE(secrets->set("corvane_access_token", "\"tok-FALLBACK\"").ok());
  EXPECT_EQ(secrets->get("corvane_access_token").value(), std::optional<std::string>("\"tok-FALLBACK\""));
  expect_round_trip(*secrets, "slack_access_token");

  auto warnings = logs.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tarnwell_lib");
  EXPECT_NE(warnings[0].message.find("in memory for this run only"), std::string::npos);
  EXPECT_FALSE(logs.mentions("tok-FALLBACK"));

  // The Secret Service alone reports the failure instead.
  auto direct = make_secret_service_store();
  EXPECT_FALSE(direct->get("corvane_access_token").ok());
}

// Needs a Secret Service on a private session bus with a throwaway keyring; ctest runs it so
// (tests/foundation/with_private_keyring.sh). By hand:
//   tests/foundation/with_private_keyring.sh build/tests_foundation --gtest_filter='SecretService.*'
// Without that wrapper it is skipped, so that a developer's own keyring is never written.
TEST(SecretService, StoresLooksUpAndClearsCredentials) {
  const char* flag = std::getenv("TARNWELL_PRIVATE_KEYRING");
  if (!flag || std::string(flag) != "1") {
    GTEST_SKIP() << "needs a private keyring: tests/foundation/with_private_keyring.sh <test program>";
  }
  tarnwell_test::LogCapture logs;

  auto service = make_secret_service_store();
  expect_round_trip(*service, "corvane_refresh_token");

  // The item is a real Secret Service item of the app's schema, found by its "key" attribute.
  ASSERT_TRUE(service->set("corvane_access_token", "\"tok-KEYRING\"").ok());
  static const SecretSchema schema = {
      "com.tarnwell-app.app.credential", SECRET_SCHEMA_NONE, {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  gchar* raw = secret_password_lookup_sync(&schema, nullptr, &error, "key", "corvane_access_token", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(raw, "\"tok-KEYRING\"");
  secret_password_free(raw);
  ASSERT_TRUE(service->remove("corvane_access_token").ok());

  // Through the settings store: saved by one run, read back by the next.
  tarnwell_test::PrivateHome tmp;
  const auto dir = tmp.root() / "data";
  auto make_registry = [&] {
    return std::make_unique<store::Registry>(store::Options{.dir = dir,
                                                            .secrets = make_system_secret_store(),
                                                            .timers = std::make_shared<ManualClock>(),
                                                            .autosave_delay = 100ms,
                                                            .now = {}});
  };
  {
    auto registry = make_registry();
    auto s = registry->open("store.json");
    ASSERT_TRUE(s.ok()) << s.error();
    (*s)->set("corvane_access_token", "tok-KEYRING");
    (*s)->set("theme", "dark");
    ASSERT_TRUE((*s)->save().ok());
  }
  EXPECT_EQ(read_file(dir / "store.json").find("tok-KEYRING"), std::string::npos);
  {
    auto registry = make_registry();
    auto s = registry->open("store.json");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->get("corvane_access_token"), Json("tok-KEYRING"));
    (*s)->remove("corvane_access_token");
    ASSERT_TRUE((*s)->save().ok());
  }
  EXPECT_FALSE(service->get("corvane_access_token").value().has_value());
  EXPECT_TRUE(logs.warnings().empty());  // the keyring answered: no fallback
}

// A keyring locked since the credential was stored (a screen lock, the user's choice) is asked to
// open before anything of it is removed. Here no prompt can be shown (no display), so it stays
// locked: the removal is an error and the item is still there, and the store that falls back to
// memory answers it the same way rather than "removed". Runs last: it leaves the keyring locked.
TEST(SecretService, ARemovalFromAKeyringThatStaysLockedIsAnError) {
  const char* flag = std::getenv("TARNWELL_PRIVATE_KEYRING");
  if (!flag || std::string(flag) != "1") {
    GTEST_SKIP() << "needs a private keyring: tests/foundation/with_private_keyring.sh <test program>";
  }
  tarnwell_test::LogCapture logs;
  auto service = make_secret_service_store();
  auto system = make_system_secret_store();
  ASSERT_TRUE(service->set("corvane_access_token", "\"tok-LOCKED\"").ok());
  EXPECT_EQ(system->get("corvane_access_token").value(), std::optional<std::string>("\"tok-LOCKED\""));

  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(secrets, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(secrets, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << error->message;
  GList* to_lock = g_list_append(nullptr, login);
  EXPECT_EQ(secret_service_lock_sync(secrets, to_lock, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_list_free(to_lock);
  g_object_unref(login);

  for (SecretStore* store : {service.get(), system.get()}) {
    auto removed = store->remove("corvane_access_token");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "The keyring that holds it stayed locked");
  }

  // The item is still there, locked: found by its key alone, as lookups find it.
  static const SecretSchema by_key = {
      "com.tarnwell-app.app.credential", SECRET_SCHEMA_DONT_MATCH_NAME, {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GHashTable* attributes = secret_attributes_build(&by_key, "key", "corvane_access_token", nullptr);
  GList* items = secret_service_search_sync(secrets, &by_key, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);
  EXPECT_TRUE(secret_item_get_locked(SECRET_ITEM(items->data)));
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
  EXPECT_FALSE(logs.mentions("tok-LOCKED"));
}

}  // namespace
