#include "host/media_uri.hpp"

#include <nlohmann/json.hpp>

#include "host/web_files.hpp"

namespace tarnwell_lib::host {

namespace fs = std::filesystem;
using nlohmann::json;

std::string media_scope_text(const MediaScope& scope) {
  json roots = json::array();
  for (const auto& r : scope.asset_roots) roots.push_back(r.string());
  json j = {{"pages", scope.pages.string()}, {"assetRoots", roots}, {"deniedNames", scope.denied_names}};
  // Folder names that are not UTF-8 are written escaped rather than refused; such a folder then
  // simply serves no media.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<MediaScope> parse_media_scope(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return err(std::string("media scope is not JSON: ") + e.what());
  }
  auto strings = [](const json& a, std::vector<std::string>& out) {
    if (!a.is_array()) return false;
    for (const auto& s : a) {
      if (!s.is_string()) return false;
      out.push_back(s.get<std::string>());
    }
    return true;
  };
  MediaScope scope;
  std::vector<std::string> roots;
  if (!j.is_object() || j.size() != 3 || !j.contains("pages") || !j["pages"].is_string() || !j.contains("assetRoots") ||
      !strings(j["assetRoots"], roots) || !j.contains("deniedNames") || !strings(j["deniedNames"], scope.denied_names)) {
    return err("media scope must be {\"pages\": text, \"assetRoots\": [text], \"deniedNames\": [text]}");
  }
  scope.pages = j["pages"].get<std::string>();
  for (auto& r : roots) scope.asset_roots.emplace_back(std::move(r));
  return scope;
}

Result<fs::path> resolve_media_uri(std::string_view uri, const MediaScope& scope) {
  constexpr std::string_view kApp = "app://localhost/", kAsset = "asset://localhost/";
  const bool app = uri.starts_with(kApp), asset = uri.starts_with(kAsset);
  if (!app && !asset) return err("not an address of the application's own schemes");
  std::string_view path = uri.substr((app ? kApp.size() : kAsset.size()) - 1);  // keeps the leading "/"
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (app) {
    if (scope.pages.empty()) return err("no page folder");
    auto file = resolve_page_file(scope.pages, path);
    if (!file) return err(file.error());
    if (file->fallback) return err("not found");
    return file->path;
  }
  auto decoded = percent_decode(path);
  if (!decoded) return err(decoded.error());
  return AssetScope(scope.asset_roots, scope.denied_names).resolve(*decoded);
}

}  // namespace tarnwell_lib::host
