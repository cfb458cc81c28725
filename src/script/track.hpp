// The focus music's native side: the backend's track catalogue, marked with which tracks are
// already in the audio folder, and the download of a track's audio file into that folder with
// progress events.
//
// The audio folder is "audio" in the application's local data folder. A download is streamed to a
// temporary file in that folder and renamed to its final name only once the whole body is on disk,
// so an interrupted download never leaves a file that counts as downloaded. Two downloads of the
// same file name take turns. File names must be one plain path segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/integrations.hpp"
#include "events.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::track {

inline constexpr const char* kTarget = "tarnwell_lib::script::track";
inline constexpr const char* kProgressEvent = "download-progress";

struct TracksEnv {
  ServiceEnv service;
  // The application's local data folder.
  std::function<Result<std::filesystem::path>()> local_data_dir;
};

// Built-in settings, the process-wide store and paths::app_local_data_dir().
TracksEnv default_tracks_env();

// {local data folder}/audio; "Cannot resolve app local data dir: " and the cause when there is no
// local data folder. Computes the path only.
Result<std::filesystem::path> get_audio_dir(const TracksEnv& env);
// `corvane_access_token`; the store's error text, or "No access token found".
Result<std::string> load_credentials(const TracksEnv& env);

// True for a name that stays inside the folder it is joined to: not empty, not "." or "..", and
// without "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);
// The last "/" segment of the address before its first "?" (no decoding).
std::string file_name_from_url(std::string_view url);
// {trackId, downloaded, total, percent}; `percent` only when `total` is known.
Json progress_payload(std::int64_t track_id, std::uint64_t downloaded, std::optional<std::uint64_t> total);

// GET {VITE_API_URL}/api/v1/tracks with every track marked `downloaded`.
Result<Json> get_tracks(const TracksEnv& env);
// POST {VITE_API_URL}/api/v1/track/{id} for the file's address, then the file itself into the
// audio folder; answers the saved file's full path. Emits `download-progress` per chunk while a
// `main` window exists.
Result<std::string> download_track(const TracksEnv& env, EventBus& events, std::int64_t track_id);

// The audio-tracks feature of the command bridge.
class TrackService final : public Tracks {
 public:
  explicit TrackService(TracksEnv env);
  Result<Json> get_tracks(AppContext& app) override;
  Result<std::string> download_track(AppContext& app, std::int64_t track_id) override;

 private:
  TracksEnv env_;
};

std::shared_ptr<Tracks> make_tracks();

}  // namespace tarnwell_lib::script::track
