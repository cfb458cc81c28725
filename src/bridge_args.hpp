// Reading one command's arguments out of the call's JSON object, strictly: a value must already
// have the JSON type the argument needs (no conversions), integers must be whole JSON integers in
// range. Refusals read "invalid args `{key}` for command `{name}`: {reason}", the reason worded
// the way a JSON reader describes a mismatch ("invalid type: floating point `1.5`, expected u64").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib {

class CommandArgs {
 public:
  CommandArgs(std::string command, Json args, bool bytes_payload)
      : command_(std::move(command)), args_(std::move(args)), bytes_(bytes_payload) {}

  Result<std::string> text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<std::vector<std::string>> texts(const std::string& key) const;
  Result<std::uint16_t> port(const std::string& key) const;
  Result<std::uint64_t> u64(const std::string& key) const;
  Result<std::int64_t> i64(const std::string& key) const;
  Result<std::int32_t> i32(const std::string& key) const;
  Result<std::optional<std::uint32_t>> optional_u32(const std::string& key) const;
  Result<std::optional<std::uint64_t>> optional_u64(const std::string& key) const;
  // Any JSON value, null included; the key must be present.
  Result<Json> value(const std::string& key) const;

 private:
  // The value under key; nullptr when an optional argument is absent (missing or null).
  Result<const Json*> lookup(const std::string& key, bool required) const;
  Err refusal(const std::string& key, const std::string& reason) const;

  std::string command_;
  Json args_;
  bool bytes_;
};

// How a JSON reader names a value it did not expect: "integer `-1`", "string \"90\"", "null", ...
std::string describe_json_value(const Json& value);

}  // namespace tarnwell_lib
