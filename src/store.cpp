#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "file_io.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"

namespace tarnwell_lib::store {

namespace {

constexpr const char* kLogTarget = "tarnwell_lib";
constexpr std::array<const char*, 3> kCredentialKeys = {"corvane_access_token", "corvane_refresh_token",
                                                        "slack_access_token"};

std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// ---- files ----

// Retries a call interrupted by a signal.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    reset();
    fd_ = fd;
  }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // close() reports write-back errors on some file systems: keep its result.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Writes the text to "<dir>/<name>" atomically (a crash at any point leaves either the old or the
// new file), in the private data folder.
Result<void> write_atomically(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  // The data folder: private, and one left open to others is closed up.
  if (auto r = paths::ensure_private_dir(dir); !r) return r;
  return file_io::write_file_atomically(dir / name, text, 0600);
}

// Removes temporary files a crashed save may have left beside the store file.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Today's name of the temporary file, and the one earlier versions used.
  const std::string prefixes[] = {"." + name + ".tmp-", name + ".tmp-"};
  const int dfd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    const std::string_view entry_name = entry->d_name;
    for (const auto& prefix : prefixes) {
      if (entry_name.size() > prefix.size() && entry_name.starts_with(prefix)) {
        ::unlinkat(dfd, entry->d_name, 0);
        break;
      }
    }
  }
  ::closedir(d);
}

struct FileRead {
  enum class Kind { Missing, Text } kind;
  std::string text;
};

Result<FileRead> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the opener.
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return FileRead{FileRead::Kind::Missing, {}};
    return err(last_os_error_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("The store file " + path.string() + " is not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return err(last_os_error_text());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return FileRead{FileRead::Kind::Text, std::move(text)};
}

// nlohmann's parse errors end with "; last read: '...'", a piece of the file itself. A store file
// may hold anything (an old credential among it), so that piece never reaches a log.
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  if (auto pos = text.find("; last read:"); pos != std::string::npos) text.erase(pos);
  if (text.rfind("[json.exception.", 0) == 0) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// The file is one object around the values, and a value may be as deep as any outside JSON we
// accept (a user record from the account platform, a page's value): the file reads back with room
// for that one level more, so nothing the store took makes its own file unreadable.
constexpr int kMaxFileDepth = kMaxJsonDepth + 1;

// Parses the store file; the error names what is wrong with it.
Result<Json> parse_store_text(const std::string& text) {
  Json value;
  try {
    value = parse_outside_json(text, kMaxFileDepth);
  } catch (const nlohmann::json::parse_error& e) {
    return err(parse_error_text(e));
  } catch (const std::exception& e) {
    return err(std::string("invalid JSON: ") + e.what());
  }
  if (!value.is_object()) return err(std::string("expected a JSON object, found ") + value.type_name());
  return value;
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Renames the bad file to "<name>.corrupt-<stamp>" (then "-2", "-3", ... when taken) without
// ever replacing an existing file. Returns the new name.
Result<std::string> keep_aside(const std::filesystem::path& dir, const std::string& name,
                               std::chrono::system_clock::time_point now) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return err(last_os_error_text());
  const std::string base = name + ".corrupt-" + utc_stamp(now);
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
      ::fchmodat(dir_fd.get(), aside.c_str(), 0600, 0);
      ::fsync(dir_fd.get());
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return err(last_os_error_text());
    // No RENAME_NOREPLACE on this file system: a hard link never replaces either.
    if (::linkat(dir_fd.get(), name.c_str(), dir_fd.get(), aside.c_str(), 0) == 0) {
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
      ::fchmodat(dir_fd.get(), aside.c_str(), 0600, 0);
      ::fsync(dir_fd.get());
      return aside;
    }
    if (errno == EEXIST) continue;
    return err(last_os_error_text());
  }
  return err("No free name to keep the unreadable store file aside");
}

Result<void> check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return err("Invalid store file name " + dump_json(Json(name)) +
               ": it must be a plain file name, without folders");
  }
  return ok();
}

}  // namespace

// An empty text (the pages' start default of the token) is no credential, as a missing value is.
bool is_no_credential(const Json* value) {
  return !value || (value->is_string() && value->get_ref<const std::string&>().empty());
}

bool is_credential_key(const std::string& key) {
  for (const char* k : kCredentialKeys) {
    if (key == k) return true;
  }
  return false;
}

// ---- one open store ----

class StoreImpl final : public Store, public std::enable_shared_from_this<StoreImpl> {
 public:
  StoreImpl(std::filesystem::path dir, std::string name, std::shared_ptr<SecretStore> secrets,
            std::weak_ptr<TimerService> timers, std::chrono::milliseconds delay,
            std::function<std::chrono::system_clock::time_point()> now)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        path_(dir_ / name_),
        secrets_(std::move(secrets)),
        timers_(std::move(timers)),
        delay_(delay),
        now_(std::move(now)) {}

  // First read at open: a corrupt file is kept aside and the store starts empty.
  Result<void> load_initial() {
    remove_stale_temporaries(dir_, name_);
    auto r = load(/*at_open=*/true);
    return r;
  }

  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
  }

  void set(const std::string& key, Json value) override {
    Change change{Change::Kind::Set, key, value};
    Listeners listeners;
    {
      std::lock_guard lock(mu_);
      auto it = data_.find(key);
      // A credential that had no value and gets none (the pages' empty start default where the
      // keyring gave no token) has nothing for the SecretStore: removing it would ask a locked
      // keyring to open, and take away a token it keeps for a start that opens it.
      const bool stays_none = is_credential_key(key) && is_no_credential(it == data_.end() ? nullptr : &*it) &&
                              is_no_credential(&value);
      data_[key] = std::move(value);
      changed_locked(key, /*for_secrets=*/!stays_none);
      listeners = listeners_snapshot_locked();
    }
    notify(listeners, change);
  }

  bool remove(const std::string& key) override {
    Listeners listeners;
    {
      std::lock_guard lock(mu_);
      if (data_.erase(key) == 0) return false;
      changed_locked(key);
      listeners = listeners_snapshot_locked();
    }
    notify(listeners, Change{Change::Kind::Delete, key, std::nullopt});
    return true;
  }

  bool has(const std::string& key) const override {
    std::lock_guard lock(mu_);
    return data_.contains(key);
  }

  std::vector<std::string> keys() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(data_.size());
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
  }

  Json entries() const override {
    std::lock_guard lock(mu_);
    return data_;
  }

  void clear() override {
    Listeners listeners;
    {
      std::lock_guard lock(mu_);
      data_ = Json::object();
      // Credentials are removed from the keychain too, even those that could not be read.
      for (const char* k : kCredentialKeys) secret_dirty_.insert(k);
      changed_locked({});
      listeners = listeners_snapshot_locked();
    }
    notify(listeners, Change{Change::Kind::Clear, {}, std::nullopt});
  }

  std::size_t length() const override {
    std::lock_guard lock(mu_);
    return data_.size();
  }

  // Written, and every credential that had to go removed from the SecretStore: a removal it
  // refused is answered (the credential is still kept there), after the file was written.
  Result<void> save() override {
    std::string not_removed;
    if (auto r = save_now(&not_removed); !r) return r;
    if (!not_removed.empty()) return err(not_removed);
    return ok();
  }

  Result<void> reload() override {
    auto r = load(/*at_open=*/false);
    if (!r) return r;
    notify(listeners_snapshot(), Change{Change::Kind::Reload, {}, std::nullopt});
    return ok();
  }

  const std::filesystem::path& path() const override { return path_; }

  ListenerId subscribe(Listener listener) override {
    std::lock_guard lock(mu_);
    const ListenerId id = ++next_listener_;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
  }

  void unsubscribe(ListenerId id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  bool dirty() const {
    std::lock_guard lock(mu_);
    return version_ != saved_version_ || !secret_dirty_.empty();
  }

  // A save of the registry's own (at exit): the file's outcome alone, as the autosave has it; a
  // credential that could not be removed is logged by the save itself.
  Result<void> save_file() { return save_now(); }

  // The registry is going away: no more autosaves from its timers.
  void detach_timers() {
    std::lock_guard lock(mu_);
    cancel_autosave_locked();
    timers_.reset();
  }

 private:
  using Listeners = std::vector<std::shared_ptr<Listener>>;

  // `for_secrets`: a changed credential is handed to the SecretStore at the next save.
  void changed_locked(const std::string& key, bool for_secrets = true) {
    ++version_;
    if (for_secrets && is_credential_key(key)) secret_dirty_.insert(key);
    schedule_autosave_locked();
  }

  // Each change moves the autosave to `delay_` after it; a timer that was already on its way out
  // when it was replaced finds its token outdated and does nothing.
  void schedule_autosave_locked() {
    cancel_autosave_locked();
    auto timers = timers_.lock();
    if (!timers) return;
    const std::uint64_t token = ++autosave_token_;
    std::weak_ptr<StoreImpl> weak = weak_from_this();
    autosave_id_ = timers->call_after(delay_, [weak, token] {
      if (auto self = weak.lock()) self->autosave(token);
    });
  }

  void cancel_autosave_locked() {
    if (!autosave_id_) return;
    if (auto timers = timers_.lock()) timers->cancel(*autosave_id_);
    autosave_id_.reset();
    ++autosave_token_;
  }

  void autosave(std::uint64_t token) {
    try {
      {
        std::lock_guard lock(mu_);
        if (!autosave_id_ || token != autosave_token_) return;
        autosave_id_.reset();
      }
      if (auto r = save_now(); !r) {
        log::warn(kLogTarget, "Could not save " + path_.string() + ": " + r.error());
      }
    } catch (...) {
      // An autosave never takes the timer thread down; the next change or exit saves again.
    }
  }

  // Writes the file and hands the changed credentials to the SecretStore; answers the file's
  // outcome. Credentials the SecretStore could not remove are logged, and named in `not_removed`.
  Result<void> save_now(std::string* not_removed = nullptr) {
    std::lock_guard save_lock(save_mu_);
    Json file_data = Json::object();
    std::vector<std::pair<std::string, std::optional<std::string>>> secret_ops;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mu_);
      cancel_autosave_locked();
      for (auto it = data_.begin(); it != data_.end(); ++it) {
        if (!is_credential_key(it.key())) file_data[it.key()] = it.value();
      }
      // An empty text (the pages' start default of the token) is no credential: it is removed
      // from the SecretStore rather than written, where it replaced a value. Where it replaced
      // none (the keyring left locked, its prompt dismissed) it is not handed over at all (`set`),
      // so that keyring is not asked to open for it while the window waits.
      for (const auto& key : secret_dirty_) {
        auto it = data_.find(key);
        const bool none = is_no_credential(it == data_.end() ? nullptr : &*it);
        secret_ops.emplace_back(key, none ? std::nullopt : std::optional<std::string>(dump_json(*it)));
      }
      secret_dirty_.clear();
      version = version_;
    }

    std::string removal_error = sync_secrets(secret_ops);
    if (not_removed) *not_removed = std::move(removal_error);

    auto written = write_atomically(dir_, name_, dump_json(file_data, 2) + "\n");
    if (!written) return written;
    std::lock_guard lock(mu_);
    if (version > saved_version_) saved_version_ = version;
    return ok();
  }

  // Hands the changed credentials to the SecretStore. A value it refused stays in memory for this
  // run (and is tried again at the next save); that is logged once, without any value. A removal
  // it refused leaves the credential in the SecretStore: each is logged, tried again at the next
  // save, and answered (the error text naming the keys; empty when every removal went through).
  std::string sync_secrets(const std::vector<std::pair<std::string, std::optional<std::string>>>& ops) {
    std::vector<std::string> failed;
    std::string first_error;
    bool refused = false;
    std::vector<std::string> not_removed;
    std::string removal_error;
    for (const auto& [key, value] : ops) {
      Result<void> r = value ? secrets_->set(key, *value) : secrets_->remove(key);
      if (r) continue;
      failed.push_back(key);
      if (value) {
        if (!refused) first_error = r.error();
        refused = true;
        continue;
      }
      log::warn(kLogTarget, "Could not remove the credential " + key + " from the secret store (" + r.error() +
                                "); it is still kept there and removed at the next save");
      not_removed.push_back(key);
      if (removal_error.empty()) removal_error = r.error();
    }
    bool warn = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& key : failed) {
        secret_dirty_.insert(key);
        secret_failed_.insert(key);
      }
      for (const auto& [key, value] : ops) {
        if (std::find(failed.begin(), failed.end(), key) == failed.end()) secret_failed_.erase(key);
      }
      if (refused && !secrets_warned_) warn = secrets_warned_ = true;
    }
    if (warn) warn_secrets(first_error);
    if (not_removed.empty()) return {};
    std::string keys;
    for (const auto& key : not_removed) keys += (keys.empty() ? "" : ", ") + key;
    return "The secret store still holds " + keys + ": " + removal_error;
  }

  void warn_secrets(const std::string& error) {
    log::warn(kLogTarget, "Could not keep credentials in the secret store (" + error +
                              "); they are kept in memory for this run only");
  }

  // Reads the file and the credentials. At open a corrupt file is kept aside and the store starts
  // empty; on reload it is kept aside too, but memory stays as it was and the error is returned.
  Result<void> load(bool at_open) {
    std::lock_guard save_lock(save_mu_);
    auto read = read_file(path_);
    if (!read) return err(read.error());

    Json file_data = Json::object();
    if (read->kind == FileRead::Kind::Text) {
      auto parsed = parse_store_text(read->text);
      if (!parsed) {
        auto aside = keep_aside(dir_, name_, now_());
        if (!aside) {
          return err("The store file " + path_.string() + " is unreadable (" + parsed.error() +
                     ") and could not be kept aside: " + aside.error());
        }
        log::warn(kLogTarget, "The store file " + path_.string() + " is unreadable (" + parsed.error() +
                                  "); kept it as " + *aside + (at_open ? " and started an empty store" : ""));
        if (!at_open) {
          std::lock_guard lock(mu_);
          ++version_;  // what is in memory is written back at the next save
          schedule_autosave_locked();
          return err(parsed.error());
        }
      } else {
        file_data = std::move(*parsed);
      }
    }

    // Credentials: the SecretStore holds them; one still found in the file (written before they
    // moved to the keychain) is taken from there and moved at the next save.
    std::vector<std::string> migrated;
    std::map<std::string, Json> from_secrets;
    std::string secret_error;
    for (const char* key : kCredentialKeys) {
      if (file_data.contains(key)) {
        migrated.emplace_back(key);
        continue;
      }
      auto stored = secrets_->get(key);
      if (!stored) {
        if (secret_error.empty()) secret_error = stored.error();
        continue;
      }
      if (!stored->has_value()) continue;
      Json value;
      try {
        value = parse_outside_json(**stored);
      } catch (const Json::exception&) {
        value = Json(**stored);  // a plain text put there by hand
      }
      from_secrets.emplace(key, std::move(value));
    }

    bool warn = false;
    {
      std::lock_guard lock(mu_);
      Json data = std::move(file_data);
      for (auto& [key, value] : from_secrets) data[key] = std::move(value);
      // Credentials the SecretStore refused live on in memory for the run.
      for (const auto& key : secret_failed_) {
        if (std::find(migrated.begin(), migrated.end(), key) != migrated.end()) continue;
        auto it = data_.find(key);
        if (it != data_.end()) {
          data[key] = *it;
        } else {
          data.erase(key);
        }
      }
      data_ = std::move(data);
      cancel_autosave_locked();
      std::set<std::string> keep_dirty;
      for (const auto& key : secret_dirty_) {
        if (secret_failed_.contains(key)) keep_dirty.insert(key);
      }
      secret_dirty_ = std::move(keep_dirty);
      saved_version_ = version_;
      if (!migrated.empty()) {
        for (const auto& key : migrated) secret_dirty_.insert(key);
        ++version_;
        schedule_autosave_locked();
      }
      if (!secret_error.empty() && !secrets_warned_) warn = secrets_warned_ = true;
    }
    if (warn) warn_secrets(secret_error);
    return ok();
  }

  Listeners listeners_snapshot_locked() const {
    Listeners out;
    out.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) out.push_back(l);
    return out;
  }

  Listeners listeners_snapshot() const {
    std::lock_guard lock(mu_);
    return listeners_snapshot_locked();
  }

  static void notify(const Listeners& listeners, const Change& change) {
    for (const auto& l : listeners) {
      try {
        (*l)(change);
      } catch (const std::exception& e) {
        log::warn(kLogTarget, std::string("A store listener failed: ") + e.what());
      } catch (...) {
        log::warn(kLogTarget, "A store listener failed");
      }
    }
  }

  const std::filesystem::path dir_;
  const std::string name_;
  const std::filesystem::path path_;
  const std::shared_ptr<SecretStore> secrets_;
  std::weak_ptr<TimerService> timers_;
  const std::chrono::milliseconds delay_;
  const std::function<std::chrono::system_clock::time_point()> now_;

  // save_mu_ orders whole saves and reloads; mu_ guards the fields below and is never held while
  // writing files, talking to the SecretStore or calling listeners.
  std::mutex save_mu_;
  mutable std::mutex mu_;
  Json data_ = Json::object();
  std::uint64_t version_ = 0;        // bumped by every change
  std::uint64_t saved_version_ = 0;  // the version the file holds
  std::set<std::string> secret_dirty_;   // credentials not yet handed to the SecretStore
  std::set<std::string> secret_failed_;  // credentials the SecretStore refused (memory only)
  bool secrets_warned_ = false;
  std::optional<TimerService::TimerId> autosave_id_;
  std::uint64_t autosave_token_ = 0;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  ListenerId next_listener_ = 0;
};

// ---- registry ----

struct Registry::Impl {
  Options options;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<StoreImpl>> stores;
};

Registry::Registry(Options options) : impl_(std::make_unique<Impl>()) {
  if (!options.secrets) options.secrets = std::make_shared<InMemorySecretStore>();
  if (!options.timers) options.timers = make_thread_timer_service();
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  impl_->options = std::move(options);
}

// Stores outlive the registry while someone holds them, but they stop autosaving; what is not on
// disk yet is written now.
Registry::~Registry() {
  std::map<std::string, std::shared_ptr<StoreImpl>> stores;
  {
    std::lock_guard lock(impl_->mu);
    stores.swap(impl_->stores);
  }
  for (auto& [name, store] : stores) {
    store->detach_timers();
    if (!store->dirty()) continue;
    if (auto r = store->save_file(); !r) {
      log::warn(kLogTarget, "Could not save " + store->path().string() + ": " + r.error());
    }
  }
}

Result<std::shared_ptr<Store>> Registry::open(const std::string& file_name) {
  if (auto r = check_file_name(file_name); !r) return err(r.error());
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->stores.find(file_name); it != impl_->stores.end()) {
    return std::shared_ptr<Store>(it->second);
  }
  const auto& o = impl_->options;
  if (o.dir.empty()) return err("The folder of the settings store is not known");
  // The data folder is closed up before anything is read or saved: a store file that no save can
  // replace (a folder, a FIFO) must not leave the folder open to others for the whole run. (A
  // missing folder is made private by the first save.)
  if (std::error_code ec; std::filesystem::is_directory(o.dir, ec)) {
    if (auto closed = paths::ensure_private_dir(o.dir); !closed) {
      log::warn(kLogTarget, "Could not make the folder " + o.dir.string() + " private: " + closed.error());
    }
  }
  auto store = std::make_shared<StoreImpl>(o.dir, file_name, o.secrets, o.timers, o.autosave_delay, o.now);
  if (auto r = store->load_initial(); !r) return err(r.error());
  impl_->stores.emplace(file_name, store);
  return std::shared_ptr<Store>(store);
}

void Registry::save_all() {
  std::vector<std::shared_ptr<StoreImpl>> stores;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [name, store] : impl_->stores) stores.push_back(store);
  }
  for (auto& store : stores) {
    if (auto r = store->save_file(); !r) {
      log::warn(kLogTarget, "Could not save " + store->path().string() + ": " + r.error());
    }
  }
}

// ---- the process-wide registry ----

namespace {

std::mutex& default_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Registry>& default_slot() {
  static std::shared_ptr<Registry> slot;
  return slot;
}

// At exit every open store of the process-wide registry is written once more.
void save_default_at_exit() {
  std::shared_ptr<Registry> registry;
  {
    std::lock_guard lock(default_mu());
    registry = default_slot();
  }
  if (registry) registry->save_all();
}

void register_exit_save() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(save_default_at_exit); });
}

}  // namespace

Registry& default_registry() {
  std::shared_ptr<Registry> registry;
  {
    std::lock_guard lock(default_mu());
    if (!default_slot()) {
      default_slot() = std::make_shared<Registry>(Options{
          .dir = paths::app_data_dir(),
          .secrets = make_system_secret_store(),
          .timers = make_thread_timer_service(),
          .autosave_delay = std::chrono::milliseconds(100),
          .now = {},
      });
    }
    registry = default_slot();
  }
  register_exit_save();
  return *registry;
}

void set_default_registry(std::shared_ptr<Registry> registry) {
  std::shared_ptr<Registry> previous;
  {
    std::lock_guard lock(default_mu());
    previous = std::move(default_slot());
    default_slot() = std::move(registry);
  }
  register_exit_save();
  // `previous` goes here, outside the lock; its destructor writes what it had not saved yet.
}

Result<std::shared_ptr<Store>> open(const std::string& file_name) { return default_registry().open(file_name); }

}  // namespace tarnwell_lib::store
