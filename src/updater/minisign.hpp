// Minisign public keys and signatures (Ed25519 over libsodium).
//
// A public key is the two-line minisign key file ("untrusted comment: ..." and the key line); the
// application's settings carry that file as base64. The key line is base64 of 42 bytes: the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key.
//
// A signature is the four-line minisign signature file: an untrusted comment, the signature line
// (base64 of 74 bytes: the algorithm, the key id and a 64-byte signature), "trusted comment: ..."
// and the global signature (64 bytes over the signature and the trusted comment's text). The
// algorithm "Ed" signs the file itself (minisign's legacy form); "ED" signs its BLAKE2b-512 hash
// (the prehashed form minisign makes by default). Release feeds carry the file as base64.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnwell_lib::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy /* "Ed" */, Prehashed /* "ED" */ };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Minisign writes key ids as 16 upper-case hex digits of the id read as a little-endian number.
std::string key_id_text(const KeyId& id);

// Accepts the key file as base64 (the settings' form), the key file's text, or the key line alone.
// Errors start with "invalid public key: ".
Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the signature file as base64 (the release feed's form) or its text.
// Errors start with "invalid signature: ".
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over `message` (or its BLAKE2b-512 hash for "ED") and the
// global signature over the trusted comment. Error texts:
//   "the release was signed with another key (key id X; the trusted key is Y)"
//   "the release archive does not match its signature"
//   "the signature's trusted comment does not match its signature"
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// As verify, reading the file (streamed for "ED"; a legacy "Ed" signature needs the whole file in
// memory and is refused for files over 1 GiB, as minisign does).
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Strict standard base64 (with padding); nullopt-like error on anything else. Used for the
// settings and feed texts.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tarnwell_lib::updater::minisign
