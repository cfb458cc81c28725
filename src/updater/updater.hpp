// The updater: finds a newer release in the release feed, downloads its archive, verifies the
// archive's minisign signature against the application's public key and only then installs it
// into the install folder (see install.hpp); the restart then starts the new executable.
//
// Seams: the HTTP fetcher, the clock, the install folder and executable name (Settings) and the
// process relauncher, so that every step can be run in tests without a network or a new process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "json.hpp"
#include "result.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"

namespace tarnwell_lib::updater {

inline constexpr const char* kTarget = "tarnwell_lib::updater";
inline constexpr const char* kProgressEvent = "updater://progress";

// HTTP GET seam.
class Fetcher {
 public:
  struct Reply {
    int status = 0;
    std::optional<std::uint64_t> content_length;
    // The next piece of the body; nullopt at its end.
    std::function<Result<std::optional<std::string>>()> next;
  };
  virtual ~Fetcher() = default;
  virtual Result<Reply> get(const std::string& url, std::optional<std::chrono::milliseconds> timeout) = 0;
};
// The real one: http::Client (libcurl).
std::shared_ptr<Fetcher> http_fetcher();

// Process seam: replaces this process by `program` run with `argv` (argv[0] included) and the
// same environment. Returns only when that fails.
class Relauncher {
 public:
  virtual ~Relauncher() = default;
  virtual Result<void> exec(const std::filesystem::path& program, const std::vector<std::string>& argv) = 0;
};
// execve(2).
Relauncher& exec_relauncher();

struct Settings {
  std::vector<std::string> endpoints;  // release feed addresses, tried in order
  std::string pubkey;                  // minisign public key file as base64; empty: none
  std::string current_version;         // the running application's version
  std::string target = platform_target();
  std::filesystem::path install_dir;   // folder of the running executable
  std::string executable_name;         // its file name
};

// The updater's settings: the manifest's endpoints and public key, each replaced by the
// environment variable TARNWELL_UPDATER_ENDPOINT or TARNWELL_UPDATER_PUBKEY when that is set
// and not empty (development builds and tests point the app at a local feed and its key);
// the install folder and executable name from `executable` (the running program's path).
Settings settings_from(std::vector<std::string> endpoints, std::string pubkey, std::string current_version,
                       const std::filesystem::path& executable,
                       const std::function<const char*(const char*)>& getenv = [](const char* n) { return std::getenv(n); });

class Updater {
 public:
  // Time limit of one feed request.
  static constexpr std::chrono::milliseconds kFeedTimeout{20000};
  // Bytes gathered before a progress event is sent (the last piece is always sent).
  static constexpr std::size_t kProgressStep = 64 * 1024;

  Updater(Settings settings, std::shared_ptr<Fetcher> fetcher, Clock& clock, RenameFn rename = system_rename());

  // null when the feed's version is not newer than the running one (or the feed answers 204);
  // otherwise {rid, version, currentVersion, date, body, rawJson}. The handle names this release
  // for download_and_install for the life of the updater.
  Result<Json> check();

  // Downloads the checked release `rid`, sending {rid, event: "started", contentLength},
  // {rid, event: "progress", chunkLength} and {rid, event: "finished"} to `progress` in that
  // order; verifies the archive; unpacks and installs it. Nothing in the install folder changes
  // unless the signature verified and the whole release could be unpacked.
  using ProgressSink = std::function<void(const Json& payload)>;
  Result<void> download_and_install(std::int64_t rid, const ProgressSink& progress);

  // The version installed by download_and_install in this run, if any.
  std::optional<std::string> installed_version() const;

  // The executable that a restart runs: <install folder>/<executable name> (after an update,
  // the new release's executable).
  std::filesystem::path executable() const { return settings_.install_dir / settings_.executable_name; }

  // Replaces this process with executable() and `argv`; returns only on failure
  // ("Failed to restart the application: ...").
  Result<void> relaunch(Relauncher& relauncher, const std::vector<std::string>& argv) const;

  const Settings& settings() const { return settings_; }

 private:
  // nullopt when the feed says there is no release (204).
  Result<std::optional<FeedRelease>> fetch_feed();
  Result<void> install(const FeedRelease& release, std::int64_t rid, const ProgressSink& progress);

  Settings settings_;
  std::shared_ptr<Fetcher> fetcher_;
  Clock& clock_;
  RenameFn rename_;
  mutable std::mutex mu_;
  std::int64_t next_rid_ = 1;
  std::map<std::int64_t, FeedRelease> releases_;
  std::optional<std::string> installed_;
  std::atomic<bool> installing_{false};
};

}  // namespace tarnwell_lib::updater
