#include "host/opener_service.hpp"

#include <algorithm>
#include <cctype>

#include "log.hpp"

namespace tarnwell_lib::host {

namespace {

constexpr const char* kTarget = "tarnwell_lib::host::opener";
constexpr std::size_t kMaxUrlBytes = 32 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<void> check_openable_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return err("refused to open the address: it is longer than 32 KiB");
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return err("refused to open the address: it contains control characters");
  auto colon = url.find(':');
  const std::string scheme = colon == std::string_view::npos ? std::string() : lower(url.substr(0, colon));
  const bool allowed = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  if (!allowed || colon + 1 == url.size())
    return err("refused to open \"" + std::string(url.substr(0, 200)) +
               "\": only http:, https:, mailto: and tel: addresses are opened");
  return ok();
}

Result<void> open_url(process::Runner& runner, const std::string& url) {
  if (auto checked = check_openable_url(url); !checked) return checked;
  process::Command command;
  command.program = "xdg-open";
  command.args = {url};
  // xdg-open may start the browser itself, which then holds xdg-open's output for as long as it
  // runs: the answer comes once xdg-open has exited, whatever it left running.
  command.wait_for = process::WaitFor::ProgramExit;
  auto out = runner.run(command);
  if (!out) return err("could not start xdg-open: " + out.error());
  if (!out->success()) {
    std::string text = out->exit_code ? "xdg-open failed with exit code " + std::to_string(*out->exit_code)
                                      : "xdg-open was ended by signal " + std::to_string(out->signal.value_or(0));
    if (!out->stderr_text.empty()) text += ": " + out->stderr_text;
    return err(text);
  }
  return ok();
}

Result<void> check_shell_open(std::string_view url, const std::vector<std::string>& prefixes) {
  if (auto checked = check_openable_url(url); !checked) return checked;
  const std::string low = lower(url.substr(0, 16));
  for (const auto& prefix : prefixes)
    if (low.starts_with(lower(prefix)) && url.size() > prefix.size()) return ok();
  std::string allowed;
  for (const auto& prefix : prefixes) allowed += (allowed.empty() ? "" : ", ") + prefix;
  return err("refused to open \"" + std::string(url.substr(0, 200)) + "\": only addresses beginning with " + allowed + " are opened");
}

namespace {

// Checks the address, then opens it off the main thread and answers.
void open_checked(const ServiceCall& call, const std::string& url, const Result<void>& checked, process::Runner& runner,
                  const Background& background) {
  if (!checked) {
    log::warn(kTarget, "window " + call.window + ": " + checked.error());
    call.answer(err(checked.error()));
    return;
  }
  background([runner = &runner, url, answer = call.answer] {
    auto opened = open_url(*runner, url);
    answer(opened ? Result<Json>(Json(nullptr)) : Result<Json>(err(opened.error())));
  });
}

}  // namespace

bool OpenerService::handle(ServiceCall& call) {
  if (call.name.operation != "open_url") return false;
  Args a(call);
  auto url = a.string("url");
  if (!url) return call.answer(err(url.error())), true;
  open_checked(call, *url, check_openable_url(*url), runner_, background_);
  return true;
}

bool ShellOpenService::handle(ServiceCall& call) {
  if (call.name.operation != "open") return false;
  Args a(call);
  auto path = a.string("path");
  if (!path) return call.answer(err(path.error())), true;
  auto with = a.optional_string("with");
  if (!with) return call.answer(err(with.error())), true;
  if (*with) return call.answer(err(a.refusal("with", "opening with a chosen program is not granted"))), true;
  open_checked(call, *path, check_shell_open(*path, prefixes_), runner_, background_);
  return true;
}

}  // namespace tarnwell_lib::host
