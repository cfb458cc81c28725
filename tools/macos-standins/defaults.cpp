// Stand-in for macOS `defaults`, limited to what preference writers need:
//
//   defaults write <domain> <key> [-string|-bool|-int|-float] <value>
//   defaults read <domain> [<key>]
//   defaults delete <domain> [<key>]
//
// Values live in defaults.json in the stand-ins' state folder, one object per domain.
#include <iostream>
#include <string>

#include "standin.hpp"

namespace {

constexpr const char* kTool = "defaults";

const char* kUsage =
    "Usage: defaults write <domain> <key> [-string|-bool|-int|-float] <value>\n"
    "       defaults read <domain> [<key>]\n"
    "       defaults delete <domain> [<key>]\n";

std::optional<standin::Json> typed_value(const std::string& type, const std::string& text) {
  if (type == "-string") return standin::Json(text);
  if (type == "-bool" || type == "-boolean") {
    if (text == "true" || text == "YES" || text == "yes" || text == "1") return standin::Json(true);
    if (text == "false" || text == "NO" || text == "no" || text == "0") return standin::Json(false);
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    if (type == "-int" || type == "-integer") {
      const long long v = std::stoll(text, &used);
      if (used == text.size()) return standin::Json(v);
    } else if (type == "-float") {
      const double v = std::stod(text, &used);
      if (used == text.size()) return standin::Json(v);
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string show(const standin::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

int write_value(const std::string& domain, const std::string& key, const standin::Json& value) {
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    st["domains"][domain][key] = value;
    return true;
  });
  return error ? standin::fail(*error, 1) : 0;
}

int read_value(const std::string& domain, const std::string* key) {
  standin::Json found;
  bool have = false;
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    if (!st.contains("domains") || !st["domains"].contains(domain)) return false;
    const auto& d = st["domains"][domain];
    if (!key) {
      found = d;
      have = true;
    } else if (d.contains(*key)) {
      found = d[*key];
      have = true;
    }
    return false;
  });
  if (error) return standin::fail(*error, 1);
  if (!have) {
    if (key) return standin::fail("\nThe domain/default pair of (" + domain + ", " + *key + ") does not exist", 1);
    return standin::fail("\nDomain " + domain + " does not exist", 1);
  }
  if (key) {
    std::cout << show(found) << "\n";
  } else {
    std::cout << "{\n";
    for (auto it = found.begin(); it != found.end(); ++it) {
      std::cout << "    " << it.key() << " = " << standin::Json(show(it.value())).dump() << ";\n";
    }
    std::cout << "}\n";
  }
  return 0;
}

int delete_value(const std::string& domain, const std::string* key) {
  std::string missing;
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    if (!st.contains("domains") || !st["domains"].contains(domain)) {
      missing = "Domain (" + domain + ") not found.\nDefaults have not been changed.";
      return false;
    }
    auto& d = st["domains"][domain];
    if (!key) {
      st["domains"].erase(domain);
      return true;
    }
    if (!d.contains(*key)) {
      missing = "Domain (" + domain + ") not found.\nDefaults have not been changed.";
      return false;
    }
    d.erase(*key);
    if (d.empty()) st["domains"].erase(domain);
    return true;
  });
  if (error) return standin::fail(*error, 1);
  if (!missing.empty()) return standin::fail(missing, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::record_call(kTool, argc, argv);
  if (argc < 3) return standin::fail(kUsage, 1);
  const std::string verb = argv[1];
  const std::string domain = argv[2];
  if (verb == "write") {
    if (argc == 5) return write_value(domain, argv[3], standin::Json(std::string(argv[4])));
    if (argc == 6) {
      auto value = typed_value(argv[4], argv[5]);
      if (!value) return standin::fail(std::string("Unexpected value type or value for ") + argv[4] + "\n" + kUsage, 1);
      return write_value(domain, argv[3], *value);
    }
    return standin::fail(kUsage, 1);
  }
  if (verb == "read" && (argc == 3 || argc == 4)) {
    const std::string key = argc == 4 ? argv[3] : "";
    return read_value(domain, argc == 4 ? &key : nullptr);
  }
  if (verb == "delete" && (argc == 3 || argc == 4)) {
    const std::string key = argc == 4 ? argv[3] : "";
    return delete_value(domain, argc == 4 ? &key : nullptr);
  }
  return standin::fail(kUsage, 1);
}
