// Model downloads from the backend's catalogue into <models folder>/<folder>/, the listing of
// downloaded model folders and their deletion. The models folder is the one beside the executable,
// or the user's when that one cannot be written (models_folder.hpp).
//
// One process-wide cancel flag serves every download: download_model clears it when it starts,
// cancel_model_download sets it, and the chunk loop reads it before writing each chunk.
// Each file is written to a temporary file in the model folder and renamed to its name only once
// the body is whole (part_file.hpp): a download that fails, is cancelled or is cut short by the end
// of the process never lists as a downloaded model and never replaces a complete copy. Downloads of
// one model folder take turns; each removes what interrupted downloads left in the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capabilities/coach.hpp"
#include "events.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/store_access.hpp"

namespace tarnwell_lib::script::ai::agent {

// Where the model commands read from; the defaults are the shared store.json, the folder of the
// running executable, get_env_var("VITE_API_URL") and the user's local data folder (empty: models
// stay beside the executable, writable or not). Tests pass their own.
struct ModelSources {
  StoreOpener open_store;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<std::string()> api_base_url;
  std::function<std::filesystem::path()> local_data_dir;
};
ModelSources default_model_sources();

// The `model-download-progress` payload, keys in their fixed order.
Json progress_payload(std::int64_t model_id, const std::string& file_type, std::uint64_t downloaded,
                      std::optional<std::uint64_t> total, std::uint8_t step, std::uint8_t total_steps);

// True when the name is one plain path segment: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_segment(const std::string& name);

Result<std::string> download_model(EventBus& events, const ModelSources& sources, std::int64_t model_id);
void cancel_model_download();
Result<std::vector<std::string>> get_downloaded_models(const ModelSources& sources);
Result<void> delete_model(const ModelSources& sources, const std::string& folder_name);

std::shared_ptr<Models> make_models(ModelSources sources = default_model_sources());

}  // namespace tarnwell_lib::script::ai::agent
