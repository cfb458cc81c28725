#include "store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "foundation/store_fixture.hpp"

namespace {

using namespace tarnwell_lib;
using namespace std::chrono_literals;
using tarnwell_test::list_dir;
using tarnwell_test::read_file;
using tarnwell_test::write_file;
namespace fs = std::filesystem;

const auto kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 14h + 5min + 9s;

// A SecretStore that refuses everything, like a locked keyring.
class RefusingSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string&) override { return err("The keyring is locked"); }
  Result<void> set(const std::string&, const std::string&) override { return err("The keyring is locked"); }
  Result<void> remove(const std::string&) override { return err("The keyring is locked"); }
};

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<store::Registry> make_registry(std::shared_ptr<SecretStore> secrets = nullptr) {
    auto c = clock;
    return std::make_unique<store::Registry>(store::Options{
        .dir = dir(),
        .secrets = secrets ? secrets : this->secrets,
        .timers = clock,
        .autosave_delay = 100ms,
        .now = [c] { return c->now(); },
    });
  }
  std::shared_ptr<store::Store> open(store::Registry& registry, const std::string& name = "store.json") {
    auto r = registry.open(name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : nullptr;
  }
  fs::path dir() const { return tmp.root() / "data"; }
  fs::path file() const { return dir() / "store.json"; }
  Json file_json() const { return Json::parse(read_file(file())); }

  tarnwell_test::PrivateHome tmp;
  tarnwell_test::LogCapture logs;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
};

// ---- sharing and notifications ----

TEST_F(StoreTest, OpenersShareOneStoreAndHearEachOthersChanges) {
  auto registry = make_registry();
  auto a = open(*registry);
  auto b = open(*registry);
  ASSERT_EQ(a.get(), b.get());

  std::vector<store::Change> seen;
  std::optional<Json> read_inside;
  std::thread::id listener_thread;
  a->subscribe([&](const store::Change& c) {
    seen.push_back(c);
    read_inside = a->get("theme");  // the store's lock is free while listeners run
    listener_thread = std::this_thread::get_id();
  });

  b->set("theme", "dark");
  EXPECT_EQ(a->get("theme"), Json("dark"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, store::Change::Kind::Set);
  EXPECT_EQ(seen[0].key, "theme");
  EXPECT_EQ(seen[0].value, Json("dark"));
  EXPECT_EQ(read_inside, Json("dark"));
  EXPECT_EQ(listener_thread, std::this_thread::get_id());

  b->set("fresh", true);
  b->set("presences", Json::array());
  EXPECT_EQ(a->keys(), (std::vector<std::string>{"theme", "fresh", "presences"}));
  EXPECT_EQ(a->length(), 3u);
  EXPECT_EQ(a->entries().dump(), R"({"theme":"dark","fresh":true,"presences":[]})");

  EXPECT_TRUE(b->remove("fresh"));
  EXPECT_FALSE(b->remove("fresh"));
  EXPECT_FALSE(a->has("fresh"));
  EXPECT_EQ(a->get("fresh"), std::nullopt);
  b->clear();
  EXPECT_EQ(a->length(), 0u);

  ASSERT_EQ(seen.size(), 5u);  // three sets, one delete (the second found nothing), one clear
  EXPECT_EQ(seen[3].kind, store::Change::Kind::Delete);
  EXPECT_EQ(seen[3].key, "fresh");
  EXPECT_EQ(seen[4].kind, store::Change::Kind::Clear);
}

TEST_F(StoreTest, UnsubscribedListenerHearsNothingAndOtherFilesAreSeparate) {
  auto registry = make_registry();
  auto a = open(*registry);
  auto other = open(*registry, "other.json");
  ASSERT_NE(a.get(), other.get());
  int calls = 0;
  auto id = a->subscribe([&](const store::Change&) { ++calls; });
  other->set("k", 1);
  EXPECT_FALSE(a->has("k"));
  a->set("k", 1);
  a->unsubscribe(id);
  a->set("k", 2);
  EXPECT_EQ(calls, 1);
}

// ---- saving ----

TEST_F(StoreTest, AutosaveRunsOnceDelayAfterTheLastChange) {
  auto registry = make_registry();
  auto s = open(*registry);
  s->set("a", 1);
  clock->advance(60ms);
  s->set("b", 2);
  clock->advance(60ms);  // 120 ms after the first change, 60 after the last
  s->set("c", 3);
  clock->advance(99ms);
  EXPECT_FALSE(fs::exists(file()));
  clock->advance(1ms);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(file_json().dump(), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(clock->pending(), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ExplicitSaveCancelsThePendingAutosave) {
  auto registry = make_registry();
  auto s = open(*registry);
  s->set("a", 1);
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_EQ(file_json().dump(), R"({"a":1})");

  // Nothing changed since: the file someone else wrote meanwhile stays as it is.
  write_file(file(), R"({"outside":true})");
  clock->advance(200ms);
  EXPECT_EQ(read_file(file()), R"({"outside":true})");
}

TEST_F(StoreTest, SaveAllWritesEveryOpenStore) {
  auto registry = make_registry();
  open(*registry)->set("x", "one");
  open(*registry, "second.json")->set("y", "two");
  registry->save_all();
  EXPECT_EQ(file_json(), Json::parse(R"({"x":"one"})"));
  EXPECT_EQ(Json::parse(read_file(dir() / "second.json")), Json::parse(R"({"y":"two"})"));
  EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(StoreTest, UnsavedChangesAreWrittenWhenTheRegistryGoes) {
  auto registry = make_registry();
  open(*registry)->set("late", true);
  registry.reset();
  EXPECT_EQ(file_json(), Json::parse(R"({"late":true})"));
}

// The store's folder is the data folder: file names in it are the user's business alone.
TEST_F(StoreTest, DataFolderIsPrivateWhetherMadeNowOrFoundOpen) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "found open" : "made now");
    fs::remove_all(dir());
    if (existed) {
      fs::create_directories(dir());
      ::chmod(dir().c_str(), 0755);
    }
    auto registry = make_registry();
    auto s = open(*registry);
    ASSERT_TRUE(s);
    s->set("theme", "dark");
    ASSERT_TRUE(s->save().ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Opening a store closes the folder up at once, before any save, whatever is in the file's place:
// a folder or a FIFO that no save can ever replace does not keep it open to others.
TEST_F(StoreTest, DataFolderIsClosedUpWhenTheStoreOpensWhateverTheFileIs) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no file", [] {}},
      {"a file", [&] { write_file(file(), R"({"theme":"dark"})"); }},
      {"a folder", [&] { fs::create_directories(file()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    make();
    auto registry = make_registry();
    (void)registry->open("store.json");
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(StoreTest, FileNameMustBeAPlainName) {
  auto registry = make_registry();
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("/etc/passwd"), std::string("../store.json"),
                                 std::string("store\0.json", 11)}) {
    auto r = registry->open(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().find("must be a plain file name"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(dir()));
}

// ---- files that cannot be used ----

TEST_F(StoreTest, CorruptFileIsKeptAsideAndAFreshStoreStarts) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"bad JSON", "{\"theme\": \"dark\", "},
      {"truncated credential", "{\"corvane_access_token\": \"tok-TOPSECRET"},
      {"an array", "[1, 2, 3]"},
      {"a number", "42"},
      {"a text", "\"store\""},
      {"null", "null"},
      {"empty file", ""},
      {"invalid UTF-8", "{\"k\": \"\xff\xfe\"}"},
      {"nested too deep", "{\"k\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(file(), c.bytes);
    const auto before = logs.warnings().size();

    auto registry = make_registry();
    auto s = open(*registry);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length(), 0u);

    const fs::path aside = dir() / "store.json.corrupt-20260301T140509Z";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read_file(aside), c.bytes);
    EXPECT_FALSE(fs::exists(file()));

    auto warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back().target, "tarnwell_lib");
    EXPECT_NE(warnings.back().message.find("store.json.corrupt-20260301T140509Z"), std::string::npos);
    if (c.bytes.size() > 100000) {
      // The file is read with one level of room around values of the deepest outside JSON.
      EXPECT_NE(warnings.back().message.find("JSON nested deeper than 129 levels"), std::string::npos)
          << warnings.back().message;
    }

    s->set("theme", "light");
    ASSERT_TRUE(s->save().ok());
    EXPECT_EQ(file_json(), Json::parse(R"({"theme":"light"})"));
    EXPECT_EQ(read_file(aside), c.bytes);
  }
  EXPECT_FALSE(logs.mentions("TOPSECRET"));
}

TEST_F(StoreTest, AKeptAsideFileIsNeverReplaced) {
  fs::create_directories(dir());
  const fs::path first = dir() / "store.json.corrupt-20260301T140509Z";
  write_file(first, "earlier bad file");
  write_file(file(), "{oops");
  auto registry = make_registry();
  ASSERT_TRUE(open(*registry));
  EXPECT_EQ(read_file(first), "earlier bad file");
  EXPECT_EQ(read_file(dir() / "store.json.corrupt-20260301T140509Z-2"), "{oops");
}

TEST_F(StoreTest, UnreadableFileGivesItsErrorAndNothingIsTouched) {
  // A folder where the file should be.
  fs::create_directories(file());
  {
    auto registry = make_registry();
    auto r = registry->open("store.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store::store_error_text(r), "Is a directory (os error 21)");
    // Not cached: the next opener gets the same answer.
    EXPECT_FALSE(registry->open("store.json").ok());
  }
  EXPECT_EQ(list_dir(dir()), std::vector<std::string>{"store.json"});
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(list_dir(file()).empty());

  // A FIFO in the file's place: refused at once instead of waiting for a writer.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  {
    auto registry = make_registry();
    auto r = registry->open("store.json");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("is not a regular file"), std::string::npos) << r.error();
  }
  EXPECT_EQ(list_dir(dir()), std::vector<std::string>{"store.json"});

  // A path through a regular file.
  write_file(tmp.root() / "plain", "x");
  auto registry = std::make_unique<store::Registry>(store::Options{
      .dir = tmp.root() / "plain" / "sub", .secrets = secrets, .timers = clock, .autosave_delay = 100ms, .now = {}});
  auto r = registry->open("store.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store::store_error_text(r), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(tmp.root() / "plain"), "x");
}

TEST_F(StoreTest, ReloadReplacesMemoryAndKeepsItWhenTheFileTurnedBad) {
  auto registry = make_registry();
  auto s = open(*registry);
  s->set("theme", "dark");
  ASSERT_TRUE(s->save().ok());

  std::vector<store::Change::Kind> kinds;
  s->subscribe([&](const store::Change& c) { kinds.push_back(c.kind); });
  write_file(file(), R"({"theme":"light","fresh":false})");
  ASSERT_TRUE(s->reload().ok());
  EXPECT_EQ(s->entries(), Json::parse(R"({"theme":"light","fresh":false})"));
  EXPECT_EQ(kinds, std::vector<store::Change::Kind>{store::Change::Kind::Reload});

  write_file(file(), "not json");
  EXPECT_FALSE(s->reload().ok());
  EXPECT_EQ(s->get("theme"), Json("light"));
  EXPECT_EQ(read_file(dir() / "store.json.corrupt-20260301T140509Z"), "not json");
  clock->advance(100ms);  // memory is written back in place of the bad file
  EXPECT_EQ(file_json(), Json::parse(R"({"theme":"light","fresh":false})"));
}

TEST_F(StoreTest, FailedSaveKeepsChangesForTheNextSave) {
  auto registry = make_registry();
  auto s = open(*registry);
  // The folder cannot be created: its place is taken by a file.
  fs::create_directories(dir().parent_path());
  write_file(dir(), "in the way");
  s->set("k", 1);
  auto r = s->save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir()), "in the way");

  fs::remove(dir());
  registry->save_all();
  EXPECT_EQ(file_json(), Json::parse(R"({"k":1})"));
}

TEST_F(StoreTest, ConcurrentWritersWithRealTimersEndInOneConsistentFile) {
  auto registry = std::make_unique<store::Registry>(store::Options{.dir = dir(),
                                                                   .secrets = secrets,
                                                                   .timers = make_thread_timer_service(),
                                                                   .autosave_delay = 1ms,
                                                                   .now = {}});
  auto s = open(*registry);
  std::atomic<int> heard{0};
  s->subscribe([&](const store::Change&) { ++heard; });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        s->set("writer_" + std::to_string(t), i);
        if (i % 50 == 0) (void)s->save();
      }
    });
  }
  for (auto& w : writers) w.join();
  registry->save_all();
  EXPECT_EQ(heard.load(), 800);
  const Json on_disk = file_json();
  EXPECT_EQ(on_disk, s->entries());
  ASSERT_EQ(on_disk.size(), 4u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(on_disk.value("writer_" + std::to_string(t), -1), 199);
}

// ---- credentials ----

TEST_F(StoreTest, CredentialsGoToTheSecretStoreAndNeverToTheFile) {
  {
    auto registry = make_registry();
    auto s = open(*registry);
    s->set("corvane_access_token", "tok-ACCESS-1");
    s->set("corvane_refresh_token", "tok-REFRESH-1");
    s->set("slack_access_token", nullptr);
    s->set("user", Json::parse(R"({"name":"Ada"})"));
    EXPECT_EQ(s->get("corvane_access_token"), Json("tok-ACCESS-1"));
    EXPECT_EQ(s->entries().size(), 4u);
    ASSERT_TRUE(s->save().ok());

    const std::string text = read_file(file());
    for (const char* needle : {"corvane", "slack", "tok-"}) {
      EXPECT_EQ(text.find(needle), std::string::npos) << needle << " in " << text;
    }
    EXPECT_EQ(file_json(), Json::parse(R"({"user":{"name":"Ada"}})"));
    EXPECT_EQ(*secrets->get("corvane_access_token").value(), "\"tok-ACCESS-1\"");
    EXPECT_EQ(*secrets->get("slack_access_token").value(), "null");
  }
  {
    auto registry = make_registry();
    auto s = open(*registry);
    EXPECT_EQ(s->get("corvane_access_token"), Json("tok-ACCESS-1"));
    EXPECT_EQ(s->get("corvane_refresh_token"), Json("tok-REFRESH-1"));
    EXPECT_EQ(s->get("slack_access_token"), Json(nullptr));  // stored null stays null, not missing
    EXPECT_EQ(s->get("user"), Json::parse(R"({"name":"Ada"})"));

    EXPECT_TRUE(s->remove("corvane_access_token"));
    clock->advance(100ms);
    EXPECT_FALSE(secrets->get("corvane_access_token").value().has_value());
    // The empty start default is no credential: nothing is written for it.
    s->set("corvane_refresh_token", "");
    clock->advance(100ms);
    EXPECT_FALSE(secrets->get("corvane_refresh_token").value().has_value());
    EXPECT_EQ(s->get("corvane_refresh_token"), Json(""));
    s->clear();
    ASSERT_TRUE(s->save().ok());
    EXPECT_FALSE(secrets->get("corvane_refresh_token").value().has_value());
    EXPECT_FALSE(secrets->get("slack_access_token").value().has_value());
  }
  EXPECT_FALSE(logs.mentions("tok-"));
}

TEST_F(StoreTest, CredentialsInAnOlderFileMoveToTheSecretStore) {
  fs::create_directories(dir());
  write_file(file(), R"({"theme":"dark","corvane_access_token":"tok-OLD","user":{"id":7}})");
  auto registry = make_registry();
  auto s = open(*registry);
  EXPECT_EQ(s->get("corvane_access_token"), Json("tok-OLD"));

  clock->advance(100ms);  // the move is saved without waiting for another change
  EXPECT_EQ(read_file(file()).find("tok-OLD"), std::string::npos);
  EXPECT_EQ(file_json().dump(), R"({"theme":"dark","user":{"id":7}})");
  EXPECT_EQ(*secrets->get("corvane_access_token").value(), "\"tok-OLD\"");
  EXPECT_FALSE(logs.mentions("tok-OLD"));
}

TEST_F(StoreTest, RefusedCredentialsLiveInMemoryForTheRun) {
  auto refusing = std::make_shared<RefusingSecretStore>();
  auto registry = make_registry(refusing);
  auto s = open(*registry);
  EXPECT_EQ(logs.warnings().size(), 1u);  // reading them at open already failed

  s->set("corvane_access_token", "tok-MEMORY");
  ASSERT_TRUE(s->save().ok());
  s->set("theme", "dark");
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(s->get("corvane_access_token"), Json("tok-MEMORY"));
  EXPECT_EQ(read_file(file()).find("tok-MEMORY"), std::string::npos);
  EXPECT_EQ(read_file(file()).find("corvane"), std::string::npos);

  ASSERT_TRUE(s->reload().ok());  // the file knows nothing of it; memory keeps it for the run
  EXPECT_EQ(s->get("corvane_access_token"), Json("tok-MEMORY"));

  EXPECT_EQ(logs.warnings().size(), 1u);
  EXPECT_FALSE(logs.mentions("tok-MEMORY"));
}

// A keyring that the user locked after signing in: while `locked` its values cannot be read or
// written, and removals are refused, as when its unlock prompt is dismissed.
class LockableSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    if (locked) return std::optional<std::string>{};  // a dismissed unlock answers no value
    return values_.get(key);
  }
  Result<void> set(const std::string& key, const std::string& value) override {
    if (locked) return err("The keyring that holds it stayed locked");
    return values_.set(key, value);
  }
  Result<void> remove(const std::string& key) override {
    ++removals;
    if (locked) return err("The keyring that holds it stayed locked");
    return values_.remove(key);
  }

  bool locked = false;
  int removals = 0;

 private:
  InMemorySecretStore values_;
};

TEST_F(StoreTest, ACredentialTheSecretStoreDidNotRemoveIsAnsweredLoggedAndRemovedLater) {
  auto keyring = std::make_shared<LockableSecretStore>();
  ASSERT_TRUE(keyring->set("corvane_access_token", "\"tok-ACCESS\"").ok());
  ASSERT_TRUE(keyring->set("corvane_refresh_token", "\"tok-REFRESH\"").ok());
  auto registry = make_registry(keyring);
  auto s = open(*registry);
  s->set("user", Json::parse(R"({"name":"Ada"})"));
  ASSERT_TRUE(s->save().ok());

  // Signing out with the keyring locked meanwhile, its unlock dismissed.
  keyring->locked = true;
  for (const char* key : {"corvane_access_token", "corvane_refresh_token", "user"}) EXPECT_TRUE(s->remove(key));
  auto saved = s->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "The secret store still holds corvane_access_token, corvane_refresh_token: The keyring that holds it stayed locked");
  EXPECT_EQ(file_json(), Json::object());  // the file is written all the same
  const std::string line = " from the secret store (The keyring that holds it stayed locked); it is still kept there and removed at the next save";
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& w : logs.warnings()) out.push_back(w.message);
    return out;
  };
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Could not remove the credential corvane_access_token" + line,
                                                   "Could not remove the credential corvane_refresh_token" + line}));

  // The autosave tries again and logs what failed, once: the file itself was saved.
  s->set("theme", "dark");
  clock->advance(100ms);
  EXPECT_EQ(file_json(), Json::parse(R"({"theme":"dark"})"));
  EXPECT_EQ(warnings().size(), 4u);

  // Once the keyring is open again, the next save removes them.
  keyring->locked = false;
  ASSERT_TRUE(s->save().ok());
  EXPECT_FALSE(keyring->get("corvane_access_token").value().has_value());
  EXPECT_FALSE(keyring->get("corvane_refresh_token").value().has_value());
  EXPECT_EQ(warnings().size(), 4u);
  EXPECT_FALSE(logs.mentions("tok-"));
}

// The keyring stayed locked at start (its prompt dismissed): the store has no token, and the
// pages' empty start default over it asks the keyring nothing, so the token stays for a start
// that opens it and no second prompt holds the window.
TEST_F(StoreTest, AnEmptyCredentialWhereThereWasNoneAsksTheSecretStoreNothing) {
  auto keyring = std::make_shared<LockableSecretStore>();
  ASSERT_TRUE(keyring->set("corvane_access_token", "\"tok-LATER\"").ok());
  keyring->locked = true;
  auto registry = make_registry(keyring);
  auto s = open(*registry);
  EXPECT_FALSE(s->has("corvane_access_token"));

  s->set("corvane_access_token", "");
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(s->get("corvane_access_token"), Json(""));
  EXPECT_EQ(keyring->removals, 0);
  keyring->locked = false;
  EXPECT_EQ(keyring->get("corvane_access_token").value(), std::optional<std::string>("\"tok-LATER\""));
  EXPECT_TRUE(logs.warnings().empty());
}

// ---- the process-wide registry ----

TEST_F(StoreTest, DefaultRegistryCanBeReplaced) {
  auto registry = std::shared_ptr<store::Registry>(make_registry());
  store::set_default_registry(registry);
  auto a = store::open();
  ASSERT_TRUE(a.ok());
  auto b = registry->open(store::kDefaultFile);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->path(), file());
  store::set_default_registry(nullptr);
}

// ---- a writer killed while saving ----
//
// Sends SIGKILL, so it runs only as pid 1 of its own PID namespace; ctest starts it that way
// (unshare --pid --fork). By hand:
//   unshare --pid --fork build/tests_foundation --gtest_filter='StoreAtomicSave.*'

TEST(StoreAtomicSave, AKilledWriterLeavesTheOldOrTheNewFile) {
  if (::getpid() != 1) GTEST_SKIP() << "needs its own PID namespace: unshare --pid --fork";
  tarnwell_test::PrivateHome tmp;
  const fs::path dir = tmp.root() / "data";
  // Small objects: the write itself is then a large share of each save.
  const Json first = {{"round", "first"}, {"text", std::string(4000, 'a')}};
  const Json second = {{"round", "second"}, {"text", std::string(3000, 'b')}, {"more", {1, 2, 3}}};

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::fcntl(ready[1], F_SETFL, O_NONBLOCK);
      auto clock = std::make_shared<ManualClock>();
      store::Registry registry(store::Options{.dir = dir,
                                              .secrets = std::make_shared<InMemorySecretStore>(),
                                              .timers = clock,
                                              .autosave_delay = 100ms,
                                              .now = {}});
      auto s = registry.open("store.json");
      if (!s.ok()) ::_exit(3);
      for (long i = 0;; ++i) {
        const Json& next = i % 2 == 0 ? first : second;
        (*s)->clear();
        for (auto it = next.begin(); it != next.end(); ++it) (*s)->set(it.key(), it.value());
        if (!(*s)->save().ok()) ::_exit(4);
        (void)!::write(ready[1], "s", 1);  // one byte per finished save; a full pipe just drops it
      }
    }
    ::close(ready[1]);
    // Let two saves finish to learn how long one takes, then kill at a random point of the next.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never saved";
    const auto first_done = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer stopped saving";
    const auto cycle = std::chrono::steady_clock::now() - first_done;
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        std::uniform_int_distribution<long long>(0, std::chrono::nanoseconds(cycle).count())(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own, status " << status;
    ::close(ready[0]);

    const Json on_disk = Json::parse(read_file(dir / "store.json"));  // throws on a torn file
    EXPECT_TRUE(on_disk == first || on_disk == second) << "round " << round;
  }

  // Temporaries of interrupted saves are cleared when the store is opened again.
  auto clock = std::make_shared<ManualClock>();
  store::Registry registry(store::Options{
      .dir = dir, .secrets = std::make_shared<InMemorySecretStore>(), .timers = clock, .autosave_delay = 100ms, .now = {}});
  ASSERT_TRUE(registry.open("store.json").ok());
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"store.json"});
}

}  // namespace
