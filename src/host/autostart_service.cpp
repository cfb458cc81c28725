#include "host/autostart_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_io.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"

namespace tarnwell_lib::host {

namespace {

constexpr const char* kTarget = "tarnwell_lib::host::autostart";

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::filesystem::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = config && *config && config[0] == '/' ? std::filesystem::path(config)
                                                                     : paths::home_dir() / ".config";
  return base / "autostart";
}

Result<std::string> desktop_exec_arg(const std::string& arg) {
  if (has_control(arg)) return err("an Exec argument cannot hold control characters");
  // Quoting rules of the Exec key: reserved characters need a quoted argument, in which '"', '`',
  // '$' and '\' are escaped with '\'; '%' is doubled (field codes). Then the key's value as a whole
  // escapes '\' once more.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string inner;
  for (char c : arg) {
    if (c == '%') {
      inner += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    inner += c;
  }
  std::string value = quote ? "\"" + inner + "\"" : inner;
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostart_entry_text(const std::string& name, const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) {
  if (has_control(name)) return err("the application name cannot hold control characters");
  auto exec = desktop_exec_arg(executable.string());
  if (!exec) return err(exec.error());
  std::string line = *exec;
  for (const auto& a : args) {
    auto quoted = desktop_exec_arg(a);
    if (!quoted) return err(quoted.error());
    line += " " + *quoted;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Exec=" + line + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Autostart::Autostart(std::string identifier, std::string name, std::filesystem::path executable)
    : identifier_(std::move(identifier)), name_(std::move(name)), executable_(std::move(executable)) {}

std::filesystem::path Autostart::entry_path() const { return autostart_dir() / (identifier_ + ".desktop"); }

Result<void> Autostart::enable() const {
  if (!is_plain_file_name(identifier_ + ".desktop")) return err("the application identifier is not a plain file name");
  auto text = autostart_entry_text(name_, executable_, kAutostartArgs);
  if (!text) return err(text.error());
  const auto path = entry_path();
  if (auto made = paths::ensure_dir(path.parent_path()); !made)
    return err("could not create " + path.parent_path().string() + ": " + made.error());
  if (auto written = file_io::write_file_atomically(path, *text, 0644); !written)
    return err("could not write " + path.string() + ": " + written.error());
  log::info(kTarget, "launch at login enabled: " + path.string());
  return ok();
}

Result<void> Autostart::disable() const {
  const auto path = entry_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err("could not remove " + path.string() + ": " + last_os_error_text());
  log::info(kTarget, "launch at login disabled");
  return ok();
}

bool Autostart::is_enabled() const {
  struct stat st {};
  return ::stat(entry_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool AutostartService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  auto done = [&call](const Result<void>& r) {
    call.answer(r ? Result<Json>(Json(nullptr)) : Result<Json>(err(r.error())));
    return true;
  };
  if (op == "enable") return done(autostart_.enable());
  if (op == "disable") return done(autostart_.disable());
  if (op == "is_enabled") return call.answer(Json(autostart_.is_enabled())), true;
  return false;
}

}  // namespace tarnwell_lib::host
