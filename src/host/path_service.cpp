#include "host/path_service.hpp"

#include "process.hpp"

namespace tarnwell_lib::host {

bool PathService::handle(ServiceCall& call) {
  if (call.name.operation != "audio_dir") return false;
  auto dir = audio_dir_();
  if (!dir) {
    call.answer(err(dir.error()));
    return true;
  }
  std::string text = dir->lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The answer is JSON text: a folder name that is not UTF-8 is shown with U+FFFD, like the path
  // `download_track` answers.
  call.answer(Json(process::decode_utf8_lossy(text)));
  return true;
}

}  // namespace tarnwell_lib::host
