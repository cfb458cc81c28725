// Launch at login on Linux: an XDG autostart entry `$XDG_CONFIG_HOME/autostart/<identifier>.desktop`
// (`~/.config/autostart` when the variable is unset or not absolute) whose Exec line starts this
// executable with "--flag1" and "--flag2". The pages switch it with plugin:autostart|enable,
// disable and is_enabled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/services.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

inline const std::vector<std::string> kAutostartArgs = {"--flag1", "--flag2"};

// The autostart folder of the current environment (HOME and XDG_CONFIG_HOME are read on each call).
std::filesystem::path autostart_dir();

// One argument of an Exec line, quoted and escaped as the desktop-entry format requires.
// Error for texts with control characters, which no Exec line can carry.
Result<std::string> desktop_exec_arg(const std::string& arg);

// The entry's text for `executable` started with `args`.
Result<std::string> autostart_entry_text(const std::string& name, const std::filesystem::path& executable,
                                         const std::vector<std::string>& args);

class Autostart {
 public:
  // `identifier` names the file (a plain file name); `name` is the entry's Name.
  Autostart(std::string identifier, std::string name, std::filesystem::path executable);
  std::filesystem::path entry_path() const;
  // Writes the entry atomically (temporary file, flush, rename); the folder is created when missing.
  Result<void> enable() const;
  // Removes the entry; no entry is not an error.
  Result<void> disable() const;
  bool is_enabled() const;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path executable_;
};

// plugin:autostart|enable {} -> null, disable {} -> null, is_enabled {} -> boolean.
class AutostartService final : public PlatformService {
 public:
  explicit AutostartService(Autostart autostart) : autostart_(std::move(autostart)) {}
  std::string service() const override { return "autostart"; }
  bool handle(ServiceCall& call) override;

 private:
  Autostart autostart_;
};

}  // namespace tarnwell_lib::host
