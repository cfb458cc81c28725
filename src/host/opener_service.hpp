// Opening addresses in the desktop's default program (xdg-open, started with an argument vector):
// - the URL opener, plugin:opener|open_url {url}: http:, https:, mailto: and tel: addresses;
// - the shell's open, plugin:shell|open {path, with?}: addresses that begin with one of the
//   manifest's shell prefixes ("mailto:", "tel:", "http://", "https://"); naming a program in
//   `with` is refused.
// Everything else is refused before anything runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// xdg-open runs in the background: it may take a while to hand over.
class OpenerService final : public PlatformService {
 public:
  OpenerService(process::Runner& runner, Background background) : runner_(runner), background_(std::move(background)) {}
  std::string service() const override { return "opener"; }
  bool handle(ServiceCall& call) override;

 private:
  process::Runner& runner_;
  Background background_;
};

// The address when the shell may open it: an openable address (above) that begins with one of
// `prefixes` (compared without regard to case) and has more after it.
Result<void> check_shell_open(std::string_view url, const std::vector<std::string>& prefixes);

class ShellOpenService final : public PlatformService {
 public:
  ShellOpenService(std::vector<std::string> prefixes, process::Runner& runner, Background background)
      : prefixes_(std::move(prefixes)), runner_(runner), background_(std::move(background)) {}
  std::string service() const override { return "shell"; }
  bool handle(ServiceCall& call) override;

 private:
  std::vector<std::string> prefixes_;
  process::Runner& runner_;
  Background background_;
};

}  // namespace tarnwell_lib::host
