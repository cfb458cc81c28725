#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"

namespace tarnwell_lib::platform::single_instance {

namespace {

constexpr std::string_view kMagic = "TWSI1";
constexpr std::uint32_t kMaxArgs = 4096;
constexpr int kReadDeadlineMs = 2000;
constexpr int kHandOverAttempts = 3;
constexpr int kHandOverPauseMs = 250;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u32(std::uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool bytes(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || b_.size() - pos_ < n) return false;
    out.assign(b_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return err("the runtime folder's path is too long for a socket: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool peer_uid(int fd, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return true;
}

// Reads until the peer closes its side, at most kMaxMessageBytes, within the deadline.
Result<std::string> read_message(int fd) {
  std::string data;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kReadDeadlineMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return err("the launch did not send its arguments in time");
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(last_os_error_text());
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) return err("the launch sent more than 1 MiB");
    data.append(buf, static_cast<std::size_t>(n));
  }
}

class Listener final : public Primary {
 public:
  Listener(Fd lock, Fd sock, std::filesystem::path socket_path, uid_t accepted_uid, std::function<void(Launch)> callback)
      : lock_(std::move(lock)), sock_(std::move(sock)), socket_path_(std::move(socket_path)), accepted_uid_(accepted_uid),
        callback_(std::move(callback)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_.reset(pipe_fds[0]);
      wake_write_.reset(pipe_fds[1]);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() override {
    if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      serve(conn.get());
    }
  }

  void serve(int fd) {
    uid_t uid = 0;
    if (!peer_uid(fd, uid) || uid != accepted_uid_) {
      log::warn(kTarget, "refused a launch hand-over from another user (uid " + std::to_string(uid) + ")");
      return;
    }
    auto data = read_message(fd);
    if (!data) return log::warn(kTarget, "refused a launch hand-over: " + data.error());
    auto launch = decode(*data);
    if (!launch) return log::warn(kTarget, "refused a launch hand-over: " + launch.error());
    (void)!::send(fd, "\1", 1, MSG_NOSIGNAL);
    try {
      if (callback_) callback_(std::move(*launch));
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("second-instance callback failed: ") + e.what());
    }
  }

  Fd lock_;
  Fd sock_;
  std::filesystem::path socket_path_;
  uid_t accepted_uid_;
  std::function<void(Launch)> callback_;
  Fd wake_read_;
  Fd wake_write_;
  std::thread thread_;
};

// Sends the launch to the running instance and waits for its acknowledgement.
Result<void> hand_over(const sockaddr_un& addr, const Launch& self) {
  const std::string message = encode(self);
  if (message.size() > kMaxMessageBytes) return err("the arguments are longer than 1 MiB");
  std::string last_error;
  // The running instance may hold the lock a moment before it listens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return err(last_os_error_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      last_error = last_os_error_text();
      if (errno != ENOENT && errno != ECONNREFUSED) break;
      ::usleep(20 * 1000);
      continue;
    }
    uid_t uid = 0;
    if (!peer_uid(fd.get(), uid) || uid != ::getuid()) return err("the running instance belongs to another user");
    std::size_t sent = 0;
    while (sent < message.size()) {
      ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err("could not hand the launch over: " + last_os_error_text());
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    char ack = 0;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != 1)
      return err("the running instance did not take the launch");
    return ok();
  }
  return err("the running instance cannot be reached: " + last_error);
}

}  // namespace

std::string encode(const Launch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

Result<Launch> decode(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return err("not a launch message");
  Reader r(bytes.substr(kMagic.size()));
  std::uint32_t count = 0;
  if (!r.u32(count) || count == 0 || count > kMaxArgs) return err("bad argument count");
  Launch launch;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!r.bytes(a)) return err("truncated launch message");
    launch.args.push_back(std::move(a));
  }
  if (!r.bytes(launch.cwd) || !r.done()) return err("truncated launch message");
  return launch;
}

std::filesystem::path runtime_dir(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / identifier;
  return paths::temp_dir() / (identifier + "-" + std::to_string(::getuid()));
}

Result<void> prepare_private_dir(const std::filesystem::path& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err("cannot create " + dir.string() + ": " + last_os_error_text());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot use " + dir.string() + ": " + last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a folder");
  if (st.st_uid != uid) return err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return err(dir.string() + " is open to other users");
  return ok();
}

Result<Outcome> acquire(const Options& options, const Launch& self) {
  if (auto ready = prepare_private_dir(options.dir, ::getuid()); !ready)
    return err("the single-instance folder cannot be used: " + ready.error());
  const auto lock_path = options.dir / "instance.lock";
  const auto socket_path = options.dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return err(addr.error());

  Fd lock;
  // A running instance that does not take the launch may be ending: its lock is free a moment
  // later, or it answers the next time.
  for (int attempt = 1;; ++attempt) {
    lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return err("cannot open " + lock_path.string() + ": " + last_os_error_text());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return err("cannot lock " + lock_path.string() + ": " + last_os_error_text());
    if (!options.hand_over) return err("another instance is running");
    auto sent = hand_over(*addr, self);
    if (sent) return Outcome{};
    if (attempt >= kHandOverAttempts)
      return err("another instance is running, and this launch could not be handed over to it: " + sent.error());
    log::warn(kTarget, "the launch was not handed over (" + sent.error() + "); trying again");
    ::usleep(kHandOverPauseMs * 1000);
  }

  // This launch is the running instance: a socket left by an ended one is replaced.
  ::unlink(socket_path.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return err(last_os_error_text());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return err("cannot listen on " + socket_path.string() + ": " + last_os_error_text());
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(sock.get(), 16) != 0) return err("cannot listen on " + socket_path.string() + ": " + last_os_error_text());
  Outcome outcome;
  outcome.primary = std::make_unique<Listener>(std::move(lock), std::move(sock), socket_path, options.accepted_uid,
                                               options.on_second_instance);
  return outcome;
}

}  // namespace tarnwell_lib::platform::single_instance
