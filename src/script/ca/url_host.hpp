// The host of an address as a browser's URL parser sees it: "https://Example.COM/path" gives
// "example.com", "https://bücher.example" gives "xn--bcher-kva.example". Used to turn the entries
// of a blocked-site list into the DNS names of a certificate request, and to bring the entries
// into the form browsers give host names in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell_lib::script::ca {

// The serialised host when `input` parses as an absolute URL that has a host; nothing when it
// does not parse, or parses without a host ("example.com", "example.com:8080", "mailto:x@y").
// The host of "file:///x" is the empty text.
std::optional<std::string> url_host(std::string_view input);

// The DNS name a certificate request carries for one blocked-site entry: the entry's URL host
// when it has one, else the entry unchanged. May be empty (no name).
std::string dns_name_of(std::string_view entry);

// A blocked-site entry as browsers spell host names: without a port and one trailing dot
// ("example.com:8080" and "example.com." give "example.com"), lower-case, an internationalised
// name in its ASCII form ("Bücher.Example" gives "xn--bcher-kva.example"). An entry that is no
// valid domain keeps its bytes, with A-Z lower-cased.
std::string blocked_domain_key(std::string_view entry);
// blocked_domain_key of every entry, in order.
std::vector<std::string> blocked_domain_keys(const std::vector<std::string>& entries);

}  // namespace tarnwell_lib::script::ca
