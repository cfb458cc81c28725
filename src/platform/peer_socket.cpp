#include "platform/peer_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell_lib::platform {

namespace {

using Address = std::array<unsigned char, 16>;  // IPv6, or IPv4 as IPv4-mapped IPv6

struct Endpoint {
  Address address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& s) {
  Endpoint e;
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    e.address[10] = e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(e.address.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

// "0100007F:1F90" (tcp: the address as one 32-bit word as the machine holds it, in hex) or 32 hex
// digits (tcp6: four such words), then the port in hex.
std::optional<Endpoint> parse_endpoint(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  Endpoint e;
  const std::size_t words = colon / 8;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < words; ++i) {
    const std::string word(field.substr(i * 8, 8));
    char* end = nullptr;
    const auto value = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (end != word.c_str() + 8) return std::nullopt;
    std::memcpy(bytes + i * 4, &value, 4);
  }
  if (words == 1) {
    e.address[10] = e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, bytes, 4);
  } else {
    std::memcpy(e.address.data(), bytes, 16);
  }
  const std::string port(field.substr(colon + 1));
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 16);
  if (port.empty() || *end != '\0' || p > 0xffff) return std::nullopt;
  e.port = static_cast<std::uint16_t>(p);
  return e;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string read_table(const char* path) {
  std::string text;
  FILE* f = std::fopen(path, "re");
  if (!f) return text;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

constexpr std::string_view kTimeWait = "06";

}  // namespace

std::optional<PeerSocket> peer_socket(int fd) {
  sockaddr_storage ours_raw{};
  sockaddr_storage theirs_raw{};
  socklen_t len = sizeof ours_raw;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours_raw), &len) != 0) return std::nullopt;
  len = sizeof theirs_raw;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs_raw), &len) != 0) return std::nullopt;
  const auto ours = endpoint_of(ours_raw);
  const auto theirs = endpoint_of(theirs_raw);
  if (!ours || !theirs) return std::nullopt;

  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = read_table(table);
    std::size_t start = text.find('\n');  // the heading line
    while (start != std::string::npos && start < text.size()) {
      const std::size_t end = text.find('\n', start + 1);
      const std::string_view line(text.data() + start + 1, (end == std::string::npos ? text.size() : end) - start - 1);
      start = end;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
      const auto f = fields_of(line);
      if (f.size() < 10 || f[3] == kTimeWait || f[9] == "0") continue;  // no owner any more
      const auto local = parse_endpoint(f[1]);
      const auto remote = parse_endpoint(f[2]);
      if (!local || !remote || !(*local == *theirs) || !(*remote == *ours)) continue;
      PeerSocket peer;
      peer.uid = static_cast<uid_t>(std::strtoul(std::string(f[7]).c_str(), nullptr, 10));
      const auto queues = f[4].find(':');
      if (queues != std::string_view::npos) {
        peer.unread = std::strtoull(std::string(f[4].substr(queues + 1)).c_str(), nullptr, 16);
      }
      return peer;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwell_lib::platform
