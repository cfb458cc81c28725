// Read-only file access for the pages (plugin:fs|*), limited to the folders the manifest grants:
// each granted folder itself and the entries directly inside it, never deeper. Paths are checked
// on their real location (symbolic links resolved), so a link never leads a page out of scope.
//
//   exists {path, options?}              -> boolean
//   stat / lstat {path, options?}        -> file information (lstat does not follow a final link)
//   open {path, options?}                -> rid of a file opened for reading (write, append,
//                                           truncate, create and createNew are refused)
//   read {rid, len}                      -> up to len bytes as a list of numbers ([] at the end)
//   seek {rid, offset, whence}           -> the new offset (whence 0 start, 1 current, 2 end)
//   fstat {rid}                          -> file information of an open file
//   read_dir {path, options?}            -> [{name, isDirectory, isFile, isSymlink}] by name
//   read_file {path, options?}           -> the bytes as a list of numbers (16 MiB at most)
//   read_text_file {path, options?}      -> the text (UTF-8; invalid bytes become U+FFFD)
//   read_text_file_lines {path, options?}-> rid of a line reader
//   read_text_file_lines_next {rid}      -> the next line without its line break, or null at the
//                                           end (the reader is then closed)
//   watch {paths, options?}              -> rid; changes reach the calling window as "fs://watch"
//                                           {rid, kind: "create"|"modify"|"remove", paths}
//   unwatch {rid}                        -> null
// and plugin:resources|close {rid} closes an open file, line reader or watch.
//
// `options.baseDir` ("AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog") makes `path`
// relative to that granted folder; without it paths must be absolute. Resource ids belong to the
// window that made them; a window holds at most 64 at a time, and they are dropped when its page
// goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/services.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

inline constexpr const char* kFsWatchEvent = "fs://watch";

struct FsRoot {
  std::string name;  // "AppData", as `options.baseDir` names it
  std::filesystem::path path;
};

// The granted folders of the manifest's fs scope ("$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
// "$APPCACHE", "$APPLOG"), resolved to this user's folders.
std::vector<FsRoot> fs_roots(const std::vector<std::string>& scope);
// True for one of those folder variables ("$APPDATA"); the manifest refuses any other.
bool is_fs_root_variable(std::string_view variable);

struct FsTarget {
  std::filesystem::path path;  // real path when followed; the entry itself otherwise
  bool missing = false;        // nothing there (or a link to nothing)
};

class FsScope {
 public:
  // `denied_names`: entries never given to the pages, whatever folder they are in.
  FsScope(std::vector<FsRoot> roots, std::vector<std::string> denied_names);
  // Checks a path a page names. `follow`: a final symbolic link is followed and its target must be
  // in scope too. Refused ("forbidden path ..."): NUL, "..", relative paths without a base folder,
  // anything that is neither a granted folder nor directly inside one, and denied entries.
  Result<FsTarget> resolve(std::string_view path, const std::optional<std::string>& base_dir, bool follow) const;

 private:
  std::vector<FsRoot> roots_;
  std::vector<std::string> denied_;
};

// Made with std::make_shared: its background tasks hold it.
class FsService final : public PlatformService, public std::enable_shared_from_this<FsService> {
 public:
  using EmitTo = std::function<void(const std::string& label, const std::string& event, const Json& payload)>;
  FsService(FsScope scope, Background background, EmitTo emit_to);
  ~FsService() override;
  std::string service() const override { return "fs"; }
  bool handle(ServiceCall& call) override;

  // plugin:resources|close: closes one resource of the calling window.
  Result<void> close(const std::string& window, std::uint64_t rid);
  // The window's page went away (closed or loading a new document): its resources are dropped.
  void release_window(const std::string& window);

  struct Resource;
  class Watcher;

 private:
  Result<Json> run(const ServiceCall& call);
  Result<std::uint64_t> add(const std::string& window, std::shared_ptr<Resource> resource);
  Result<std::shared_ptr<Resource>> find(const std::string& window, std::uint64_t rid);
  Watcher* watcher();
  Result<Watcher*> start_watcher();

  FsScope scope_;
  Background background_;
  EmitTo emit_to_;
  std::mutex mu_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Resource>> resources_;
  std::unique_ptr<Watcher> watcher_;
};

// plugin:resources|close {rid}: the resources the pages hold (open files, line readers, watches).
class ResourcesService final : public PlatformService {
 public:
  explicit ResourcesService(FsService& fs) : fs_(fs) {}
  std::string service() const override { return "resources"; }
  bool handle(ServiceCall& call) override;

 private:
  FsService& fs_;
};

}  // namespace tarnwell_lib::host
