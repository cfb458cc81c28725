// Semantic-version precedence for release checks: a release is offered only when its version is
// strictly newer than the running one.
#pragma once

#include <string_view>

#include "host/manifest.hpp"
#include "result.hpp"

namespace tarnwell_lib::updater {

// -1, 0 or 1 by semantic-version precedence: major, minor and patch numerically; a pre-release
// ranks below its release; pre-release identifiers compare one by one (numbers numerically and
// below words, words by their bytes, a shorter list below a longer one with the same start).
// Build metadata does not count.
int compare_versions(const host::SemVer& a, const host::SemVer& b);

// The version text of a release feed: a semantic version, optionally with a leading "v".
Result<host::SemVer> parse_release_version(std::string_view text);

// Whether `candidate` is newer than `current`. Errors name the text that is not a version.
Result<bool> is_newer(std::string_view candidate, std::string_view current);

}  // namespace tarnwell_lib::updater
