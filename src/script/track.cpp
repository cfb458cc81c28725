#include "script/track.hpp"

#include <cerrno>
#include <climits>
#include <system_error>

#include "app_context.hpp"
#include "http/client.hpp"
#include "os_error.hpp"
#include "part_file.hpp"
#include "paths.hpp"

namespace tarnwell_lib::script::track {
namespace {

namespace fs = std::filesystem;

bool success_status(int status) { return status >= 200 && status <= 299; }

http::Request backend_request(http::Method method, const std::string& url, const std::string& token) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.header("Content-Type", "application/json");
  req.header("Authorization", "Bearer " + token, true);
  return req;
}

// Steps shared by the catalogue and the lookup: send, read whole, check the status, parse.
Result<Json> backend_json(const http::Client& client, const http::Request& req) {
  auto reply = client.send(req);
  if (!reply) return err("Request error: " + reply.error());
  auto body = reply->text();
  if (!body) return err("Read error: " + body.error());
  const int status = reply->status();
  if (!success_status(status)) return err("HTTP " + http::status_text(status) + ": " + *body);
  auto value = parse_json(*body);
  if (!value) return err("JSON parse error: " + value.error());
  return std::move(value.value());
}

Result<fs::path> ready_audio_dir(const TracksEnv& env) {
  auto dir = get_audio_dir(env);
  if (!dir) return dir;
  if (auto made = paths::ensure_dir(*dir); !made) return err("Dir error: " + made.error());
  return dir;
}

bool present_in(const fs::path& dir, const Json& filename) {
  if (!filename.is_string()) return false;
  const std::string name = filename.get<std::string>();
  if (!is_plain_file_name(name)) return false;
  std::error_code ec;
  return fs::exists(dir / name, ec);
}

}  // namespace

TracksEnv default_tracks_env() {
  TracksEnv env;
  env.service = default_service_env();
  env.local_data_dir = []() -> Result<fs::path> { return paths::app_local_data_dir(); };
  return env;
}

Result<fs::path> get_audio_dir(const TracksEnv& env) {
  if (!env.local_data_dir) return err("Cannot resolve app local data dir: unknown path");
  auto base = env.local_data_dir();
  if (!base) return err("Cannot resolve app local data dir: " + base.error());
  return *base / "audio";
}

Result<std::string> load_credentials(const TracksEnv& env) {
  auto opened = env.service.open_store();
  if (!opened) return err(opened.error());
  const std::optional<Json> token = opened.value()->get("corvane_access_token");
  if (!token || !token->is_string()) return err("No access token found");
  return token->get<std::string>();
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string file_name_from_url(std::string_view url) {
  const std::string_view before_query = url.substr(0, url.find('?'));
  const auto slash = before_query.rfind('/');
  return std::string(slash == std::string_view::npos ? before_query : before_query.substr(slash + 1));
}

Json progress_payload(std::int64_t track_id, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json p = Json::object();
  p["trackId"] = track_id;
  p["downloaded"] = downloaded;
  if (total) {
    p["total"] = *total;
    p["percent"] = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
  } else {
    p["total"] = nullptr;
  }
  return p;
}

Result<Json> get_tracks(const TracksEnv& env) {
  const std::string base = env.service.setting("VITE_API_URL");
  auto token = load_credentials(env);
  if (!token) return err(token.error());

  auto client = http::Client::build();
  if (!client) return err("Request error: " + client.error());
  auto reply = backend_json(*client, backend_request(http::Method::Get, base + "/api/v1/tracks", *token));
  if (!reply) return reply;
  Json catalogue = std::move(reply.value());

  auto dir = ready_audio_dir(env);
  if (!dir) return err(dir.error());

  Json* tracks = nullptr;
  if (catalogue.is_array()) {
    tracks = &catalogue;
  } else if (catalogue.is_object()) {
    auto it = catalogue.find("data");
    if (it != catalogue.end() && it->is_array()) tracks = &*it;
  }
  if (tracks) {
    for (Json& t : *tracks) {
      if (!t.is_object()) continue;
      auto fn = t.find("filename");
      t["downloaded"] = fn != t.end() && present_in(*dir, *fn);
    }
  }
  return catalogue;
}

Result<std::string> download_track(const TracksEnv& env, EventBus& events, std::int64_t track_id) {
  auto dir = ready_audio_dir(env);
  if (!dir) return err(dir.error());
  const std::string base = env.service.setting("VITE_API_URL");
  auto token = load_credentials(env);
  if (!token) return err(token.error());

  auto client = http::Client::build();
  if (!client) return err("Request error: " + client.error());
  auto info = backend_json(
      *client, backend_request(http::Method::Post, base + "/api/v1/track/" + std::to_string(track_id), *token));
  if (!info) return err(info.error());

  std::optional<std::string> url;
  if (info->is_object()) {
    if (auto it = info->find("url"); it != info->end() && it->is_string()) {
      url = it->get<std::string>();
    } else if (auto d = info->find("data"); d != info->end() && d->is_object()) {
      if (auto u = d->find("url"); u != d->end() && u->is_string()) url = u->get<std::string>();
    }
  }
  if (!url) return err("No url field in response");

  const std::string name = file_name_from_url(*url);
  // Downloads of one file name take turns, from the request to the rename.
  NameTurn turn((*dir / name).string());

  http::Request get;
  get.method = http::Method::Get;
  get.url = *url;
  auto reply = client->send(get);
  if (!reply) return err("Download request error: " + reply.error());
  const int status = reply->status();
  if (!success_status(status)) {
    auto body = reply->text();
    return err("Download HTTP " + http::status_text(status) + " for " + *url + ": " + (body ? *body : std::string()));
  }

  const std::optional<std::uint64_t> total = reply->content_length();
  std::uint64_t downloaded = 0;

  // The name comes from the backend: it must name a file directly inside the audio folder.
  if (name.empty() || name == "." || name == "..") return err("Write create error: " + os_error_text(EISDIR));
  if (!is_plain_file_name(name)) return err("Write create error: " + os_error_text(EINVAL));
  if (name.size() > NAME_MAX) return err("Write create error: " + os_error_text(ENAMETOOLONG));
  const fs::path target = *dir / name;
  PartFile part;
  if (auto made = part.create_for(target); !made) return err("Write create error: " + made.error());

  for (;;) {
    auto piece = reply->chunk();
    if (!piece) return err("Stream read error: " + piece.error());
    if (!piece->has_value()) break;
    const std::string& data = **piece;
    if (data.empty()) continue;
    if (auto w = part.write(data); !w) return err("Write error: " + w.error());
    downloaded += data.size();
    // A window that cannot take the event does not stop the download.
    (void)events.emit_if_main(kProgressEvent, progress_payload(track_id, downloaded, total));
  }
  if (auto done = part.commit(target); !done) return err("Write error: " + done.error());
  return target.string();
}

TrackService::TrackService(TracksEnv env) : env_(std::move(env)) {}

Result<Json> TrackService::get_tracks(AppContext&) { return track::get_tracks(env_); }

Result<std::string> TrackService::download_track(AppContext& app, std::int64_t track_id) {
  // Without an event bus there are no windows, so no progress to tell.
  static const std::shared_ptr<EventBus> no_windows = make_event_bus();
  return track::download_track(env_, app.events ? *app.events : *no_windows, track_id);
}

std::shared_ptr<Tracks> make_tracks() { return std::make_shared<TrackService>(default_tracks_env()); }

}  // namespace tarnwell_lib::script::track
