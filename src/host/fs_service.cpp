#include "host/fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "host/web_files.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace tarnwell_lib::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwell_lib::host::fs";
constexpr std::size_t kMaxWholeFile = 16 * 1024 * 1024;  // read_file, read_text_file, one line
constexpr std::int64_t kMaxRead = 16 * 1024 * 1024;      // one read
constexpr std::size_t kMaxResourcesPerWindow = 64;

// The manifest's folder variables and the base-folder names the pages use for them.
struct RootName {
  const char* variable;
  const char* name;
  fs::path (*path)();
};
constexpr RootName kRootNames[] = {
    {"$APPCONFIG", "AppConfig", paths::app_config_dir},
    {"$APPDATA", "AppData", paths::app_data_dir},
    {"$APPLOCALDATA", "AppLocalData", paths::app_local_data_dir},
    {"$APPCACHE", "AppCache", paths::app_cache_dir},
    {"$APPLOG", "AppLog", paths::log_dir},
};

// "AppConfig, AppData, AppLocalData, AppCache or AppLog"
std::string base_dir_names() {
  std::string out;
  for (const auto& r : kRootNames) {
    if (!out.empty()) out += &r == std::end(kRootNames) - 1 ? " or " : ", ";
    out += r.name;
  }
  return out;
}

// A granted folder as it really is on disk (itself when it does not exist yet).
fs::path real_root(const fs::path& root) { return real_path(root).value_or(root.lexically_normal()); }

// `real` is a granted folder (`real_roots`: their real paths) or directly inside one.
bool granted_entry(const fs::path& real, const std::vector<fs::path>& real_roots) {
  for (const auto& r : real_roots)
    if (real == r || real.parent_path() == r) return true;
  return false;
}

fs::path without_trailing_slash(fs::path p) {
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

std::string shown(std::string_view path) {
  std::string s = process::decode_utf8_lossy(path.substr(0, 300));
  return path.size() > 300 ? s + "..." : s;
}

double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000); }

Json file_info(const struct stat& st, bool is_link) {
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode) != 0;
  j["isDirectory"] = S_ISDIR(st.st_mode) != 0;
  j["isSymlink"] = is_link;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = millis(st.st_mtim);
  j["atime"] = millis(st.st_atim);
  j["birthtime"] = nullptr;
  j["readonly"] = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  j["dev"] = static_cast<std::uint64_t>(st.st_dev);
  j["ino"] = static_cast<std::uint64_t>(st.st_ino);
  j["mode"] = static_cast<std::uint64_t>(st.st_mode);
  j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  j["uid"] = static_cast<std::uint64_t>(st.st_uid);
  j["gid"] = static_cast<std::uint64_t>(st.st_gid);
  j["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  j["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  j["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return j;
}

Json bytes_json(const char* data, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(data[i]));
  return out;
}

// Opens a regular file for reading. The path is a checked real path, so it holds no link; a link
// put there since is refused (O_NOFOLLOW), and a pipe never blocks the open (O_NONBLOCK).
Result<int> open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads up to `limit` bytes; more than that is an error.
Result<std::string> read_whole(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(last_os_error_text());
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return err("the file is larger than 16 MiB; open it and read it in parts");
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<FsRoot> fs_roots(const std::vector<std::string>& scope) {
  std::vector<FsRoot> roots;
  for (const auto& variable : scope)
    for (const auto& r : kRootNames)
      if (variable == r.variable) roots.push_back(FsRoot{r.name, r.path()});
  return roots;
}

bool is_fs_root_variable(std::string_view variable) {
  return std::any_of(std::begin(kRootNames), std::end(kRootNames), [&](const RootName& r) { return variable == r.variable; });
}

// ---------------------------------------------------------------- scope

FsScope::FsScope(std::vector<FsRoot> roots, std::vector<std::string> denied_names)
    : roots_(std::move(roots)), denied_(std::move(denied_names)) {}

Result<FsTarget> FsScope::resolve(std::string_view requested, const std::optional<std::string>& base_dir, bool follow) const {
  auto forbidden = [&](const std::string& why) { return err("forbidden path \"" + shown(requested) + "\": " + why); };
  if (requested.find('\0') != std::string_view::npos) return forbidden("it contains NUL");
  fs::path p;
  if (base_dir) {
    auto root = std::find_if(roots_.begin(), roots_.end(), [&](const FsRoot& r) { return r.name == *base_dir; });
    if (root == roots_.end()) return err("unknown base folder \"" + shown(*base_dir) + "\": expected " + base_dir_names());
    if (!requested.empty() && requested.front() == '/') return forbidden("a path with a base folder must be relative");
    p = root->path / fs::path(requested);
  } else {
    if (requested.empty() || requested.front() != '/') return forbidden("it must be absolute (or relative to a base folder)");
    p = fs::path(requested);
  }
  for (const auto& part : p)
    if (part == "..") return forbidden("it must not contain \"..\"");
  p = without_trailing_slash(p.lexically_normal());

  // The granted folders as they are on disk now (not kept: a folder may be created later).
  std::vector<fs::path> real_roots;
  for (const auto& root : roots_) real_roots.push_back(real_root(root.path));

  // The entry as it lies on disk: a granted folder itself, or a name in the real folder that holds it.
  std::optional<fs::path> entry;
  for (std::size_t i = 0; i < roots_.size(); ++i)
    if (p == without_trailing_slash(roots_[i].path.lexically_normal())) entry = real_roots[i];
  if (!entry && p.has_filename()) {
    fs::path folder = real_path(p.parent_path()).value_or(p.parent_path());
    for (const auto& r : real_roots)
      if (folder == r) entry = folder / p.filename();
  }
  if (!entry)  // a link to a granted folder names that folder
    if (auto real = real_path(p))
      for (const auto& r : real_roots)
        if (*real == r) entry = *real;
  const char* outside = "only the application's configuration, data, cache and log folders and the entries directly inside them may be read";
  if (!entry) return forbidden(outside);
  auto denied = [this](const fs::path& e) { return std::find(denied_.begin(), denied_.end(), e.filename().string()) != denied_.end(); };
  if (denied(*entry)) return forbidden("this entry is not given to the pages");

  struct stat st {};
  if (::lstat(entry->c_str(), &st) != 0) return FsTarget{*entry, true};
  if (!follow || !S_ISLNK(st.st_mode)) return FsTarget{*entry, false};
  // A symbolic link must stay in scope too.
  auto real = real_path(*entry);
  if (!real) return FsTarget{*entry, true};
  if (!granted_entry(*real, real_roots)) return forbidden("it leads outside the granted folders");
  if (denied(*real)) return forbidden("this entry is not given to the pages");
  return FsTarget{*real, false};
}

// ---------------------------------------------------------------- resources

struct FsService::Resource {
  enum class Kind { File, Lines, Watch };
  Kind kind = Kind::File;
  std::string window;
  std::mutex mu;
  int fd = -1;
  std::string pending;  // Lines: bytes read after the last answered line
  bool at_end = false;
  ~Resource() {
    if (fd >= 0) ::close(fd);
  }
};

// One inotify instance and one thread for every watch of the service.
class FsService::Watcher {
 public:
  using Sink = std::function<void(std::uint64_t rid, const char* kind, const std::string& path)>;

  static Result<std::unique_ptr<Watcher>> start(Sink sink) {
    auto w = std::unique_ptr<Watcher>(new Watcher(std::move(sink)));
    w->ifd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->ifd_ < 0) return err("cannot watch files: " + last_os_error_text());
    if (::pipe2(w->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot watch files: " + last_os_error_text());
    Watcher* raw = w.get();
    w->thread_ = std::thread([raw] { raw->loop(); });
    return w;
  }

  ~Watcher() {
    if (thread_.joinable()) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {ifd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  Result<void> add(std::uint64_t rid, const std::vector<fs::path>& targets) {
    std::lock_guard lock(mu_);
    for (const auto& target : targets) {
      int wd = ::inotify_add_watch(ifd_, target.c_str(), kMask);
      if (wd < 0) {
        std::string text = "cannot watch \"" + shown(target.string()) + "\": " + last_os_error_text();
        remove_locked(rid);
        return err(text);
      }
      by_wd_[wd].emplace_back(rid, target);
    }
    return ok();
  }

  void remove(std::uint64_t rid) {
    std::lock_guard lock(mu_);
    remove_locked(rid);
  }

 private:
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

  explicit Watcher(Sink sink) : sink_(std::move(sink)) {}

  void remove_locked(std::uint64_t rid) {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [rid](const auto& e) { return e.first == rid; }), list.end());
      if (list.empty()) {
        (void)::inotify_rm_watch(ifd_, it->first);
        it = by_wd_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static const char* kind_of(std::uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) return "create";
    if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return "remove";
    return "modify";
  }

  void loop() {
    alignas(struct inotify_event) std::array<char, 65536> buf{};
    for (;;) {
      struct pollfd fds[2] = {{ifd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || (fds[0].revents & (POLLERR | POLLNVAL))) return;
      ssize_t len = ::read(ifd_, buf.data(), buf.size());
      if (len <= 0) continue;
      for (char* p = buf.data(); p < buf.data() + len;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        std::vector<std::pair<std::uint64_t, fs::path>> hit;
        {
          std::lock_guard lock(mu_);
          auto it = by_wd_.find(e->wd);
          if (it == by_wd_.end()) continue;
          hit = it->second;
          if (e->mask & IN_IGNORED) by_wd_.erase(it);  // the watched entry is gone
        }
        if (e->mask & IN_IGNORED) continue;
        for (const auto& [rid, target] : hit) {
          fs::path path = e->len > 0 && e->name[0] ? target / e->name : target;
          try {
            sink_(rid, kind_of(e->mask), path.string());
          } catch (const std::exception& ex) {
            log::error(kTarget, std::string("a file change could not be reported: ") + ex.what());
          }
        }
      }
    }
  }

  Sink sink_;
  int ifd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::map<int, std::vector<std::pair<std::uint64_t, fs::path>>> by_wd_;
};

// ---------------------------------------------------------------- service

FsService::FsService(FsScope scope, Background background, EmitTo emit_to)
    : scope_(std::move(scope)), background_(std::move(background)), emit_to_(std::move(emit_to)) {}

FsService::~FsService() {
  watcher_.reset();  // its thread ends before the resources go
}

Result<std::uint64_t> FsService::add(const std::string& window, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  std::size_t held = std::count_if(resources_.begin(), resources_.end(), [&](const auto& r) { return r.second->window == window; });
  if (held >= kMaxResourcesPerWindow) return err("too many open files in this window (64 at most); close some first");
  resource->window = window;
  std::uint64_t rid = next_rid_++;
  resources_[rid] = std::move(resource);
  return rid;
}

Result<std::shared_ptr<FsService::Resource>> FsService::find(const std::string& window, std::uint64_t rid) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(rid);
  if (it == resources_.end() || it->second->window != window) return err("no open file with id " + std::to_string(rid));
  return it->second;
}

Result<void> FsService::close(const std::string& window, std::uint64_t rid) {
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard lock(mu_);
    auto it = resources_.find(rid);
    if (it == resources_.end() || it->second->window != window) return err("no open file with id " + std::to_string(rid));
    gone = std::move(it->second);
    resources_.erase(it);
  }
  if (gone->kind == Resource::Kind::Watch)
    if (Watcher* w = watcher()) w->remove(rid);
  return ok();
}

void FsService::release_window(const std::string& window) {
  std::vector<std::uint64_t> watches;
  {
    std::lock_guard lock(mu_);
    for (auto it = resources_.begin(); it != resources_.end();) {
      if (it->second->window != window) {
        ++it;
        continue;
      }
      if (it->second->kind == Resource::Kind::Watch) watches.push_back(it->first);
      it = resources_.erase(it);
    }
  }
  if (Watcher* w = watcher())
    for (auto rid : watches) w->remove(rid);
}

FsService::Watcher* FsService::watcher() {
  std::lock_guard lock(mu_);
  return watcher_.get();
}

Result<FsService::Watcher*> FsService::start_watcher() {
  std::lock_guard lock(mu_);
  if (watcher_) return watcher_.get();
  // Changes go to the window that holds the watch (the service outlives its watcher's thread).
  auto started = Watcher::start([this](std::uint64_t rid, const char* kind, const std::string& path) {
    std::string window;
    {
      std::lock_guard inner(mu_);
      auto it = resources_.find(rid);
      if (it == resources_.end()) return;
      window = it->second->window;
    }
    Json payload = Json::object();
    payload["rid"] = rid;
    payload["kind"] = kind;
    payload["paths"] = Json::array({process::decode_utf8_lossy(path)});
    if (emit_to_) emit_to_(window, kFsWatchEvent, payload);
  });
  if (!started) return err(started.error());
  watcher_ = std::move(*started);
  return watcher_.get();
}

bool FsService::handle(ServiceCall& call) {
  static const std::set<std::string> ops = {"exists", "stat", "lstat", "fstat", "open", "read", "seek", "read_dir",
                                            "read_file", "read_text_file", "read_text_file_lines",
                                            "read_text_file_lines_next", "watch", "unwatch"};
  if (!ops.contains(call.name.operation)) return false;
  // File work runs off the main thread; the task keeps the service alive.
  background_([self = shared_from_this(), call]() mutable {
    Result<Json> answer = err("");
    try {
      answer = self->run(call);
    } catch (const std::exception& e) {
      answer = err("plugin:fs|" + call.name.operation + " failed: " + e.what());
    }
    call.answer(std::move(answer));
  });
  return true;
}

Result<Json> FsService::run(const ServiceCall& call) {
  const std::string& op = call.name.operation;
  Args a(call);

  // Operations on a resource the window holds.
  if (op == "fstat" || op == "read" || op == "seek" || op == "read_text_file_lines_next" || op == "unwatch") {
    auto rid = a.integer("rid", 0, INT64_MAX);
    if (!rid) return err(rid.error());
    auto id = static_cast<std::uint64_t>(*rid);
    if (op == "unwatch") {
      auto r = find(call.window, id);
      if (!r) return err(r.error());
      if ((*r)->kind != Resource::Kind::Watch) return err("no watch with id " + std::to_string(id));
      auto closed = close(call.window, id);
      return closed ? Result<Json>(Json(nullptr)) : Result<Json>(err(closed.error()));
    }
    auto found = find(call.window, id);
    if (!found) return err(found.error());
    Resource& r = **found;
    std::lock_guard lock(r.mu);
    if (op == "read_text_file_lines_next") {
      if (r.kind != Resource::Kind::Lines) return err("no line reader with id " + std::to_string(id));
      for (;;) {
        auto nl = r.pending.find('\n');
        if (nl != std::string::npos || r.at_end) {
          if (nl == std::string::npos && r.pending.empty()) {
            (void)close(call.window, id);
            return Json(nullptr);
          }
          std::string line = nl == std::string::npos ? std::move(r.pending) : r.pending.substr(0, nl);
          r.pending = nl == std::string::npos ? std::string() : r.pending.substr(nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return Json(process::decode_utf8_lossy(line));
        }
        if (r.pending.size() > kMaxWholeFile) return err("a line is longer than 16 MiB");
        std::array<char, 65536> buf{};
        ssize_t n = ::read(r.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(last_os_error_text());
        if (n == 0) r.at_end = true;
        else r.pending.append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (r.kind != Resource::Kind::File) return err("no open file with id " + std::to_string(id));
    if (op == "fstat") {
      struct stat st {};
      if (::fstat(r.fd, &st) != 0) return err(last_os_error_text());
      return file_info(st, false);
    }
    if (op == "read") {
      auto len = a.integer("len", 0, kMaxRead);
      if (!len) return err(len.error());
      std::string buf(static_cast<std::size_t>(*len), '\0');
      ssize_t n;
      do n = ::read(r.fd, buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) return err(last_os_error_text());
      return bytes_json(buf.data(), static_cast<std::size_t>(n));
    }
    // seek
    auto offset = a.integer("offset", INT64_MIN, INT64_MAX);
    if (!offset) return err(offset.error());
    auto whence = a.integer("whence", 0, 2);
    if (!whence) return err(whence.error());
    const int how[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t at = ::lseek(r.fd, static_cast<off_t>(*offset), how[*whence]);
    if (at < 0) return err(last_os_error_text());
    return Json(static_cast<std::uint64_t>(at));
  }

  // Operations on paths: options.baseDir may name a granted folder.
  std::optional<std::string> base_dir;
  if (call.args.is_object() && call.args.contains("options") && !call.args.at("options").is_null()) {
    const Json& options = call.args.at("options");
    if (!options.is_object()) return err(a.refusal("options", "expected an object of options"));
    if (options.contains("baseDir") && !options.at("baseDir").is_null()) {
      if (!options.at("baseDir").is_string()) return err(a.refusal("options", "baseDir must be the name of a granted folder"));
      base_dir = options.at("baseDir").get<std::string>();
    }
    if (op == "open")
      for (const char* w : {"write", "append", "truncate", "create", "createNew"})
        if (options.contains(w) && options.at(w) == Json(true))
          return err(std::string("file access is read-only: the option ") + w + " is not granted");
    if (op == "watch" && options.contains("recursive") && options.at("recursive") == Json(true))
      return err("recursive watching is not granted: only a granted folder and its direct entries may be watched");
  }

  if (op == "watch") {
    if (!call.args.is_object() || !call.args.contains("paths")) return err(a.refusal("paths", "command plugin:fs|watch missing required key paths"));
    const Json& given = call.args.at("paths");
    std::vector<std::string> names;
    if (given.is_string()) names.push_back(given.get<std::string>());
    else if (given.is_array() && !given.empty() && given.size() <= 64 && std::all_of(given.begin(), given.end(), [](const Json& j) { return j.is_string(); }))
      for (const auto& j : given) names.push_back(j.get<std::string>());
    else return err(a.refusal("paths", "expected a path or a list of 1 to 64 paths"));
    std::vector<fs::path> targets;
    for (const auto& name : names) {
      auto t = scope_.resolve(name, base_dir, true);
      if (!t) return err(t.error());
      if (t->missing) return err("cannot watch \"" + shown(name) + "\": " + os_error_text(ENOENT));
      targets.push_back(t->path);
    }
    auto watcher = start_watcher();
    if (!watcher) return err(watcher.error());
    auto resource = std::make_shared<Resource>();
    resource->kind = Resource::Kind::Watch;
    auto rid = add(call.window, resource);
    if (!rid) return err(rid.error());
    if (auto added = (*watcher)->add(*rid, targets); !added) {
      (void)close(call.window, *rid);
      return err(added.error());
    }
    return Json(*rid);
  }

  auto path = a.string("path");
  if (!path) return err(path.error());
  auto target = scope_.resolve(*path, base_dir, op != "lstat");
  if (!target) {
    log::warn(kTarget, "window " + call.window + ": " + target.error());
    return err(target.error());
  }
  if (op == "exists") return Json(!target->missing);
  auto failed = [&](const std::string& cause) { return err("failed to " + std::string(op == "read_dir" ? "read the folder" : "read") + " \"" + shown(*path) + "\": " + cause); };
  if (target->missing) return failed(os_error_text(ENOENT));

  if (op == "stat" || op == "lstat") {
    struct stat st {};
    if (::lstat(target->path.c_str(), &st) != 0) return failed(last_os_error_text());
    return file_info(st, S_ISLNK(st.st_mode));
  }
  if (op == "read_dir") {
    DIR* dir = ::opendir(target->path.c_str());
    if (!dir) return failed(last_os_error_text());
    std::vector<std::pair<std::string, Json>> entries;
    int dfd = ::dirfd(dir);
    while (struct dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      bool link = false, is_dir = false, is_file = false;
      if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
      }
      Json e = Json::object();
      e["name"] = process::decode_utf8_lossy(name);
      e["isDirectory"] = is_dir;
      e["isFile"] = is_file;
      e["isSymlink"] = link;
      entries.emplace_back(name, std::move(e));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Json out = Json::array();
    for (auto& [name, e] : entries) out.push_back(std::move(e));
    return out;
  }

  auto fd = open_regular(target->path);
  if (!fd) return failed(fd.error());
  if (op == "read_file" || op == "read_text_file") {
    auto bytes = read_whole(*fd, kMaxWholeFile);
    ::close(*fd);
    if (!bytes) return failed(bytes.error());
    if (op == "read_text_file") return Json(process::decode_utf8_lossy(*bytes));
    return bytes_json(bytes->data(), bytes->size());
  }
  // open, read_text_file_lines: a resource of the calling window.
  auto resource = std::make_shared<Resource>();
  resource->fd = *fd;
  resource->kind = op == "open" ? Resource::Kind::File : Resource::Kind::Lines;
  auto rid = add(call.window, std::move(resource));
  if (!rid) return err(rid.error());
  return Json(*rid);
}

bool ResourcesService::handle(ServiceCall& call) {
  if (call.name.operation != "close") return false;
  Args a(call);
  auto rid = a.integer("rid", 0, INT64_MAX);
  if (!rid) return call.answer(err(rid.error())), true;
  auto closed = fs_.close(call.window, static_cast<std::uint64_t>(*rid));
  call.answer(closed ? Result<Json>(Json(nullptr)) : Result<Json>(err(closed.error())));
  return true;
}

}  // namespace tarnwell_lib::host
