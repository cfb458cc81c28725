// Known folders for the pages: plugin:path|audio_dir answers the folder that `download_track`
// saves tracks into, so the pages can play tracks downloaded in earlier runs through the asset
// scheme.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/services.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

class PathService final : public PlatformService {
 public:
  // `audio_dir` answers the tracks folder (or the reason it has none); it creates nothing.
  using AudioDir = std::function<Result<std::filesystem::path>()>;
  explicit PathService(AudioDir audio_dir) : audio_dir_(std::move(audio_dir)) {}
  std::string service() const override { return "path"; }
  // audio_dir {} -> the folder's full path as text, without a trailing "/".
  bool handle(ServiceCall& call) override;

 private:
  AudioDir audio_dir_;
};

}  // namespace tarnwell_lib::host
