#include "updater/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_io.hpp"
#include "http/client.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "updater/archive.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

extern char** environ;

namespace tarnwell_lib::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr const char* kWorkPrefix = ".update-";

class HttpFetcher final : public Fetcher {
 public:
  Result<Reply> get(const std::string& url, std::optional<std::chrono::milliseconds> timeout) override {
    http::Options options;
    options.timeout = timeout;
    auto client = http::Client::build(options);
    if (!client) return err(client.error());
    http::Request request;
    request.url = url;
    auto response = client->send(request);
    if (!response) return err(response.error());
    auto shared = std::make_shared<http::Response>(std::move(*response));
    Reply reply;
    reply.status = shared->status();
    reply.content_length = shared->content_length();
    reply.next = [shared] { return shared->chunk(); };
    return reply;
  }
};

class ExecRelauncher final : public Relauncher {
 public:
  Result<void> exec(const fs::path& program, const std::vector<std::string>& argv) override {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execve(program.c_str(), args.data(), environ);
    return err(last_os_error_text());
  }
};

// Removes a folder tree when it goes out of scope.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn(kTarget, "could not remove " + path.string() + ": " + error_code_text(ec));
  }
};

// Work folders left behind by an update that was cut short (the process ended mid-way). A folder
// changed within the last hour may belong to another running copy of the program (automation
// runs are not single-instance) and is left alone.
void remove_stale_work_dirs(const fs::path& install_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (!name.starts_with(kWorkPrefix) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed < std::chrono::hours(1)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) log::info(kTarget, "removed the unfinished update folder " + it->path().string());
  }
}

Result<void> write_all(int fd, std::string_view data, const fs::path& where) {
  if (file_io::write_all(fd, data)) return ok();
  return err("could not write " + where.string() + ": " + last_os_error_text());
}

Json event(std::int64_t rid, const char* name) {
  Json payload = Json::object();
  payload["rid"] = rid;
  payload["event"] = name;
  return payload;
}

}  // namespace

std::shared_ptr<Fetcher> http_fetcher() { return std::make_shared<HttpFetcher>(); }

Relauncher& exec_relauncher() {
  static ExecRelauncher relauncher;
  return relauncher;
}

Settings settings_from(std::vector<std::string> endpoints, std::string pubkey, std::string current_version, const fs::path& executable,
                       const std::function<const char*(const char*)>& getenv) {
  Settings s;
  const char* endpoint = getenv("TARNWELL_UPDATER_ENDPOINT");
  s.endpoints = endpoint && *endpoint ? std::vector<std::string>{endpoint} : std::move(endpoints);
  const char* key = getenv("TARNWELL_UPDATER_PUBKEY");
  s.pubkey = key && *key ? std::string(key) : std::move(pubkey);
  s.current_version = std::move(current_version);
  s.install_dir = executable.parent_path();
  s.executable_name = executable.filename().string();
  return s;
}

Updater::Updater(Settings settings, std::shared_ptr<Fetcher> fetcher, Clock& clock, RenameFn rename)
    : settings_(std::move(settings)), fetcher_(std::move(fetcher)), clock_(clock), rename_(std::move(rename)) {}

Result<std::optional<FeedRelease>> Updater::fetch_feed() {
  if (settings_.endpoints.empty()) return err("The updater has no release feed configured");
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto attempt = [&]() -> Result<std::optional<FeedRelease>> {
      if (auto allowed = check_release_url(endpoint); !allowed) return err(allowed.error());
      auto reply = fetcher_->get(endpoint, kFeedTimeout);
      if (!reply) return err(reply.error());
      if (reply->status == 204) return std::optional<FeedRelease>{};
      if (reply->status != 200) return err(endpoint + " answered " + http::status_text(reply->status));
      std::string body;
      while (true) {
        auto piece = reply->next();
        if (!piece) return err(piece.error());
        if (!*piece) break;
        body += **piece;
        if (body.size() > kMaxFeedBytes) return err("the release feed at " + endpoint + " is larger than 1 MiB");
      }
      auto release = parse_feed(body, settings_.target);
      if (!release) return err(release.error());
      return std::optional<FeedRelease>{std::move(*release)};
    };
    auto result = attempt();
    if (result) return result;
    last_error = result.error();
    log::warn(kTarget, "release feed " + endpoint + ": " + last_error);
  }
  return err("Could not fetch a valid release JSON from the remote: " + last_error);
}

Result<Json> Updater::check() {
  if (settings_.pubkey.empty()) return err("The updater has no public key configured");
  if (auto key = minisign::parse_public_key(settings_.pubkey); !key) return err("The updater's " + key.error());
  auto fetched = fetch_feed();
  if (!fetched) return err(fetched.error());
  if (!*fetched) {
    log::info(kTarget, "the release feed has no release");
    return Json(nullptr);
  }
  FeedRelease& release = **fetched;
  auto newer = is_newer(release.version, settings_.current_version);
  if (!newer) return err(newer.error());
  if (!*newer) {
    log::info(kTarget, "up to date: the feed's version " + release.version + " is not newer than " + settings_.current_version);
    return Json(nullptr);
  }
  if (release.url.empty()) return err("invalid release feed: it has no archive for " + settings_.target);
  if (auto allowed = check_release_url(release.url); !allowed) return err(allowed.error());
  if (auto signature = minisign::parse_signature(release.signature); !signature) return err("invalid release feed: " + signature.error());

  Json answer = Json::object();
  std::int64_t rid = 0;
  {
    std::lock_guard lock(mu_);
    rid = next_rid_++;
    releases_[rid] = release;
  }
  answer["rid"] = rid;
  answer["version"] = release.version;
  answer["currentVersion"] = settings_.current_version;
  answer["date"] = release.date ? Json(*release.date) : Json(nullptr);
  answer["body"] = release.body ? Json(*release.body) : Json(nullptr);
  answer["rawJson"] = release.raw;
  log::info(kTarget, "release " + release.version + " is available (running " + settings_.current_version + ")");
  return answer;
}

Result<void> Updater::download_and_install(std::int64_t rid, const ProgressSink& progress) {
  FeedRelease release;
  {
    std::lock_guard lock(mu_);
    auto it = releases_.find(rid);
    if (it == releases_.end()) return err("No checked release has the id " + std::to_string(rid));
    release = it->second;
  }
  if (installing_.exchange(true)) return err("An update is already being installed");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{installing_};
  auto result = install(release, rid, progress);
  if (!result) log::error(kTarget, result.error());
  return result;
}

Result<void> Updater::install(const FeedRelease& release, std::int64_t rid, const ProgressSink& progress) {
  auto key = minisign::parse_public_key(settings_.pubkey);
  if (!key) return err("Failed to verify the update: " + key.error());
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return err("Failed to verify the update: " + signature.error());

  const fs::path& dir = settings_.install_dir;
  if (dir.empty() || settings_.executable_name.empty()) return err("Failed to install the update: the install folder is unknown");
  remove_stale_work_dirs(dir, clock_.now());
  std::string pattern = (dir / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return err("Failed to install the update: could not prepare a folder in " + dir.string() + ": " + last_os_error_text());
  WorkDir work{pattern};
  const fs::path archive = work.path / "release.tar.gz";

  // 1. Download.
  {
    const auto started = clock_.steady_now();
    auto reply = fetcher_->get(release.url, std::nullopt);
    if (!reply) return err("Failed to download the update: " + reply.error());
    if (reply->status != 200) return err("Failed to download the update: " + release.url + " answered " + http::status_text(reply->status));
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err("Failed to download the update: could not create " + archive.string() + ": " + last_os_error_text());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    Json first = event(rid, "started");
    first["contentLength"] = reply->content_length ? Json(*reply->content_length) : Json(nullptr);
    progress(first);
    std::uint64_t received = 0;
    std::size_t pending = 0;
    auto flush = [&] {
      if (pending == 0) return;
      Json step = event(rid, "progress");
      step["chunkLength"] = pending;
      progress(step);
      pending = 0;
    };
    while (true) {
      auto piece = reply->next();
      if (!piece) return err("Failed to download the update: " + piece.error());
      if (!*piece) break;
      if (auto w = write_all(fd, **piece, archive); !w) return err("Failed to download the update: " + w.error());
      received += (*piece)->size();
      pending += (*piece)->size();
      if (pending >= kProgressStep) flush();
    }
    flush();
    if (reply->content_length && *reply->content_length != received)
      return err("Failed to download the update: received " + std::to_string(received) + " of " +
                 std::to_string(*reply->content_length) + " bytes");
    progress(event(rid, "finished"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - started).count();
    log::info(kTarget, "downloaded release " + release.version + " (" + std::to_string(received) + " bytes in " + std::to_string(ms) + " ms)");
  }

  // 2. Verify, before anything is unpacked or installed.
  if (auto verified = minisign::verify_file(*key, *signature, archive); !verified)
    return err("Failed to verify the update: " + verified.error());
  log::info(kTarget, "the signature of release " + release.version + " verified with key " + minisign::key_id_text(key->key_id) +
                         " (" + signature->trusted_comment + ")");

  // 3. Unpack beside the install folder's entries, then swap them in.
  const fs::path root = work.path / "root", aside = work.path / "aside";
  if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir(aside.c_str(), 0700) != 0)
    return err("Failed to install the update: could not prepare " + work.path.string() + ": " + last_os_error_text());
  if (auto unpacked = unpack_archive(archive, root); !unpacked) return err("Failed to install the update: " + unpacked.error());
  if (auto checked = check_release_root(root, settings_.executable_name); !checked)
    return err("Failed to install the update: " + checked.error());
  if (auto swapped = swap_into(root, aside, dir, settings_.executable_name, rename_); !swapped)
    return err("Failed to install the update: " + swapped.error());
  {
    std::lock_guard lock(mu_);
    installed_ = release.version;
  }
  log::info(kTarget, "installed release " + release.version + " in " + dir.string() + "; it runs from the next start");
  return ok();
}

std::optional<std::string> Updater::installed_version() const {
  std::lock_guard lock(mu_);
  return installed_;
}

Result<void> Updater::relaunch(Relauncher& relauncher, const std::vector<std::string>& argv) const {
  const fs::path program = executable();
  if (::access(program.c_str(), X_OK) != 0) return err("Failed to restart the application: " + last_os_error_text());
  log::info(kTarget, "starting " + program.string());
  auto result = relauncher.exec(program, argv);
  if (!result) return err("Failed to restart the application: " + result.error());
  return ok();
}

}  // namespace tarnwell_lib::updater
