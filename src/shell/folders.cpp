#include <cstdlib>
#include <system_error>

#include "paths.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

Folders resolve_folders() {
  Folders f;
  f.app_data = paths::app_data_dir();
  f.app_local_data = paths::app_local_data_dir();
  f.resources = paths::resource_dir();

  // The built pages: an explicit folder (tests), the installed copy, or the source tree's build.
  const auto installed = paths::installed_data_dir();
  if (const char* w = std::getenv("TARNWELL_WEB_ROOT"); w && *w == '/') {
    f.pages = w;
  } else if (installed && is_dir(*installed / "web")) {
    f.pages = *installed / "web";
  } else {
    f.pages = fs::path(TARNWELL_SOURCE_DIR) / "web" / "dist";
  }

  // WebKit's own data (local storage, caches) stays outside every folder the asset scheme serves.
  f.webview_data = paths::app_state_dir() / "webview";
  f.webview_cache = paths::app_cache_dir() / "webview";
  return f;
}

}  // namespace tarnwell_lib::shell
