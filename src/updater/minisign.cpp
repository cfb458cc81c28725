#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "os_error.hpp"

namespace tarnwell_lib::updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kLegacyMaxBytes = std::size_t{1} << 30;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their "\n" or "\r\n" ending; a last line without an ending counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool looks_like_file(std::string_view text) { return text.starts_with(kUntrusted) || text.starts_with("RW"); }

// The file text from either form: base64 of the file, or the file itself.
Result<std::string> file_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  if (text.empty()) return err("it is empty");
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = decode_base64(text);
  if (!decoded) return err(decoded.error());
  return decoded;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

// Ed25519 verification of a detached signature.
bool ed25519_ok(const std::uint8_t* sig, const std::uint8_t* message, std::size_t length, const PublicKey& key) {
  return crypto_sign_verify_detached(sig, message, length, key.key.data()) == 0;
}

Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id)
    return err("the release was signed with another key (key id " + key_id_text(signature.key_id) + "; the trusted key is " +
               key_id_text(key.key_id) + ")");
  return ok();
}

Result<void> check_global(const PublicKey& key, const Signature& signature) {
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_part += signature.trusted_comment;
  if (!ed25519_ok(signature.global_signature.data(), reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size(), key))
    return err("the signature's trusted comment does not match its signature");
  return ok();
}

Result<void> check_message(const PublicKey& key, const Signature& signature, const std::uint8_t* data, std::size_t length) {
  if (!ed25519_ok(signature.signature.data(), data, length, key)) return err("the release archive does not match its signature");
  return ok();
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 0xF];
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return err("the cryptography library could not be initialised");
  if (text.empty() || text.size() % 4 != 0) return err("it is not base64");
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err("it is not base64");
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto fail = [](const std::string& why) { return err("invalid public key: " + why); };
  std::string file;
  if (looks_like_file(text)) {
    file = std::string(text);
  } else {
    auto decoded = file_text(text);
    if (!decoded) return fail(decoded.error());
    file = std::move(*decoded);
  }
  std::string_view key_line;
  for (std::string_view line : lines_of(file)) {
    if (line.starts_with(kUntrusted) || line.empty()) continue;
    key_line = line;
    break;
  }
  if (key_line.empty()) return fail("no key line");
  auto raw = decode_base64(key_line);
  if (!raw) return fail("the key line: " + raw.error());
  if (raw->size() != 42) return fail("the key line holds " + std::to_string(raw->size()) + " bytes, not 42");
  if (raw->substr(0, 2) != "Ed") return fail("the key is not an Ed25519 minisign key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto fail = [](const std::string& why) { return err("invalid signature: " + why); };
  auto file = file_text(text);
  if (!file) return fail(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 4) return fail("expected 4 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  auto sig = decode_base64(lines[1]);
  if (!sig) return fail("the signature line: " + sig.error());
  if (sig->size() != 74) return fail("the signature line holds " + std::to_string(sig->size()) + " bytes, not 74");
  Signature out;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "Ed") out.algorithm = Algorithm::Legacy;
  else if (alg == "ED") out.algorithm = Algorithm::Prehashed;
  else return fail("unknown signature algorithm");
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return fail("the global signature: " + global.error());
  if (global->size() != 64) return fail("the global signature holds " + std::to_string(global->size()) + " bytes, not 64");
  copy_bytes(out.global_signature, *global);
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("unexpected text after the global signature");
  return out;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (!sodium_ready()) return err("the cryptography library could not be initialised");
  if (auto k = check_key_id(key, signature); !k) return k;
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  if (signature.algorithm == Algorithm::Prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, message.size(), nullptr, 0);
    if (auto m = check_message(key, signature, hash.data(), hash.size()); !m) return m;
  } else {
    if (auto m = check_message(key, signature, data, message.size()); !m) return m;
  }
  return check_global(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (!sodium_ready()) return err("the cryptography library could not be initialised");
  if (auto k = check_key_id(key, signature); !k) return k;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err("could not read " + file.string() + ": " + last_os_error_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> buffer(1 << 16);
  auto read_some = [&](std::uint8_t* into, std::size_t size) -> Result<std::size_t> {
    while (true) {
      ssize_t n = ::read(fd, into, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return err("could not read " + file.string() + ": " + last_os_error_text());
    }
  };
  if (signature.algorithm == Algorithm::Prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    while (true) {
      auto n = read_some(buffer.data(), buffer.size());
      if (!n) return err(n.error());
      if (*n == 0) break;
      crypto_generichash_update(&state, buffer.data(), *n);
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (auto m = check_message(key, signature, hash.data(), hash.size()); !m) return m;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err("could not read " + file.string() + ": " + last_os_error_text());
    if (static_cast<std::uint64_t>(st.st_size) > kLegacyMaxBytes)
      return err("the release archive is larger than 1 GiB and its signature is not prehashed");
    std::vector<std::uint8_t> whole;
    whole.reserve(static_cast<std::size_t>(st.st_size));
    while (true) {
      auto n = read_some(buffer.data(), buffer.size());
      if (!n) return err(n.error());
      if (*n == 0) break;
      if (whole.size() + *n > kLegacyMaxBytes)
        return err("the release archive is larger than 1 GiB and its signature is not prehashed");
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (auto m = check_message(key, signature, whole.data(), whole.size()); !m) return m;
  }
  return check_global(key, signature);
}

}  // namespace tarnwell_lib::updater::minisign
