#include "bridge_args.hpp"

#include <limits>

namespace tarnwell_lib {

namespace {

std::string invalid_type(const Json& found, const std::string& expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + expected;
}

// A whole JSON integer within [min, max], or the reader's description of why not.
Result<std::int64_t> signed_in_range(const Json& v, std::int64_t min, std::int64_t max, const std::string& expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return err("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) return err("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
    return i;
  }
  return err(invalid_type(v, expected));
}

Result<std::uint64_t> unsigned_in_range(const Json& v, std::uint64_t max, const std::string& expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return err("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
    return u;
  }
  if (v.is_number_integer()) {  // a value built in code rather than parsed may be signed
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return err("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
    }
    return static_cast<std::uint64_t>(i);
  }
  return err(invalid_type(v, expected));
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

Err CommandArgs::refusal(const std::string& key, const std::string& reason) const {
  return err("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

Result<const Json*> CommandArgs::lookup(const std::string& key, bool required) const {
  if (bytes_) {
    return err("command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  if (!args_.is_object()) return refusal(key, invalid_type(args_, "a map"));
  const auto it = args_.find(key);
  if (it == args_.end()) {
    if (required) return refusal(key, "command " + command_ + " missing required key " + key);
    return static_cast<const Json*>(nullptr);
  }
  if (!required && it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::string> CommandArgs::text(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  if (!(*v)->is_string()) return refusal(key, invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(const std::string& key) const {
  auto v = lookup(key, false);
  if (!v) return Err{v.error()};
  if (*v == nullptr) return std::optional<std::string>{};
  if (!(*v)->is_string()) return refusal(key, invalid_type(**v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::vector<std::string>> CommandArgs::texts(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  if (!(*v)->is_array()) return refusal(key, invalid_type(**v, "a sequence"));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_string()) return refusal(key, invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint16_t> CommandArgs::port(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  auto n = unsigned_in_range(**v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return refusal(key, n.error());
  return static_cast<std::uint16_t>(*n);
}

Result<std::uint64_t> CommandArgs::u64(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  auto n = unsigned_in_range(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return refusal(key, n.error());
  return *n;
}

Result<std::int64_t> CommandArgs::i64(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  auto n = signed_in_range(**v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
  if (!n) return refusal(key, n.error());
  return *n;
}

Result<std::int32_t> CommandArgs::i32(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  auto n = signed_in_range(**v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
  if (!n) return refusal(key, n.error());
  return static_cast<std::int32_t>(*n);
}

Result<std::optional<std::uint32_t>> CommandArgs::optional_u32(const std::string& key) const {
  auto v = lookup(key, false);
  if (!v) return Err{v.error()};
  if (*v == nullptr) return std::optional<std::uint32_t>{};
  auto n = unsigned_in_range(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return refusal(key, n.error());
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_u64(const std::string& key) const {
  auto v = lookup(key, false);
  if (!v) return Err{v.error()};
  if (*v == nullptr) return std::optional<std::uint64_t>{};
  auto n = unsigned_in_range(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return refusal(key, n.error());
  return std::optional<std::uint64_t>(*n);
}

Result<Json> CommandArgs::value(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return Err{v.error()};
  return **v;
}

}  // namespace tarnwell_lib
