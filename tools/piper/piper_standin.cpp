// Stand-in for the Piper speech engine: `piper.exe -m MODEL -c CONFIG -f OUTPUT`.
// Reads the text on standard input to its end and writes a 16-bit mono WAV to OUTPUT: one short
// tone per byte of the text (its pitch follows the byte), so the length follows the text.
// Exit status 1 with a message on standard error for bad arguments or missing voice files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::uint32_t kSamplesPerByte = kRate * 40 / 1000;  // 40 ms a byte

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool readable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, config, output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "piper: missing value for " << arg << "\n";
      return 1;
    }
    if (arg == "-m" || arg == "--model") {
      model = argv[++i];
    } else if (arg == "-c" || arg == "--config") {
      config = argv[++i];
    } else if (arg == "-f" || arg == "--output_file") {
      output = argv[++i];
    } else {
      std::cerr << "piper: unknown argument " << arg << "\n";
      return 1;
    }
  }
  if (model.empty() || config.empty() || output.empty()) {
    std::cerr << "usage: piper -m MODEL -c CONFIG -f OUTPUT\n";
    return 1;
  }
  if (!readable(model) || !readable(config)) {
    std::cerr << "piper: cannot read the voice model or its configuration\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  std::vector<std::int16_t> samples;
  samples.reserve(text.size() * kSamplesPerByte);
  const double pi = std::acos(-1.0);
  for (unsigned char c : text) {
    const double freq = 180.0 + static_cast<double>(c % 64) * 12.0;
    for (std::uint32_t n = 0; n < kSamplesPerByte; ++n) {
      // A short fade at both ends of each tone keeps it free of clicks.
      const double edge = std::min(1.0, std::min(n, kSamplesPerByte - n) / 200.0);
      const double v = std::sin(2.0 * pi * freq * n / kRate) * 9000.0 * edge;
      samples.push_back(static_cast<std::int16_t>(v));
    }
  }
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string wav = "RIFF";
  put32(wav, 36 + data_bytes);
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);  // PCM
  put16(wav, 1);  // mono
  put32(wav, kRate);
  put32(wav, kRate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, data_bytes);
  for (std::int16_t s : samples) put16(wav, static_cast<std::uint16_t>(s));

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  out.close();
  if (!out) {
    std::cerr << "piper: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
