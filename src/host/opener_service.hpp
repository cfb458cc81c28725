// The URL opener: plugin:opener|open_url {url} opens an address in the desktop's default program
// (xdg-open, started with an argument vector). Only http:, https:, mailto: and tel: addresses are
// opened; everything else is refused before anything runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/services.hpp"
#include "process.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

// The address when it may be opened; else the refusal text. The scheme is compared without regard
// to case; control characters (NUL included) and addresses longer than 32 KiB are refused.
Result<void> check_openable_url(std::string_view url);

// Runs xdg-open with the address through `runner` and returns once xdg-open itself has exited (a
// browser it started keeps running). Error: the start failure, or "xdg-open failed with exit code
// N" (and its error output) when it reports a failure.
Result<void> open_url(process::Runner& runner, const std::string& url);

class OpenerService final : public PlatformService {
 public:
  // `background` runs a task off the main thread (xdg-open may take a while to hand over).
  using Background = std::function<void(std::function<void()>)>;
  OpenerService(process::Runner& runner, Background background) : runner_(runner), background_(std::move(background)) {}
  std::string service() const override { return "opener"; }
  bool handle(ServiceCall& call) override;

 private:
  process::Runner& runner_;
  Background background_;
};

}  // namespace tarnwell_lib::host
