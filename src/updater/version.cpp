#include "updater/version.hpp"

#include <algorithm>
#include <vector>

namespace tarnwell_lib::updater {

namespace {

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_number(a), nb = is_number(b);
  if (na && nb) {
    // No leading zeros in valid versions: a longer number is a larger one.
    if (a.size() != b.size()) return three_way(a.size(), b.size());
    return three_way(a, b);
  }
  if (na != nb) return na ? -1 : 1;
  return three_way(a, b);
}

}  // namespace

int compare_versions(const host::SemVer& a, const host::SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
    if (int c = compare_identifier(pa[i], pb[i])) return c;
  return three_way(pa.size(), pb.size());
}

Result<host::SemVer> parse_release_version(std::string_view text) {
  std::string_view bare = text;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  return host::parse_semver(bare);
}

Result<bool> is_newer(std::string_view candidate, std::string_view current) {
  auto c = parse_release_version(candidate);
  if (!c) return err(c.error());
  auto r = parse_release_version(current);
  if (!r) return err(r.error());
  return compare_versions(*c, *r) > 0;
}

}  // namespace tarnwell_lib::updater
