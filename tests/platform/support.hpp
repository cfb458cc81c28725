// Small helpers of the platform-service tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/manifest.hpp"
#include "host/services.hpp"
#include "process.hpp"

namespace tarnwell_lib::testing {

// Records every command and answers each with the same output (or start error).
class RecordingRunner final : public process::Runner {
 public:
  Result<process::Output> run(const process::Command& command) override {
    calls.push_back(command);
    if (start_error) return err(*start_error);
    return output;
  }
  std::vector<process::Command> calls;
  process::Output output{.exit_code = 0, .signal = {}, .stdout_text = {}, .stderr_text = {}};
  std::optional<std::string> start_error;
};

// The one answer of a platform call.
struct Answer {
  std::vector<Result<Json>> got;
  std::function<void(Result<Json>)> sink() {
    return [this](Result<Json> r) { got.push_back(std::move(r)); };
  }
};

inline host::ServiceCall service_call(const std::string& service, const std::string& op, Json args, Answer& answer,
                                      const std::string& window = "main") {
  return host::ServiceCall{host::PluginName{service, op}, std::move(args), false, window, answer.sink()};
}

// Routes one call as a page of `window` sends it; answers its one answer.
inline Result<Json> route(host::ServiceRouter& router, const std::string& service, const std::string& op, Json args,
                          const std::string& window = "main") {
  Answer answer;
  router.route(service_call(service, op, std::move(args), answer, window));
  EXPECT_EQ(answer.got.size(), 1u) << service << "|" << op;
  return answer.got.empty() ? Result<Json>(err("no answer")) : answer.got[0];
}

// The application's manifest, as built in.
inline const host::Manifest& manifest() {
  static const host::Manifest m = host::parse_manifest(host::embedded_manifest_text()).value();
  return m;
}

}  // namespace tarnwell_lib::testing
