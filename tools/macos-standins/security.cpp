// Stand-in for macOS `security`, limited to what root-certificate trust needs:
//
//   security login-keychain                                   prints the login keychain's path, quoted
//   security verify-cert [-p ssl|basic] -c <file>             exit 0 when the file's first certificate
//                                                             chains to a trusted root
//   security import <file> -k <keychain> [-t cert] [-f pemseq|pemseq|...]   adds the file's certificates
//   security add-trusted-cert [-d] [-r trustRoot|trustAsRoot|deny|unspecified] [-p <policy>]...
//                             [-k <keychain>] <file>           adds the certificate and its trust setting
//   security delete-certificate -Z <SHA-1> <keychain>         removes one certificate by thumbprint
//
// Two keychains exist: $HOME/Library/Keychains/login.keychain-db and
// /Library/Keychains/System.keychain; their certificates and the trust settings live in
// security.json in the stand-ins' state folder.
//
// Browsers on Linux (Chrome, Chromium) take their roots from the user's NSS database
// sql:$HOME/.pki/nssdb. When `certutil` (libnss3-tools) is installed and TARNWELL_STANDIN_NSS is
// not "0", a root trusted for SSL is also added there (trust "C,,", the database is created when
// missing) and removed again once no keychain holds it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "standin.hpp"

namespace {

constexpr const char* kTool = "security";
constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

const char* kUsage =
    "Usage: security login-keychain\n"
    "       security verify-cert [-p policy] -c certFile\n"
    "       security import inputfile -k keychain [-t type] [-f format]\n"
    "       security add-trusted-cert [-d] [-r resultType] [-p policy] [-k keychain] certFile\n"
    "       security delete-certificate -Z hash keychain\n";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string login_keychain() { return env("HOME") + "/Library/Keychains/login.keychain-db"; }

bool known_keychain(const std::string& path) { return path == login_keychain() || path == kSystemKeychain; }

int no_such_keychain(const std::string& path) {
  return standin::fail("security: The specified keychain could not be found: " + path, 50);
}

struct Cert {
  X509Ptr x509{nullptr, X509_free};
  std::string sha1;
  std::string pem;
  std::string name;  // the subject's common name, else its one-line form
};

std::string upper_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

Cert describe(X509* raw) {
  Cert c;
  c.x509.reset(raw);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(raw, EVP_sha1(), md, &len);
  c.sha1 = upper_hex(md, len);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, raw);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(raw), NID_commonName, cn, sizeof cn) > 0) {
    c.name = cn;
  } else {
    char* line = X509_NAME_oneline(X509_get_subject_name(raw), nullptr, 0);
    c.name = line ? line : "";
    OPENSSL_free(line);
  }
  return c;
}

// Every certificate of a PEM sequence, or the one certificate of a DER file. Empty on failure,
// with the reason in `error`.
std::vector<Cert> read_certs(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "security: Error reading infile " + path + ": No such file or directory";
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  std::vector<Cert> certs;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(describe(x));
  BIO_free(bio);
  if (certs.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) certs.push_back(describe(x));
  }
  if (certs.empty()) error = "security: " + path + ": Unknown format in import.";
  return certs;
}

standin::Json& keychain_entries(standin::Json& st, const std::string& keychain) {
  auto& chains = st["keychains"];
  if (!chains.is_object()) chains = standin::Json::object();
  auto& list = chains[keychain];
  if (!list.is_array()) list = standin::Json::array();
  return list;
}

bool holds(const standin::Json& list, const std::string& sha1) {
  return std::any_of(list.begin(), list.end(), [&](const standin::Json& e) { return e.value("sha1", "") == sha1; });
}

bool in_any_keychain(const standin::Json& st, const std::string& sha1) {
  if (!st.contains("keychains")) return false;
  for (const auto& [name, list] : st["keychains"].items()) {
    if (holds(list, sha1)) return true;
  }
  return false;
}

standin::Json entry_of(const Cert& c) { return {{"sha1", c.sha1}, {"subject", c.name}, {"pem", c.pem}}; }

// ---- the user's NSS database ----

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool nss_wanted() { return env("TARNWELL_STANDIN_NSS") != "0" && !env("HOME").empty(); }

std::string nss_dir() { return env("HOME") + "/.pki/nssdb"; }

// The nickname names the certificate exactly, so removing by nickname never touches another root.
std::string nss_nickname(const std::string& name, const std::string& sha1) { return name + " (" + sha1 + ")"; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Adds the root with trust "C,," (creating the database when missing). Returns an error text, or
// "" when done or when certutil is not installed.
std::string nss_add(const Cert& c) {
  if (!nss_wanted()) return "";
  const std::string dir = nss_dir();
  const std::string db = "sql:" + dir;
  if (!file_exists(dir + "/cert9.db")) {
    const std::string pki = env("HOME") + "/.pki";
    ::mkdir(pki.c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    const auto made = standin::run({"certutil", "-N", "-d", db, "--empty-password"});
    if (!made.start_error.empty()) return "";  // no certutil here: no NSS database to keep
    if (made.exit_code != 0) return "certutil -N failed: " + trim(made.err + made.out);
  }
  const std::string tmp = standin::state_dir() + "/security-nss-" + std::to_string(::getpid()) + ".pem";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << c.pem;
    if (!out) return "cannot write " + tmp;
  }
  const auto added = standin::run({"certutil", "-A", "-d", db, "-n", nss_nickname(c.name, c.sha1), "-t", "C,,", "-a", "-i", tmp});
  ::unlink(tmp.c_str());
  if (!added.start_error.empty()) return "";
  if (added.exit_code != 0) return "certutil -A failed: " + trim(added.err + added.out);
  return "";
}

// Removes every entry under the root's nickname (certutil -D removes one per call).
std::string nss_remove(const std::string& name, const std::string& sha1) {
  if (!nss_wanted() || !file_exists(nss_dir() + "/cert9.db")) return "";
  const std::string db = "sql:" + nss_dir();
  for (int i = 0; i < 64; ++i) {
    const auto gone = standin::run({"certutil", "-D", "-d", db, "-n", nss_nickname(name, sha1)});
    if (!gone.start_error.empty() || gone.exit_code != 0) return "";
  }
  return "certutil -D kept finding " + nss_nickname(name, sha1);
}

// ---- commands ----

int login_keychain_cmd() {
  std::cout << "    \"" << login_keychain() << "\"\n";
  return 0;
}

int verify_cert(const std::vector<std::string>& args) {
  std::string file;
  std::string policy = "basic";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size()) {
      file = args[++i];
    } else if (args[i] == "-p" && i + 1 < args.size()) {
      policy = args[++i];
    } else {
      return standin::fail(kUsage, 2);
    }
  }
  if (file.empty()) return standin::fail(kUsage, 2);
  if (policy != "ssl" && policy != "basic") return standin::fail("security: unknown policy " + policy, 2);
  std::string error;
  auto certs = read_certs(file, error);
  if (certs.empty()) return standin::fail(error, 1);

  // Trusted: roots held by a keychain with a trustRoot/trustAsRoot setting covering the policy.
  std::vector<Cert> trusted;
  std::vector<Cert> known;
  auto state_error = standin::update_state(kTool, [&](standin::Json& st) {
    const auto& trust = st.contains("trust") ? st["trust"] : standin::Json::object();
    if (!st.contains("keychains")) return false;
    for (const auto& [name, list] : st["keychains"].items()) {
      for (const auto& e : list) {
        const std::string pem = e.value("pem", "");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!x) continue;
        Cert c = describe(x);
        const auto t = trust.find(c.sha1);
        bool ok = false;
        if (t != trust.end()) {
          const std::string result = t->value("result", "");
          const auto policies = t->value("policies", standin::Json::array());
          const bool covers = policies.empty() ||
                              std::any_of(policies.begin(), policies.end(),
                                          [&](const standin::Json& p) { return p == policy || p == "basic"; });
          ok = (result == "trustRoot" || result == "trustAsRoot") && covers;
        }
        (ok ? trusted : known).push_back(std::move(c));
      }
    }
    return false;
  });
  if (state_error) return standin::fail("security: " + *state_error, 1);

  // A trusted root verifies as itself, whatever other roots of the same name are trusted too
  // (OpenSSL picks an issuer by name and could try the other one).
  const bool anchor = std::any_of(trusted.begin(), trusted.end(), [&](const Cert& c) { return c.sha1 == certs[0].sha1; });
  if (anchor) {
    std::cout << "...certificate verification successful.\n";
    return 0;
  }

  X509_STORE* store = X509_STORE_new();
  for (const auto& c : trusted) X509_STORE_add_cert(store, c.x509.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i].x509.get());
  for (const auto& c : known) sk_X509_push(chain, c.x509.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certs[0].x509.get(), chain);
  const bool verified = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  if (!verified) return standin::fail("Cert Verify Result: CSSMERR_TP_NOT_TRUSTED", 1);
  std::cout << "...certificate verification successful.\n";
  return 0;
}

int import(const std::vector<std::string>& args) {
  if (args.empty()) return standin::fail(kUsage, 2);
  const std::string file = args[0];
  std::string keychain = login_keychain();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "-k" || args[i] == "-t" || args[i] == "-f") && i + 1 < args.size()) {
      if (args[i] == "-k") keychain = args[i + 1];
      if (args[i] == "-t" && args[i + 1] != "cert") return standin::fail("security: only certificates can be imported", 2);
      ++i;
    } else {
      return standin::fail(kUsage, 2);
    }
  }
  if (!known_keychain(keychain)) return no_such_keychain(keychain);
  std::string error;
  auto certs = read_certs(file, error);
  if (certs.empty()) return standin::fail(error, 1);
  std::size_t added = 0;
  bool duplicate = false;
  auto state_error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& list = keychain_entries(st, keychain);
    for (const auto& c : certs) {
      if (holds(list, c.sha1)) {
        duplicate = true;
        continue;
      }
      list.push_back(entry_of(c));
      ++added;
    }
    return added > 0;
  });
  if (state_error) return standin::fail("security: " + *state_error, 1);
  if (duplicate) {
    return standin::fail("security: SecKeychainItemImport: The specified item already exists in the keychain.", 1);
  }
  std::cout << added << (added == 1 ? " certificate imported.\n" : " certificates imported.\n");
  return 0;
}

int add_trusted_cert(const std::vector<std::string>& args) {
  std::string result = "trustRoot";
  std::vector<std::string> policies;
  std::string keychain = login_keychain();
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d") continue;
    if ((args[i] == "-r" || args[i] == "-p" || args[i] == "-k") && i + 1 < args.size()) {
      if (args[i] == "-r") result = args[i + 1];
      if (args[i] == "-p") policies.push_back(args[i + 1]);
      if (args[i] == "-k") keychain = args[i + 1];
      ++i;
    } else if (i + 1 == args.size() && args[i][0] != '-') {
      file = args[i];
    } else {
      return standin::fail(kUsage, 2);
    }
  }
  if (file.empty()) return standin::fail(kUsage, 2);
  if (result != "trustRoot" && result != "trustAsRoot" && result != "deny" && result != "unspecified") {
    return standin::fail("security: unknown result type " + result, 2);
  }
  if (!known_keychain(keychain)) return no_such_keychain(keychain);
  std::string error;
  auto certs = read_certs(file, error);
  if (certs.empty()) return standin::fail(error, 1);
  const Cert& c = certs.front();
  std::string nss_error;
  auto state_error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& list = keychain_entries(st, keychain);
    if (!holds(list, c.sha1)) list.push_back(entry_of(c));
    auto& trust = st["trust"];
    if (!trust.is_object()) trust = standin::Json::object();
    trust[c.sha1] = {{"result", result}, {"policies", policies}};
    const bool ssl = policies.empty() || std::find(policies.begin(), policies.end(), "ssl") != policies.end();
    if ((result == "trustRoot" || result == "trustAsRoot") && ssl) {
      nss_error = nss_add(c);
    } else {
      nss_error = nss_remove(c.name, c.sha1);
    }
    return nss_error.empty();  // keychain and NSS database change together, or neither does
  });
  if (state_error) return standin::fail("security: " + *state_error, 1);
  if (!nss_error.empty()) {
    return standin::fail("security: could not update the NSS database " + nss_dir() + ": " + nss_error, 1);
  }
  return 0;
}

int delete_certificate(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "-Z") return standin::fail(kUsage, 2);
  std::string sha1 = args[1];
  std::transform(sha1.begin(), sha1.end(), sha1.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  const std::string keychain = args[2];
  if (!known_keychain(keychain)) return no_such_keychain(keychain);
  bool found = false;
  std::string nss_error;
  auto state_error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& list = keychain_entries(st, keychain);
    std::string name;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("sha1", "") == sha1) {
        name = it->value("subject", "");
        list.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return false;
    if (!in_any_keychain(st, sha1)) nss_error = nss_remove(name, sha1);
    return nss_error.empty();
  });
  if (state_error) return standin::fail("security: " + *state_error, 1);
  if (!found) {
    return standin::fail("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.", 44);
  }
  if (!nss_error.empty()) {
    return standin::fail("security: could not update the NSS database " + nss_dir() + ": " + nss_error, 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::record_call(kTool, argc, argv);
  if (argc < 2) return standin::fail(kUsage, 2);
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "login-keychain" && args.empty()) return login_keychain_cmd();
  if (verb == "verify-cert") return verify_cert(args);
  if (verb == "import") return import(args);
  if (verb == "add-trusted-cert") return add_trusted_cert(args);
  if (verb == "delete-certificate") return delete_certificate(args);
  return standin::fail(kUsage, 2);
}
