// The settings store: one JSON object per file name (store.json), shared by every opener in the
// process (native code and every window's pages). Changes are seen by all openers at once and
// reported to subscribers; the store saves itself 100 ms after the last change, writers may save
// at once, and save_all() writes every open store at exit.
//
// Saving is atomic (temporary file, fsync, rename, mode 0600). The credential keys are never
// written to the file: they live in the SecretStore under the same key names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "json.hpp"
#include "result.hpp"
#include "secret_store.hpp"

namespace tarnwell_lib::store {

inline constexpr const char* kDefaultFile = "store.json";
// Keys kept in the SecretStore instead of the file.
bool is_credential_key(const std::string& key);

struct Change {
  enum class Kind { Set, Delete, Clear, Reload };
  Kind kind;
  std::string key;              // empty for Clear and Reload
  std::optional<Json> value;    // the new value for Set
};

class Store {
 public:
  using Listener = std::function<void(const Change&)>;
  using ListenerId = std::uint64_t;

  virtual ~Store() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, Json value) = 0;
  virtual bool remove(const std::string& key) = 0;   // true when the key existed
  virtual bool has(const std::string& key) const = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual Json entries() const = 0;                   // the whole object, credentials included
  virtual void clear() = 0;
  virtual std::size_t length() const = 0;
  virtual Result<void> save() = 0;                    // write now (cancels a pending autosave)
  virtual Result<void> reload() = 0;                  // read the file again, replacing memory
  virtual const std::filesystem::path& path() const = 0;

  // Listeners run on the thread that made the change, after the store's lock is released.
  virtual ListenerId subscribe(Listener listener) = 0;
  virtual void unsubscribe(ListenerId id) = 0;
};

struct Options {
  std::filesystem::path dir;                       // folder of the store files
  std::shared_ptr<SecretStore> secrets;            // required
  std::shared_ptr<TimerService> timers;            // required (autosave)
  std::chrono::milliseconds autosave_delay{100};
  std::function<std::chrono::system_clock::time_point()> now;  // names of kept-aside files
};

class Registry {
 public:
  explicit Registry(Options options);
  ~Registry();
  // Opens (or returns the already open) store of that file name. The name must be a plain file
  // name. A corrupt file (bad JSON, not an object) is renamed aside to
  // "<name>.corrupt-<UTC stamp>", logged at Warn and a fresh store starts; a file that cannot be
  // read fails with its error text (store_error_text) and is left untouched.
  Result<std::shared_ptr<Store>> open(const std::string& file_name);
  // Writes every open store once (exit). Failures are logged.
  void save_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry: app data folder, system secret store, thread timers. Replaceable
// (tests, the shell) before first use or at any time.
Registry& default_registry();
void set_default_registry(std::shared_ptr<Registry> registry);

// default_registry().open(file_name)
Result<std::shared_ptr<Store>> open(const std::string& file_name = kDefaultFile);

// The display text of an error met while opening a store, unchanged and without a prefix.
inline const std::string& store_error_text(const Result<std::shared_ptr<Store>>& failed) { return failed.error(); }

}  // namespace tarnwell_lib::store
