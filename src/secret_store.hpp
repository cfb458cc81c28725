// Where credentials live: the desktop's Secret Service (libsecret), or memory for tests and for
// machines where no Secret Service answers. Values are opaque texts; nothing here logs them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual Result<void> set(const std::string& key, const std::string& value) = 0;
  virtual Result<void> remove(const std::string& key) = 0;
};

class InMemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& value) override;
  Result<void> remove(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Items are stored under the schema "com.tarnwell-app.app.credential" with attribute "key", and
// looked up and removed by that attribute alone (a locked keyring is asked to open first). When
// the Secret Service cannot be reached, the first failure is logged once at Warn and the returned
// store keeps the values in memory for the rest of the run. A removal the Secret Service refuses
// (its keyring stayed locked) is answered as an error: the credential is still there.
std::shared_ptr<SecretStore> make_system_secret_store();

// The Secret Service alone, without the memory fallback: every failure is returned as an error.
std::shared_ptr<SecretStore> make_secret_service_store();

}  // namespace tarnwell_lib
