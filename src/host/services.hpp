// Platform services the pages reach with invoke("plugin:<service>|<operation>", args). The router
// checks the calling window's permission set, finds the service and makes sure every call gets
// exactly one answer. The GUI-free services live here; the shell adds window, webview and
// process control.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events.hpp"
#include "host/bridge_protocol.hpp"
#include "host/manifest.hpp"
#include "json.hpp"
#include "log.hpp"
#include "result.hpp"
#include "store.hpp"

namespace tarnwell_lib::host {

// Runs a task off the main thread (the runtime's worker pool; tests run it at once).
using Background = std::function<void(std::function<void()>)>;

// How a service reports to one window (the file watcher, the tray icon): the bus's emit_to, whose
// failure (no such window) is dropped. It shares the bus, so a service that lives on past the
// application's context (in the router, the shell's callbacks or a running task) and reports from
// its own thread never reaches a bus that is gone.
using EmitToWindow = std::function<void(const std::string& label, const std::string& event, const Json& payload)>;
EmitToWindow emit_to_window(std::shared_ptr<EventBus> bus);

struct ServiceCall {
  PluginName name;
  Json args;
  bool bytes_payload = false;
  std::string window;  // label of the calling window
  std::function<void(Result<Json>)> answer;
};

class PlatformService {
 public:
  virtual ~PlatformService() = default;
  virtual std::string service() const = 0;
  // Returns false (without answering) when the operation is not one of this service's.
  virtual bool handle(ServiceCall& call) = 0;
};

class ServiceRouter {
 public:
  explicit ServiceRouter(PermissionTable permissions);
  void add(std::shared_ptr<PlatformService> service);
  // Answers exactly once: not granted, unknown service or operation, a throwing handler and
  // every service's own answer included.
  void route(ServiceCall call);
  const PermissionTable& permissions() const { return permissions_; }

 private:
  PermissionTable permissions_;
  std::map<std::string, std::shared_ptr<PlatformService>, std::less<>> services_;
};

// Reads the arguments of one platform call. Refusals use the command bridge's wording:
// "invalid args `key` for command `plugin:store|get`: missing required key key".
class Args {
 public:
  Args(const ServiceCall& call);
  Result<std::string> string(const std::string& key) const;
  Result<std::optional<std::string>> optional_string(const std::string& key) const;
  Result<bool> boolean(const std::string& key) const;
  Result<double> number(const std::string& key) const;
  Result<std::int64_t> integer(const std::string& key, std::int64_t min, std::int64_t max) const;
  Result<std::optional<std::int64_t>> optional_integer(const std::string& key, std::int64_t min, std::int64_t max) const;
  // Any JSON value; missing is refused.
  Result<Json> value(const std::string& key) const;
  std::string refusal(const std::string& key, const std::string& reason) const;

 private:
  const Json* find(const std::string& key) const;
  const Json& args_;
  bool bytes_;
  std::string command_;
};

// ---- settings store: plugin:store|* ----
// Every operation takes an optional "path" (the store's file name, default "store.json").
// get -> {"exists": bool, "value": any}; set {key, value} -> null; delete {key} -> bool;
// has {key} -> bool; keys -> [text]; values -> [any]; entries -> [[key, value]]; length -> n;
// clear / reset -> null; save / reload -> null or the error; load / get_store -> null.
// Every change (from any opener, native or page) is sent to every window as "store://change"
// {path, key (null for clear/reload), value (null unless set), exists (true for set),
//  kind ("set"|"delete"|"clear"|"reload")}.
class StoreService final : public PlatformService {
 public:
  using Opener = std::function<Result<std::shared_ptr<store::Store>>(const std::string& file_name)>;
  using Emitter = std::function<void(const std::string& event, const Json& payload)>;
  StoreService(Opener opener, Emitter emitter);
  ~StoreService() override;
  std::string service() const override { return "store"; }
  bool handle(ServiceCall& call) override;
  static Json change_payload(const std::string& path, const store::Change& change);

 private:
  Result<std::shared_ptr<store::Store>> open(const std::string& file_name);
  Opener opener_;
  Emitter emitter_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::shared_ptr<store::Store>, store::Store::ListenerId>> open_;
};

// A plain file name: not empty, no '/', no NUL, not "." or "..", at most 255 bytes.
bool is_plain_file_name(std::string_view name);

// ---- operating system: plugin:os|platform, type, arch, family, version ----
class OsService final : public PlatformService {
 public:
  std::string service() const override { return "os"; }
  bool handle(ServiceCall& call) override;
};

// ---- application information: plugin:app|version, name, identifier, shell_version,
// bundle_type, default_window_icon ----
class AppService final : public PlatformService {
 public:
  AppService(Identity identity, std::string shell_version);
  std::string service() const override { return "app"; }
  bool handle(ServiceCall& call) override;

 private:
  Identity identity_;
  std::string shell_version_;
};

// ---- log records from the pages: plugin:log|log {level, message, location} ----
// level: "trace" | "debug" | "info" | "warn" | "error" (or 1..5); the record's target is
// "webview:" followed by the location the page passes.
class LogService final : public PlatformService {
 public:
  std::string service() const override { return "log"; }
  bool handle(ServiceCall& call) override;
};

// ---- events from the pages: plugin:event|emit {event, payload}, emit_to {target, event, payload} ----
class EventService final : public PlatformService {
 public:
  explicit EventService(EventBus& bus);
  std::string service() const override { return "event"; }
  bool handle(ServiceCall& call) override;

 private:
  EventBus& bus_;
};

}  // namespace tarnwell_lib::host
