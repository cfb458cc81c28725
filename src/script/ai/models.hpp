// Model downloads from the backend's catalogue into <exe dir>/models/<folder>/, the listing of
// downloaded model folders and their deletion.
//
// One process-wide cancel flag serves every download: download_model clears it when it starts,
// cancel_model_download sets it, and the chunk loop reads it before writing each chunk.
// A failed or cancelled file download deletes the file it was writing, so a half file never
// lists as a downloaded model.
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
// running executable and get_env_var("VITE_API_URL"). Tests pass their own.
struct ModelSources {
  StoreOpener open_store;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<std::string()> api_base_url;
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
