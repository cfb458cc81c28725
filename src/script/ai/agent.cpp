// Active model resolution, file checks and model loading.
#include "script/ai/agent.hpp"

#include <fcntl.h>
#include <llama.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "log.hpp"
#include "os_error.hpp"
#include "script/ai/models_folder.hpp"
#include "store.hpp"

namespace tarnwell_lib::script::ai::agent {

namespace {

// Closes a file descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<int> open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(last_os_error_text());
  return fd;
}

// Reads exactly n bytes; a file that ends first is "failed to fill whole buffer".
Result<void> read_exact(int fd, char* buffer, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buffer + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (got == 0) return err("failed to fill whole buffer");
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::once_flag g_backend_once;

}  // namespace

void ensure_backend() {
  std::call_once(g_backend_once, [] { llama_backend_init(); });
}

void LoadedModel::Free::operator()(llama_model* model) const { llama_model_free(model); }

std::optional<std::pair<std::string, std::string>> split_active_model(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '/' || value[i] == '\\') {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 2 || !plain_component(parts[0]) || !plain_component(parts[1])) return std::nullopt;
  return std::make_pair(std::string(parts[0]), std::string(parts[1]));
}

Result<std::filesystem::path> get_model_path(const ModelPathSources& sources) {
  // 1-2. The stored choice.
  auto opened = sources.open_store();
  if (!opened) return err(opened.error());
  const std::optional<Json> stored = (*opened)->get(kActiveModelKey);
  if (!stored || !stored->is_string()) return err("No active model configured in store.json");
  const std::string value = stored->get<std::string>();
  log::info(kLogTarget, "Active model from store: " + value);

  // 3. The models folder beside the executable (or the user's, where that cannot be written).
  auto exe = sources.executable_path();
  if (!exe) return err("Cannot get current exe: " + exe.error());
  // The root folder and an empty path have no parent.
  if (exe->empty() || *exe == exe->root_path()) return err("Cannot resolve current exe parent");
  const std::filesystem::path models_dir =
      models_folder(exe->parent_path(), sources.local_data_dir ? sources.local_data_dir() : std::filesystem::path());

  // 4-5. Folder and file name. A NUL would cut the name short at the file system ("..\0x" would
  // reach it as ".."), so such a value is refused here as not plain.
  const auto parts = split_active_model(value);
  if (!parts) {
    return err("Invalid model path format: " + value + ". Expected format: folder_name/model_file.gguf");
  }
  const std::filesystem::path path = models_dir / parts->first / parts->second;
  const std::string shown = path_text(path);

  // 6-8. A regular, non-empty file (links followed).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return err("Model file not found at: " + shown + ". Please download the model first.");
  }
  if (!S_ISREG(st.st_mode)) return err("Path exists but is not a file: " + shown);
  if (::stat(path.c_str(), &st) != 0) return err("Cannot read file metadata: " + last_os_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return err("Model file is empty (0 bytes): " + shown);

  // 9-12. The GGUF magic.
  {
    auto fd = open_read(path);
    if (!fd) return err("Cannot open model file: " + fd.error());
    Fd file(*fd);
    std::array<char, 4> magic{};
    if (auto r = read_exact(file.get(), magic.data(), magic.size()); !r) {
      return err("Cannot read file header: " + r.error());
    }
    if (std::string_view(magic.data(), magic.size()) != "GGUF") {
      return err("Invalid GGUF file: magic number mismatch. Expected 'GGUF', got '" +
                 debug_quote(std::string_view(magic.data(), magic.size()), true) +
                 "'. File may be corrupted. File size: " + size_mb(size) + " MB. Please re-download the model.");
    }
    log::info(kLogTarget, "Using model at: " + shown);
    log::info(kLogTarget, "Model file size: " + size_mb(size) + " MB");
    log::info(kLogTarget, "GGUF magic number validated successfully");
    log::info(kLogTarget, "Path length: " + std::to_string(count_chars(shown)) + " characters");
  }

  // 13-15. One validation read of the start of the file.
  auto fd = open_read(path);
  if (!fd) return err("Cannot reopen model file for validation: " + fd.error());
  Fd file(*fd);
  std::vector<char> buffer(1024, '\0');
  ssize_t got;
  do {
    got = ::read(file.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return err("Cannot read model file for validation: " + last_os_error_text());
  log::info(kLogTarget, "Successfully read " + std::to_string(got) + " bytes from model file for validation");
  return path;
}

Result<LoadedModel> load_model_direct(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  const std::string quoted = debug_quote(raw, false);
  log::info(kLogTarget, "Loading model from: " + quoted);
  ensure_backend();

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 999;
  log::info(kLogTarget, "Attempting to load model with GPU acceleration (n_gpu_layers=999)");

  if (!check_utf8(raw)) {
    return err("Failed to load model: failed to convert path " + path_text(path) + " to str");
  }
  if (const auto nul = raw.find('\0'); nul != std::string::npos) {
    return err("Failed to load model: null byte in string nul byte found in provided data at position: " +
               std::to_string(nul));
  }
  llama_model* model = llama_model_load_from_file(raw.c_str(), params);
  if (model == nullptr) return err("Failed to load model: null result from llama cpp");
  log::info(kLogTarget, "Model loaded successfully from: " + quoted);
  return LoadedModel(model);
}

}  // namespace tarnwell_lib::script::ai::agent
