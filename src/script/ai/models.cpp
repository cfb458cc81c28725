#include "script/ai/models.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "http/client.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "part_file.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "script/ai/models_folder.hpp"
#include "script/env.hpp"
#include "store.hpp"

namespace tarnwell_lib::script::ai::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwell_lib::script::ai::agent";

std::mutex g_cancel_mutex;
bool g_cancelled = false;  // DOWNLOAD_CANCELLED

bool cancel_requested() {
  std::lock_guard lock(g_cancel_mutex);
  return g_cancelled;
}

std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

Result<fs::path> models_dir(const ModelSources& sources) {
  auto exe = sources.executable_path();
  if (!exe) return err("Cannot get current exe: " + exe.error());
  if (!exe->has_parent_path() || exe->parent_path().empty()) return err("Cannot resolve current exe parent");
  return models_folder(exe->parent_path(), sources.local_data_dir ? sources.local_data_dir() : fs::path());
}

Result<std::string> load_credentials(const ModelSources& sources) {
  auto st = sources.open_store();
  if (!st) return err(store::store_error_text(st));
  auto token = (*st)->get("corvane_access_token");
  if (!token || !token->is_string()) return err("No access token found");
  return token->get<std::string>();
}

Result<void> download_file(EventBus& events, const http::Client& client, const std::string& url, const fs::path& dest,
                           const std::string& file_type, std::int64_t model_id, std::uint8_t step,
                           std::uint8_t total_steps) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  auto reply = client.send(request);
  if (!reply) return err("Download request error: " + reply.error());
  const int status = reply->status();
  if (status < 200 || status > 299) {
    auto body = reply->text();
    const std::string text = body ? *body : std::string();
    switch (status) {
      case 403:
        return err("Access denied (403). You don't have permission to download this " + file_type + " file.");
      case 404:
        return err("File not found (404). The " + file_type + " file is not available on the server.");
      case 500:
        return err("Server error (500). Failed to download " + file_type + " file from server.");
      case 502:
      case 503:
      case 504:
        return err("Server unavailable (" + std::to_string(status) + "). Unable to download " + file_type +
                   " file. Please try again later.");
      default:
        return err("Download failed with HTTP " + http::status_text(status) + " for " + file_type + ": " + text);
    }
  }
  const std::optional<std::uint64_t> total = reply->content_length();
  std::uint64_t downloaded = 0;

  // The body goes to a temporary file beside the destination; whatever ends the download early
  // removes it, and the file under the final name is the earlier one until the body is whole.
  PartFile part;
  if (auto made = part.create_for(dest); !made) return err("Write create error: " + made.error());
  for (;;) {
    auto chunk = reply->chunk();
    if (!chunk) return err("Stream read error: " + chunk.error());
    if (!chunk->has_value()) break;
    if (cancel_requested()) return err("Download cancelled by user");
    const std::string& data = **chunk;
    if (auto w = part.write(data); !w) return err("Write error: " + w.error());
    downloaded += data.size();
    (void)events.emit_if_main("model-download-progress",
                              progress_payload(model_id, file_type, downloaded, total, step, total_steps));
  }
  if (auto done = part.commit(dest); !done) return err("Write error: " + done.error());
  return {};
}

// Removes what downloads cut short by the end of the process left in a model folder.
void remove_leftover_parts(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!PartFile::is_part_name(it->path().filename().string())) continue;
    std::error_code ignored;
    if (fs::is_regular_file(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
  }
}

}  // namespace

ModelSources default_model_sources() {
  return ModelSources{default_store_opener(), [] { return paths::executable_path(); },
                      [] { return env::get_env_var("VITE_API_URL"); }, [] { return paths::app_local_data_dir(); }};
}

Json progress_payload(std::int64_t model_id, const std::string& file_type, std::uint64_t downloaded,
                      std::optional<std::uint64_t> total, std::uint8_t step, std::uint8_t total_steps) {
  Json p = Json::object();
  p["modelId"] = model_id;
  p["fileType"] = file_type;
  p["downloaded"] = downloaded;
  p["total"] = total ? Json(*total) : Json(nullptr);
  p["downloadedMB"] = megabytes(downloaded);
  p["step"] = static_cast<unsigned>(step);
  p["totalSteps"] = static_cast<unsigned>(total_steps);
  if (total) {
    p["percent"] = *total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
    p["totalMB"] = megabytes(*total);
  }
  return p;
}

bool is_plain_segment(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

Result<std::string> download_model(EventBus& events, const ModelSources& sources, std::int64_t model_id) {
  {
    std::lock_guard lock(g_cancel_mutex);
    g_cancelled = false;
  }
  auto dir = models_dir(sources);
  if (!dir) return err(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err("Dir error: " + error_code_text(ec));

  const std::string base = sources.api_base_url();
  auto token = load_credentials(sources);
  if (!token) return err(token.error());

  auto client = http::Client::build();
  if (!client) return err("Request error: " + client.error());
  http::Request lookup;
  lookup.method = http::Method::Post;
  lookup.url = base + "/api/v1/models/" + std::to_string(model_id);
  lookup.body = std::string();
  lookup.header("Content-Type", "application/json");
  lookup.header("Authorization", "Bearer " + *token, true);
  auto reply = client->send(lookup);
  if (!reply) return err("Request error: " + reply.error());
  const int status = reply->status();
  auto body = reply->text();
  if (!body) return err("Read error: " + body.error());

  Json json;
  if (status >= 200 && status <= 299) {
    try {
      json = parse_outside_json(*body);
    } catch (const std::exception& e) {
      return err(std::string("JSON parse error: ") + e.what());
    }
  } else if (status == 401 || status == 403) {
    return err("Authentication error (" + std::to_string(status) + "). Please check your credentials.");
  } else if (status == 404) {
    return err("Model not found (404). The requested model may not exist.");
  } else if (status == 500) {
    return err("Server error (500). Failed to retrieve model information from server.");
  } else if (status == 502 || status == 503 || status == 504) {
    return err("Server unavailable (" + std::to_string(status) + "). Please try again later.");
  } else {
    return err("HTTP error " + http::status_text(status) + ": " + *body);
  }

  if (!json.is_object() || !json.contains("data")) return err("No data field in response");
  const Json& data = json["data"];
  if (!data.is_object() || !data.contains("filename") || !data["filename"].is_string()) {
    return err("No filename field in response");
  }
  const std::string filename = data["filename"].get<std::string>();
  std::string model_url;
  if (data.contains("url") && data["url"].is_string()) {
    model_url = data["url"].get<std::string>();
  } else if (json.contains("url") && json["url"].is_string()) {
    model_url = json["url"].get<std::string>();
  } else {
    return err("No url field in response");
  }
  if (!data.contains("tokenizer") || !data["tokenizer"].is_string()) return err("No tokenizer URL in response");
  const std::string tokenizer_url = data["tokenizer"].get<std::string>();

  log::info(kTarget, "Model URL from API: " + model_url);
  log::info(kTarget, "Tokenizer URL from API: " + tokenizer_url);
  log::info(kTarget, "Filename: " + filename);

  const std::string folder_name = filename.substr(0, filename.find('/'));
  const auto last = filename.rfind('/');
  const std::string file_name = last == std::string::npos ? filename : filename.substr(last + 1);
  // Both names become path segments inside the models directory: nothing else is accepted.
  if (!is_plain_segment(folder_name) || !is_plain_segment(file_name) || file_name == "tokenizer.json") {
    return err("Invalid filename format");
  }
  const fs::path folder = *dir / folder_name;
  fs::create_directories(folder, ec);
  if (ec) return err("Dir error: " + error_code_text(ec));
  // Downloads of one model take turns, from here to the last rename.
  NameTurn turn(folder.string());
  remove_leftover_parts(folder);

  const fs::path tokenizer_path = folder / "tokenizer.json";
  log::info(kTarget, "Downloading tokenizer to: \"" + tokenizer_path.string() + "\"");
  if (auto r = download_file(events, *client, tokenizer_url, tokenizer_path, "tokenizer", model_id, 1, 2); !r) {
    return err(r.error());
  }
  const fs::path model_path = folder / file_name;
  log::info(kTarget, "Downloading model to: \"" + model_path.string() + "\"");
  if (auto r = download_file(events, *client, model_url, model_path, "model", model_id, 2, 2); !r) {
    return err(r.error());
  }
  return process::decode_utf8_lossy(folder.string());
}

void cancel_model_download() {
  std::lock_guard lock(g_cancel_mutex);
  g_cancelled = true;
  log::info(kTarget, "Model download cancellation requested");
}

namespace {

bool valid_utf8(const std::string& s) { return process::decode_utf8_lossy(s) == s; }

bool has_gguf_entry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.substr(dot + 1) == "gguf") return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> get_downloaded_models(const ModelSources& sources) {
  auto dir = models_dir(sources);
  if (!dir) return err(dir.error());
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(*dir, ec)) return names;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    log::warn(kTarget, "Failed to read models directory: " + error_code_text(ec));
    return names;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    if (!has_gguf_entry(it->path())) continue;
    if (!fs::exists(it->path() / "tokenizer.json", type_ec)) continue;
    names.push_back(name);
  }
  return names;
}

Result<void> delete_model(const ModelSources& sources, const std::string& folder_name) {
  auto dir = models_dir(sources);
  if (!dir) return err(dir.error());
  if (!is_plain_segment(folder_name)) return err("Model folder not found: " + folder_name);
  const fs::path target = *dir / folder_name;
  std::error_code ec;
  if (!fs::exists(target, ec)) return err("Model folder not found: " + folder_name);
  const auto own = fs::symlink_status(target, ec);
  if (ec) return err("Failed to delete model folder: " + error_code_text(ec));
  if (fs::is_symlink(own)) {
    fs::remove(target, ec);
  } else if (fs::is_directory(own)) {
    fs::remove_all(target, ec);
  } else {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return err("Failed to delete model folder: " + error_code_text(ec));
  log::info(kTarget, "Deleted model folder: \"" + target.string() + "\"");
  return {};
}

namespace {

class ModelsImpl : public Models {
 public:
  explicit ModelsImpl(ModelSources sources) : sources_(std::move(sources)) {}
  Result<std::string> download_model(AppContext& app, std::int64_t model_id) override;
  Result<void> cancel_download(AppContext&) override {
    cancel_model_download();
    return {};
  }
  Result<std::vector<std::string>> downloaded_models(AppContext&) override { return get_downloaded_models(sources_); }
  Result<void> delete_model(AppContext&, const std::string& folder_name) override {
    return agent::delete_model(sources_, folder_name);
  }

 private:
  ModelSources sources_;
};

}  // namespace
}  // namespace tarnwell_lib::script::ai::agent

#include "app_context.hpp"

namespace tarnwell_lib::script::ai::agent {
namespace {
Result<std::string> ModelsImpl::download_model(AppContext& app, std::int64_t model_id) {
  return agent::download_model(*app.events, sources_, model_id);
}
}  // namespace

std::shared_ptr<Models> make_models(ModelSources sources) { return std::make_shared<ModelsImpl>(std::move(sources)); }

}  // namespace tarnwell_lib::script::ai::agent
