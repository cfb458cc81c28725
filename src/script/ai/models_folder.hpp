// Where downloaded models live. Normally the folder "models" beside the executable; when that
// folder cannot be written (an installation under /usr, a read-only file system), the folder
// "models" in the user's local data folder instead. Downloading, listing, deleting and loading
// all find the folder the same way, so a model is always looked for where it was downloaded.
#pragma once

#include <filesystem>

namespace tarnwell_lib::script::ai::agent {

// The models folder for an executable in exe_dir. An empty user_data_dir means there is no other
// place: the folder beside the executable then, writable or not.
std::filesystem::path models_folder(const std::filesystem::path& exe_dir, const std::filesystem::path& user_data_dir);

}  // namespace tarnwell_lib::script::ai::agent
