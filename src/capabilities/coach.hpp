// Bodies of the AI coach and speech commands: text generation with the local model (long CPU
// work, run on the runtime's CPU pool), the downloaded models, and speech synthesis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;

class Coach {
 public:
  virtual ~Coach() = default;
  virtual Result<std::string> greet_user(AppContext& app, const std::string& user_name) = 0;
  virtual Result<std::string> ask(AppContext& app, const std::string& prompt) = 0;
  // A list of three {category, text} objects.
  virtual Result<Json> generate_insights(AppContext& app, const Json& user_stats) = 0;
  virtual Result<std::string> encourage_start(AppContext& app, const std::string& user_name,
                                              std::optional<std::uint32_t> sessions_completed) = 0;
  virtual Result<std::string> encourage_next_day(AppContext& app, const std::string& user_name,
                                                 std::optional<std::uint32_t> sessions_completed) = 0;
  // The diagnostic run with the fixed test model; answers the generated greeting.
  virtual Result<std::string> test_model(AppContext& app) = 0;
};

class Models {
 public:
  virtual ~Models() = default;
  // Runs inside a runtime task; emits `model-download-progress` to `main`. Answers the folder path.
  virtual Result<std::string> download_model(AppContext& app, std::int64_t model_id) = 0;
  virtual Result<void> cancel_download(AppContext& app) = 0;
  virtual Result<std::vector<std::string>> downloaded_models(AppContext& app) = 0;
  virtual Result<void> delete_model(AppContext& app, const std::string& folder_name) = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;
  // Runs the speech engine to its end on the main thread; answers the path of the written file.
  virtual Result<std::string> run_piper_to_file(AppContext& app, const std::string& text) = 0;
};

}  // namespace tarnwell_lib
