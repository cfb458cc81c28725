// The leaf key pair of the intercepting proxy: a new RSA key and a certificate request naming the
// blocked domains, signed by the backend at /api/v1/sign-csr, kept as ca.crt and ca.key in the
// folder "certificates" of the local data folder and in the leaf store.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"
#include "script/ca/leaf_store.hpp"
#include "store.hpp"

namespace tarnwell_lib::script::ca::macos_only {

inline constexpr const char* kTarget = "tarnwell_lib::script::ca::macos_only";
inline constexpr const char* kCertFile = "ca.crt";
inline constexpr const char* kKeyFile = "ca.key";

// The pair made by one call: the private key (unencrypted PKCS #8 PEM) and the request (PKCS #10 PEM).
struct KeyCsr {
  std::string key_pem;
  std::string csr_pem;
};

// The DNS names of the request, in list order with repeats; entries whose name is empty are left out.
std::vector<std::string> dns_names(const std::vector<std::string>& domains);

// A new RSA-2048 key (exponent 65537) and a SHA-256 request: commonName = the first domain (when
// there is one), organizationName "TarnwellApp", and one subjectAltName extension with dns_names().
// Errors: OpenSSL's text.
Result<KeyCsr> make_key_csr(const std::vector<std::string>& domains);

// Whether a cached pair may serve these domains: both parse, belong together, the certificate is
// valid now and names every DNS name of `domains` (no partial wildcards).
bool cached_pair_fits(const std::string& cert_pem, const std::string& key_pem,
                      const std::vector<std::string>& domains);

// Whether a pair parses, belongs together and the certificate is valid now (whatever it names).
bool pair_valid_now(const std::string& cert_pem, const std::string& key_pem);

struct HttpReply {
  long status = 0;
  std::string body;  // decoded as UTF-8, invalid sequences replaced
};

// Sends one JSON POST with a bearer token. Error texts carry their prefix: "Request error: ..."
// (nothing came back) or "Read error: ..." (the body could not be read).
using PostJson = std::function<Result<HttpReply>(const std::string& url, const std::string& bearer_token,
                                                 const std::string& json_body)>;

// The default: libcurl, http and https only, no time limit, no retry.
Result<HttpReply> curl_post_json(const std::string& url, const std::string& bearer_token,
                                 const std::string& json_body);

struct Options {
  // The backend base address (the built-in setting VITE_API_URL).
  std::function<std::string()> api_base_url;
  PostJson post = curl_post_json;
  LeafStore* leaf = &in_memory_store();
  // The application's local data folder.
  std::function<std::filesystem::path()> local_data_dir;
  // Opens the settings store store.json.
  std::function<Result<std::shared_ptr<store::Store>>()> open_store;
};

// Fills the defaults left empty: paths::app_local_data_dir, store::open("store.json"). The base
// address has no default.
Options with_defaults(Options options);

// <local data>/certificates, created (mode 0700) when missing.
// Errors: "failed creating directory: " + the system's text.
Result<std::filesystem::path> check_directory(const Options& options);

// The command body: "cached" when the leaf files can be reused, else the backend's reply body.
// When no new certificate comes (the signing fails, or the reply holds none), a cached pair that is
// still valid is loaded all the same, so the domains it names stay blocked; the failure is logged
// and, when it is one, answered.
Result<std::string> generate_new_keypair(const Options& options, const std::vector<std::string>& domains);

}  // namespace tarnwell_lib::script::ca::macos_only
