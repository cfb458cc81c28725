// Stand-in for the Piper speech engine: `piper.exe -m MODEL -c CONFIG -f OUTPUT`.
//
// Reads the text on standard input to its end and speaks it through espeak-ng (libespeak-ng, in
// synchronous mode) into OUTPUT: a 16-bit mono PCM WAV at espeak-ng's own sample rate. The voice is
// the configuration's "espeak": {"voice": ...} (default "en-us"); the model file must be a readable
// file but its contents are not used. OUTPUT is written atomically: a temporary file beside it,
// flushed to disk and renamed over it, so a failed run leaves an earlier OUTPUT untouched.
//
// Exit status: 0 success; 2 bad arguments (unknown option, missing value, missing -m/-c/-f);
// 1 any other failure (unreadable model or configuration, nothing to say, speech engine error,
// output not writable). Every failure prints one "piper: ..." line on standard error.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr const char* kUsage = "usage: piper -m MODEL -c CONFIG -f OUTPUT < text";

struct Options {
  std::string model, config, output;
};

int fail(int code, const std::string& message) {
  std::cerr << "piper: " << message << "\n";
  return code;
}

std::string errno_text() { return std::strerror(errno); }

// Reads a whole regular file; nullopt (with errno-style reason in `why`) otherwise.
std::optional<std::string> read_regular_file(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = errno_text();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot be opened";
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = "read failed";
    return std::nullopt;
  }
  return data;
}

// The espeak-ng voice named by the configuration, "en-us" when it names none.
std::optional<std::string> voice_from_config(const std::string& text, std::string& why) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    why = std::string("not JSON: ") + e.what();
    return std::nullopt;
  }
  if (!config.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  auto espeak = config.find("espeak");
  if (espeak == config.end() || !espeak->is_object()) return std::string("en-us");
  auto voice = espeak->find("voice");
  if (voice == espeak->end()) return std::string("en-us");
  if (!voice->is_string() || voice->get<std::string>().empty()) {
    why = "\"espeak.voice\" must be a non-empty text";
    return std::nullopt;
  }
  return voice->get<std::string>();
}

bool has_something_to_say(const std::string& text) {
  for (unsigned char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != '\0') return true;
  return false;
}

std::vector<std::int16_t>* g_samples = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0) g_samples->insert(g_samples->end(), wav, wav + count);
  return 0;  // go on
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string wav;
  wav.reserve(44 + data_bytes);
  wav += "RIFF";
  put32(wav, 36 + data_bytes);
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);  // PCM
  put16(wav, 1);  // mono
  put32(wav, rate);
  put32(wav, rate * 2);  // bytes per second
  put16(wav, 2);         // bytes per frame
  put16(wav, 16);        // bits per sample
  wav += "data";
  put32(wav, data_bytes);
  for (std::int16_t s : samples) put16(wav, static_cast<std::uint16_t>(s));
  return wav;
}

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`.
bool write_atomically(const std::string& path, const std::string& data, std::string& why) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    why = "cannot create a file in " + dir + ": " + errno_text();
    return false;
  }
  auto abandon = [&](const std::string& what) {
    why = what + ": " + errno_text();
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600; the output is an ordinary file of the user.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return abandon("cannot set the mode of " + tmp);
  if (::fsync(fd) != 0) return abandon("cannot flush " + tmp);
  if (::close(fd) != 0) {
    why = "cannot close " + tmp + ": " + errno_text();
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    why = "cannot replace " + path + ": " + errno_text();
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Reads the command line; on refusal answers the exit status in `code`.
std::optional<Options> parse_args(int argc, char** argv, int& code) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* slot = nullptr;
    if (arg == "-m" || arg == "--model") slot = &o.model;
    else if (arg == "-c" || arg == "--config") slot = &o.config;
    else if (arg == "-f" || arg == "--output_file" || arg == "--output-file") slot = &o.output;
    else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      code = 0;
      return std::nullopt;
    } else {
      code = fail(kUsageError, "unknown argument " + arg + "\n" + kUsage);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      code = fail(kUsageError, "missing value for " + arg + "\n" + kUsage);
      return std::nullopt;
    }
    *slot = argv[++i];
  }
  if (o.model.empty() || o.config.empty() || o.output.empty()) {
    code = fail(kUsageError, std::string("-m, -c and -f are required\n") + kUsage);
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  auto options = parse_args(argc, argv, code);
  if (!options) return code;

  // The whole text is read first, before anything can fail: a caller
  // that writes the text and then waits never meets a closed pipe, whatever fails afterwards.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return fail(kFailure, "cannot read standard input");

  std::string why;
  if (!read_regular_file(options->model, why)) return fail(kFailure, "cannot read the voice model " + options->model + ": " + why);
  auto config_text = read_regular_file(options->config, why);
  if (!config_text) return fail(kFailure, "cannot read the voice configuration " + options->config + ": " + why);
  auto voice = voice_from_config(*config_text, why);
  if (!voice) return fail(kFailure, "bad voice configuration " + options->config + ": " + why);

  if (!has_something_to_say(text)) return fail(kFailure, "no text to speak on standard input");
  // espeak-ng reads up to the first NUL: a NUL inside the text is a pause, not its end.
  for (char& c : text)
    if (c == '\0') c = ' ';

  auto engine_error = [](espeak_ng_STATUS status) {
    char buf[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buf, sizeof buf);
    return std::string(buf);
  };
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) return fail(kFailure, "the speech engine (espeak-ng) could not start: " + engine_error(status));
  status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
  if (status != ENS_OK) {
    espeak_ng_Terminate();
    return fail(kFailure, "the speech engine (espeak-ng) could not start: " + engine_error(status));
  }
  const int rate = espeak_ng_GetSampleRate();
  std::vector<std::int16_t> samples;
  g_samples = &samples;
  espeak_SetSynthCallback(collect);
  if (espeak_ng_SetVoiceByName(voice->c_str()) != ENS_OK) {
    espeak_ng_Terminate();
    return fail(kFailure, "espeak-ng has no voice \"" + *voice + "\"");
  }
  status = espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  if (status == ENS_OK) status = espeak_ng_Synchronize();
  espeak_ng_Terminate();
  if (status != ENS_OK) return fail(kFailure, "espeak-ng could not speak the text: " + engine_error(status));
  if (samples.empty() || rate <= 0) return fail(kFailure, "espeak-ng produced no sound for the text");

  if (!write_atomically(options->output, wav_bytes(samples, static_cast<std::uint32_t>(rate)), why)) {
    return fail(kFailure, why);
  }
  return 0;
}
