// presence_detector <camera index>
//
// Watches /dev/video<index> through V4L2 and writes one JSON line per second to standard output:
// {"score":<0..100>,"present":<bool>}. The score measures change and brightness, not faces (see
// README.md). When the camera cannot be used it writes {"error":"..."} and exits with 1.
// It leads a process group of its own and exits when the stop file appears (looked for at least
// every 200 ms).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/presence_stop_file.hpp"

namespace {

namespace stop_file = tarnwell_lib::script::presence::stop_file;
using Clock = std::chrono::steady_clock;

constexpr int kGridW = 32;
constexpr int kGridH = 24;
constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr auto kSampleEvery = std::chrono::seconds(1);

std::string json_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// The application turns a stdout line containing "error" into a presence-error event.
[[noreturn]] void fail(const std::string& message) {
  std::printf("{\"error\":\"%s\"}\n", json_escape(message).c_str());
  std::fflush(stdout);
  std::exit(1);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string fourcc_text(std::uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xFF));
  return s;
}

// Frame layouts whose brightness we can read without a decoder.
struct Layout {
  std::uint32_t fourcc;
  int luma_offset;  // byte of the first luma sample in a pixel group
  int luma_step;    // bytes from one luma sample to the next on a line
  bool rgb;         // three bytes per pixel, brightness from all three
};
constexpr std::array<Layout, 9> kLayouts = {{
    {V4L2_PIX_FMT_YUYV, 0, 2, false},
    {V4L2_PIX_FMT_YVYU, 0, 2, false},
    {V4L2_PIX_FMT_UYVY, 1, 2, false},
    {V4L2_PIX_FMT_VYUY, 1, 2, false},
    {V4L2_PIX_FMT_GREY, 0, 1, false},
    {V4L2_PIX_FMT_NV12, 0, 1, false},
    {V4L2_PIX_FMT_YUV420, 0, 1, false},
    {V4L2_PIX_FMT_RGB24, 0, 3, true},
    {V4L2_PIX_FMT_BGR24, 0, 3, true},
}};

struct Format {
  Layout layout;
  int width;
  int height;
  int bytes_per_line;
};

Format choose_format(int fd) {
  for (const Layout& layout : kLayouts) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 320;
    fmt.fmt.pix.height = 240;
    fmt.fmt.pix.pixelformat = layout.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
      if (errno == EBUSY) fail(errno_text("camera is busy"));
      continue;
    }
    if (fmt.fmt.pix.pixelformat != layout.fourcc || fmt.fmt.pix.width < 8 || fmt.fmt.pix.height < 8) continue;
    const int min_line = static_cast<int>(fmt.fmt.pix.width) * layout.luma_step;
    const int bpl = std::max(static_cast<int>(fmt.fmt.pix.bytesperline), min_line);
    return {layout, static_cast<int>(fmt.fmt.pix.width), static_cast<int>(fmt.fmt.pix.height), bpl};
  }
  fail("camera offers no uncompressed format this detector can read");
}

using Grid = std::array<float, kGridW * kGridH>;

// Mean brightness (0..255) of each cell of a coarse grid over the frame.
Grid to_grid(const Format& f, const std::uint8_t* data, std::size_t size) {
  Grid sum{};
  std::array<int, kGridW * kGridH> count{};
  for (int y = 0; y < f.height; y += 2) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(f.bytes_per_line);
    const int gy = y * kGridH / f.height;
    for (int x = 0; x < f.width; x += 2) {
      const std::size_t at = row + static_cast<std::size_t>(x * f.layout.luma_step + f.layout.luma_offset);
      if (at + (f.layout.rgb ? 2 : 0) >= size) continue;
      float v = data[at];
      if (f.layout.rgb) v = (data[at] + data[at + 1] + data[at + 2]) / 3.0f;
      const int cell = gy * kGridW + x * kGridW / f.width;
      sum[cell] += v;
      ++count[cell];
    }
  }
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = count[i] ? sum[i] / static_cast<float>(count[i]) : 0.0f;
  return sum;
}

// Change and brightness: a person at the desk moves a little all the time, an empty seat or a
// covered lens does not. `activity` follows frame-to-frame change above the sensor's noise; the
// score holds recent activity for a while so that sitting still for some seconds still counts.
class Scorer {
 public:
  void add(const Grid& g) {
    float brightness = 0;
    for (float v : g) brightness += v;
    brightness_ = brightness / static_cast<float>(g.size());
    if (has_prev_) {
      float diff = 0;
      for (std::size_t i = 0; i < g.size(); ++i) diff += std::fabs(g[i] - prev_[i]);
      diff /= static_cast<float>(g.size());
      // The quietest change seen lately is taken as the sensor's noise.
      noise_ = std::min(noise_ * 1.01f + 0.001f, diff);
      const float motion = std::clamp((diff - noise_ - 0.3f) / 3.0f, 0.0f, 1.0f);
      held_ = std::max(held_ * 0.985f, motion);
    }
    prev_ = g;
    has_prev_ = true;
  }

  double score() const {
    if (brightness_ < 20.0f) return 0.0;  // dark room or covered lens
    const float light = std::clamp((brightness_ - 20.0f) / 30.0f, 0.0f, 1.0f);
    return std::round(1000.0 * held_ * light) / 10.0;
  }

 private:
  Grid prev_{};
  bool has_prev_ = false;
  float brightness_ = 0;
  float noise_ = 1.0f;
  float held_ = 0;
};

struct Buffer {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Our own process group: a group kill of the application then reaches everything we started.
  (void)::setpgid(0, 0);

  if (argc != 2) fail("usage: presence_detector <camera index>");
  const std::string index = argv[1];
  if (index.empty() || index.size() > 3 || index.find_first_not_of("0123456789") != std::string::npos) {
    fail("invalid camera index: " + index);
  }
  const std::string device = "/dev/video" + std::to_string(std::stoi(index));

  const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno_text("cannot open camera " + device));

  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) fail(errno_text(device + " is not a V4L2 device"));
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) fail(device + " cannot capture video");

  const Format format = choose_format(fd);

  std::vector<Buffer> buffers;
  bool streaming = false;
  if (caps & V4L2_CAP_STREAMING) {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count >= 1) {
      for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) fail(errno_text("cannot query camera buffer"));
        Buffer b;
        b.length = buf.length;
        b.start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (b.start == MAP_FAILED) fail(errno_text("cannot map camera buffer"));
        buffers.push_back(b);
        if (xioctl(fd, VIDIOC_QBUF, &buf) < 0) fail(errno_text("cannot queue camera buffer"));
      }
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) fail(errno_text("cannot start the camera"));
      streaming = true;
    }
  }
  if (!streaming && !(caps & V4L2_CAP_READWRITE)) fail(device + " offers neither streaming nor read access");
  std::vector<std::uint8_t> frame;
  if (!streaming) frame.resize(static_cast<std::size_t>(format.bytes_per_line) * static_cast<std::size_t>(format.height) * 2);

  std::fprintf(stderr, "presence_detector: %s %dx%d %s (%s)\n", device.c_str(), format.width, format.height,
               fourcc_text(format.layout.fourcc).c_str(), streaming ? "streaming" : "read");

  Scorer scorer;
  bool have_frame = false;
  auto next_sample = Clock::now() + kSampleEvery;
  for (;;) {
    if (stop_file::requested()) break;

    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kStopCheck).count())};
    const int ready = ::select(fd + 1, &fds, nullptr, nullptr, &tv);
    if (ready < 0 && errno != EINTR) fail(errno_text("waiting for the camera failed"));

    if (ready > 0) {
      if (streaming) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
          if (errno != EAGAIN) fail(errno_text("reading from the camera failed"));
        } else {
          if (buf.index < buffers.size()) {
            const auto& b = buffers[buf.index];
            scorer.add(to_grid(format, static_cast<const std::uint8_t*>(b.start), std::min<std::size_t>(buf.bytesused, b.length)));
            have_frame = true;
          }
          if (xioctl(fd, VIDIOC_QBUF, &buf) < 0) fail(errno_text("cannot queue camera buffer"));
        }
      } else {
        const ssize_t n = ::read(fd, frame.data(), frame.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(errno_text("reading from the camera failed"));
        if (n > 0) {
          scorer.add(to_grid(format, frame.data(), static_cast<std::size_t>(n)));
          have_frame = true;
        }
      }
    }

    if (Clock::now() >= next_sample) {
      next_sample = Clock::now() + kSampleEvery;
      if (have_frame) {
        const double score = scorer.score();
        std::printf("{\"score\":%.1f,\"present\":%s}\n", score, score >= 40.0 ? "true" : "false");
        std::fflush(stdout);
      }
    }
  }

  if (streaming) {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(fd, VIDIOC_STREAMOFF, &type);
  }
  for (auto& b : buffers) ::munmap(b.start, b.length);
  ::close(fd);
  std::fprintf(stderr, "presence_detector: stop file seen, exiting\n");
  return 0;
}
