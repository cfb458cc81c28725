#include "host/services.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <limits>

namespace tarnwell_lib::host {

namespace {

constexpr const char* kTarget = "tarnwell_lib::host";

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating-point number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "bytes";
    default: return "unknown value";
  }
}

}  // namespace

// ---------------------------------------------------------------- router

EmitToWindow emit_to_window(std::shared_ptr<EventBus> bus) {
  return [bus = std::move(bus)](const std::string& label, const std::string& event, const Json& payload) {
    (void)bus->emit_to(label, event, payload);
  };
}

ServiceRouter::ServiceRouter(PermissionTable permissions) : permissions_(std::move(permissions)) {}

void ServiceRouter::add(std::shared_ptr<PlatformService> service) {
  std::string name = service->service();
  services_[name] = std::move(service);
}

void ServiceRouter::route(ServiceCall call) {
  if (!permissions_.allowed(call.name, call.window)) {
    call.answer(err(not_allowed_text(call.name, call.window)));
    return;
  }
  auto it = services_.find(call.name.service);
  if (it == services_.end()) {
    call.answer(err("plugin:" + call.name.service + "|" + call.name.operation + " is not available in this version"));
    return;
  }
  // One answer at most, whatever the handler does.
  auto answered = std::make_shared<bool>(false);
  auto inner = std::move(call.answer);
  auto once = [answered, inner](Result<Json> r) mutable {
    if (*answered) return;
    *answered = true;
    inner(std::move(r));
  };
  call.answer = once;
  bool handled = false;
  try {
    handled = it->second->handle(call);
  } catch (const std::exception& e) {
    log::error(kTarget, "plugin:" + call.name.service + "|" + call.name.operation + " failed: " + e.what());
    call.answer(err(std::string("plugin:") + call.name.service + "|" + call.name.operation + " failed: " + e.what()));
    return;
  }
  if (!handled) call.answer(err("plugin:" + call.name.service + "|" + call.name.operation + " is not available in this version"));
}

// ---------------------------------------------------------------- arguments

Args::Args(const ServiceCall& call)
    : args_(call.args), bytes_(call.bytes_payload), command_("plugin:" + call.name.service + "|" + call.name.operation) {}

std::string Args::refusal(const std::string& key, const std::string& reason) const {
  return "invalid args `" + key + "` for command `" + command_ + "`: " + reason;
}

const Json* Args::find(const std::string& key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

#define TARNWELL_ARGS_PRELUDE(key)                                                                        \
  if (bytes_) return err("command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload"); \
  if (!args_.is_object()) return err(refusal(key, "expected an object of arguments, found " + kind_of(args_)));

Result<std::string> Args::string(const std::string& key) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v) return err(refusal(key, "command " + command_ + " missing required key " + key));
  if (!v->is_string()) return err(refusal(key, "invalid type: " + kind_of(*v) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(const std::string& key) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err(refusal(key, "invalid type: " + kind_of(*v) + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(const std::string& key) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v) return err(refusal(key, "command " + command_ + " missing required key " + key));
  if (!v->is_boolean()) return err(refusal(key, "invalid type: " + kind_of(*v) + ", expected a boolean"));
  return v->get<bool>();
}

Result<double> Args::number(const std::string& key) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v) return err(refusal(key, "command " + command_ + " missing required key " + key));
  if (!v->is_number()) return err(refusal(key, "invalid type: " + kind_of(*v) + ", expected a number"));
  double d = v->get<double>();
  if (!std::isfinite(d)) return err(refusal(key, "expected a finite number"));
  return d;
}

Result<std::int64_t> Args::integer(const std::string& key, std::int64_t min, std::int64_t max) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v) return err(refusal(key, "command " + command_ + " missing required key " + key));
  auto r = optional_integer(key, min, max);
  if (!r) return err(r.error());
  return **r;
}

Result<std::optional<std::int64_t>> Args::optional_integer(const std::string& key, std::int64_t min, std::int64_t max) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  std::string range = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || static_cast<std::int64_t>(u) > max ||
        static_cast<std::int64_t>(u) < min)
      return err(refusal(key, "invalid value: integer `" + std::to_string(u) + "`, expected " + range));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i < min || i > max) return err(refusal(key, "invalid value: integer `" + std::to_string(i) + "`, expected " + range));
    return std::optional<std::int64_t>(i);
  }
  return err(refusal(key, "invalid type: " + kind_of(*v) + ", expected " + range));
}

Result<Json> Args::value(const std::string& key) const {
  TARNWELL_ARGS_PRELUDE(key)
  const Json* v = find(key);
  if (!v) return err(refusal(key, "command " + command_ + " missing required key " + key));
  return *v;
}

#undef TARNWELL_ARGS_PRELUDE

// ---------------------------------------------------------------- store

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

StoreService::StoreService(Opener opener, Emitter emitter) : opener_(std::move(opener)), emitter_(std::move(emitter)) {}

StoreService::~StoreService() {
  std::lock_guard lock(mu_);
  for (auto& [path, entry] : open_) entry.first->unsubscribe(entry.second);
}

Json StoreService::change_payload(const std::string& path, const store::Change& change) {
  Json p = Json::object();
  p["path"] = path;
  p["key"] = nullptr;
  p["value"] = nullptr;
  p["exists"] = false;
  switch (change.kind) {
    case store::Change::Kind::Set: p["kind"] = "set"; break;
    case store::Change::Kind::Delete: p["kind"] = "delete"; break;
    case store::Change::Kind::Clear: p["kind"] = "clear"; break;
    case store::Change::Kind::Reload: p["kind"] = "reload"; break;
  }
  bool keyed = change.kind == store::Change::Kind::Set || change.kind == store::Change::Kind::Delete;
  p["key"] = keyed ? Json(change.key) : Json(nullptr);
  p["value"] = change.kind == store::Change::Kind::Set && change.value ? *change.value : Json(nullptr);
  p["exists"] = change.kind == store::Change::Kind::Set;
  return p;
}

Result<std::shared_ptr<store::Store>> StoreService::open(const std::string& file_name) {
  if (!is_plain_file_name(file_name)) return err("invalid store file name \"" + file_name + "\": expected a plain file name");
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(file_name);
    if (it != open_.end()) return it->second.first;
  }
  auto opened = opener_(file_name);
  if (!opened) return err(opened.error());
  std::shared_ptr<store::Store> s = *opened;
  std::lock_guard lock(mu_);
  auto it = open_.find(file_name);
  if (it != open_.end()) return it->second.first;
  Emitter emit = emitter_;
  auto id = s->subscribe([emit, file_name](const store::Change& change) {
    if (emit) emit("store://change", change_payload(file_name, change));
  });
  open_[file_name] = {s, id};
  return s;
}

bool StoreService::handle(ServiceCall& call) {
  static const std::set<std::string> ops = {"load", "get_store", "get", "set", "has", "delete", "clear", "reset",
                                            "keys", "values", "entries", "length", "reload", "save"};
  const std::string& op = call.name.operation;
  if (!ops.contains(op)) return false;
  Args a(call);
  auto path = a.optional_string("path");
  if (!path) return call.answer(err(path.error())), true;
  auto opened = open(path->value_or(store::kDefaultFile));
  if (!opened) return call.answer(err(opened.error())), true;
  store::Store& s = **opened;

  if (op == "load" || op == "get_store") return call.answer(Json(nullptr)), true;
  if (op == "get" || op == "has" || op == "delete") {
    auto key = a.string("key");
    if (!key) return call.answer(err(key.error())), true;
    if (op == "has") return call.answer(Json(s.has(*key))), true;
    if (op == "delete") return call.answer(Json(s.remove(*key))), true;
    auto v = s.get(*key);
    Json out = Json::object();
    out["exists"] = v.has_value();
    out["value"] = v ? *v : Json(nullptr);
    return call.answer(std::move(out)), true;
  }
  if (op == "set") {
    auto key = a.string("key");
    if (!key) return call.answer(err(key.error())), true;
    auto value = a.value("value");
    if (!value) return call.answer(err(value.error())), true;
    s.set(*key, std::move(*value));
    return call.answer(Json(nullptr)), true;
  }
  if (op == "keys") return call.answer(Json(s.keys())), true;
  if (op == "length") return call.answer(Json(s.length())), true;
  if (op == "values" || op == "entries") {
    Json all = s.entries();
    Json out = Json::array();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (op == "values") out.push_back(it.value());
      else out.push_back(Json::array({it.key(), it.value()}));
    }
    return call.answer(std::move(out)), true;
  }
  if (op == "clear" || op == "reset") return s.clear(), call.answer(Json(nullptr)), true;
  if (op == "save" || op == "reload") {
    auto r = op == "save" ? s.save() : s.reload();
    return call.answer(r ? Result<Json>(Json(nullptr)) : Result<Json>(err(r.error()))), true;
  }
  return false;
}

// ---------------------------------------------------------------- os

bool OsService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  if (op == "platform" || op == "type") return call.answer(Json("linux")), true;
  if (op == "family") return call.answer(Json("unix")), true;
  struct utsname u {};
  bool have = uname(&u) == 0;
  if (op == "arch") {
    std::string m = have ? u.machine : "";
    if (m == "amd64") m = "x86_64";
    if (m == "arm64") m = "aarch64";
    return call.answer(Json(m)), true;
  }
  if (op == "version") return call.answer(Json(have ? std::string(u.release) : std::string())), true;
  return false;
}

// ---------------------------------------------------------------- app

AppService::AppService(Identity identity, std::string shell_version)
    : identity_(std::move(identity)), shell_version_(std::move(shell_version)) {}

bool AppService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  if (op == "version") return call.answer(Json(identity_.version)), true;
  if (op == "name") return call.answer(Json(identity_.product_name)), true;
  if (op == "identifier") return call.answer(Json(identity_.identifier)), true;
  if (op == "shell_version") return call.answer(Json(shell_version_)), true;
  if (op == "bundle_type") return call.answer(Json("deb")), true;
  if (op == "default_window_icon") return call.answer(Json(nullptr)), true;
  return false;
}

// ---------------------------------------------------------------- log

bool LogService::handle(ServiceCall& call) {
  if (call.name.operation != "log") return false;
  Args a(call);
  auto level_value = a.value("level");
  if (!level_value) return call.answer(err(level_value.error())), true;
  std::optional<log::Level> level;
  const Json& lv = *level_value;
  if (lv.is_string()) {
    const auto& s = lv.get_ref<const std::string&>();
    if (s == "trace") level = log::Level::Trace;
    else if (s == "debug") level = log::Level::Debug;
    else if (s == "info") level = log::Level::Info;
    else if (s == "warn") level = log::Level::Warn;
    else if (s == "error") level = log::Level::Error;
  } else if (lv.is_number_integer() || lv.is_number_unsigned()) {
    auto n = lv.get<std::int64_t>();
    if (n >= 1 && n <= 5) level = static_cast<log::Level>(n - 1);
  }
  if (!level) return call.answer(err(a.refusal("level", "expected one of trace, debug, info, warn, error"))), true;
  auto message = a.string("message");
  if (!message) return call.answer(err(message.error())), true;
  auto location = a.optional_string("location");
  if (!location) return call.answer(err(location.error())), true;
  log::write(*level, "webview:" + location->value_or(call.window), *message);
  return call.answer(Json(nullptr)), true;
}

// ---------------------------------------------------------------- events

EventService::EventService(EventBus& bus) : bus_(bus) {}

bool EventService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  if (op != "emit" && op != "emit_to") return false;
  Args a(call);
  auto event = a.string("event");
  if (!event) return call.answer(err(event.error())), true;
  if (!is_valid_event_name(*event))
    return call.answer(err(a.refusal("event", "event names may only hold letters, digits, '-', '/', ':' and '_'"))), true;
  Json payload = nullptr;
  if (call.args.is_object() && call.args.contains("payload")) payload = call.args.at("payload");
  Result<void> sent;
  if (op == "emit") {
    sent = bus_.emit(*event, payload);
  } else {
    auto target = a.string("target");
    if (!target) return call.answer(err(target.error())), true;
    sent = bus_.emit_to(*target, *event, payload);
  }
  call.answer(sent ? Result<Json>(Json(nullptr)) : Result<Json>(err(sent.error())));
  return true;
}

}  // namespace tarnwell_lib::host
