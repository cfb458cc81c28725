// What the intercepting proxy reads from a connection before it decides: the request head,
// gathered from reads of any size, and the host it asks for, matched against the blocked set.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "process.hpp"
#include "quiet.hpp"
#include "script/test_mitm.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script::test_mitm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwell_fuzz::quiet_logs();
  FuzzedDataProvider in(data, size);
  BlockedSet blocked;
  // The pages' domain list arrives as JSON texts: valid UTF-8.
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    blocked.insert(normalize_host(process::decode_utf8_lossy(in.ConsumeRandomLengthString(64))));
  }

  HeadReader reader;
  std::string sent;
  while (in.remaining_bytes() > 0) {
    const std::string piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, kReadChunk));
    sent += piece;
    if (reader.feed(piece)) break;
  }
  // Nothing read is lost or made up: the head and the bytes behind it are what was sent.
  if (reader.head() + reader.prebuf() != sent) std::abort();

  const std::string head = process::decode_utf8_lossy(reader.head());
  const std::string first_line = head.substr(0, head.find_first_of("\r\n"));
  const std::string target = first_line.substr(first_line.find(' ') + 1);
  const std::string host = normalize_host(target_host(target.substr(0, target.find(' '))));
  const bool is = is_blocked(blocked, host);
  // A blocked host blocks its subdomains.
  if (is && !is_blocked(blocked, "sub." + host)) std::abort();
  return 0;
}
