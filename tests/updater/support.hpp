// Test helpers of the updater: a minisign signer on libsodium, tar.gz archives built with
// libarchive, private temporary folders and folder snapshots.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/support.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using tarnwell_test::read_file;

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline void write_file(const fs::path& p, std::string_view content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

// An Ed25519 key pair in minisign's shapes.
struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static TestKey make(std::uint8_t id_byte) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    for (std::size_t i = 0; i < k.id.size(); ++i) k.id[i] = static_cast<unsigned char>(id_byte + i);
    return k;
  }

  std::string key_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return base64(raw);
  }
  std::string key_id_hex() const {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = id.size(); i-- > 0;) out += {hex[id[i] >> 4], hex[id[i] & 0xF]};
    return out;
  }
  std::string public_file() const { return "untrusted comment: minisign public key " + key_id_hex() + "\n" + key_line() + "\n"; }
  // The settings' form: the key file as base64.
  std::string pubkey_setting() const { return base64(public_file()); }

  std::string detached(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk.data());
    return sig;
  }

  // The signature file's text. `alg` "ED" signs the BLAKE2b-512 hash, "Ed" the message itself.
  std::string signature_file(std::string_view message, std::string_view alg = "ED",
                             const std::string& trusted = "timestamp:1767225600\tfile:release.tar.gz") const {
    std::string signed_part(message);
    if (alg == "ED") {
      std::string hash(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signed_part = hash;
    }
    const std::string sig = detached(signed_part);
    std::string line(alg);
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line += sig;
    const std::string global = detached(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " + trusted + "\n" +
           base64(global) + "\n";
  }
  // The feed's form: the signature file as base64.
  std::string signature(std::string_view message, std::string_view alg = "ED") const { return base64(signature_file(message, alg)); }
};

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string name;
  std::string content;  // file content, or the link target
  int mode = 0644;
};

// A gzip-compressed (pax) tar of the entries, in memory; the same entries give the same bytes.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // No time stamp in the gzip header: the same entries always give the same bytes.
  if (archive_write_set_options(a, "gzip:!timestamp") != ARCHIVE_OK) throw std::runtime_error("gzip options");
  std::vector<char> buffer(1 << 22);
  std::size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) throw std::runtime_error("archive open");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

using tarnwell_test::TempDir;

// Every entry below `root`: relative path -> "dir", "file <mode> <content>" or "link <target>",
// plus the inode of each file (so a replaced file shows even when its content is equal).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) out[rel] = "dir";
    else if (S_ISLNK(st.st_mode)) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else
      out[rel] = "file " + std::to_string(st.st_mode & 07777) + " ino " + std::to_string(st.st_ino) + " " + read_file(it->path());
  }
  return out;
}

}  // namespace updater_test
