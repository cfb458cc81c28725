// The updater's signature checks: a public key and a signature file (base64 or text, from the
// settings and the release feed) and the message they are checked against.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "updater/minisign.hpp"

using namespace tarnwell_lib::updater::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key_text = in.ConsumeRandomLengthString(512);
  const std::string signature_text = in.ConsumeRandomLengthString(1024);
  const std::string message = in.ConsumeRemainingBytesAsString();
  (void)decode_base64(key_text);
  auto key = parse_public_key(key_text);
  auto signature = parse_signature(signature_text);
  if (key) (void)key_id_text(key->key_id);
  if (key && signature) (void)verify(*key, *signature, message);
  return 0;
}
