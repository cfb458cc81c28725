#include "secret_store.hpp"

#include <libsecret/secret.h>

#include "log.hpp"

namespace tarnwell_lib {

Result<std::optional<std::string>> InMemorySecretStore::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> InMemorySecretStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
  return ok();
}

Result<void> InMemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
  return ok();
}

namespace {

constexpr const char* kLogTarget = "tarnwell_lib";

// Items are stored under the schema "com.tarnwell-app.app.credential" with the attribute "key".
SecretSchema credential_schema_with(SecretSchemaFlags flags) {
  return SecretSchema{
      "com.tarnwell-app.app.credential",
      flags,
      {
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      // Reserved fields of the schema struct.
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = credential_schema_with(SECRET_SCHEMA_NONE);
  return &schema;
}

// Lookups and removals match the "key" attribute alone. A keyring read from disk and still locked
// (a fresh session) does not match the schema name of its items, so a lookup by the schema found
// nothing, asked for no unlock and answered "no token" at every start; by the key it finds the
// locked item and the Secret Service asks for the keyring's password first.
const SecretSchema* lookup_schema() {
  static const SecretSchema schema = credential_schema_with(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &schema;
}

// Takes the error out of a GError (freeing it). Messages of libsecret and GDBus describe the
// failure, never the stored value.
std::string take_error(GError* error) {
  std::string text = error && error->message && *error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

// Talks to the desktop's Secret Service through libsecret's synchronous calls. The calls are
// serialised: they share libsecret's one service connection.
class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(lookup_schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) {
      if (value) secret_password_free(value);
      return err(take_error(error));
    }
    if (!value) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(value)};
    secret_password_free(value);
    return out;
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    GError* error = nullptr;
    const std::string label = "Tarnwell credential (" + key + ")";
    const gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return err(take_error(error));
    if (!stored) return err("The Secret Service did not store the credential");
    return ok();
  }

  // Removes every item a lookup of the key could answer with. libsecret's own clear matches the
  // schema name and deletes unlocked items only, so a locked keyring kept the credential while the
  // removal answered "done". Here the items are found as lookups find them, a locked keyring is
  // asked to open (its password prompt) and an item still locked afterwards is a failure.
  Result<void> remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    GHashTable* attributes = secret_attributes_build(lookup_schema(), "key", key.c_str(), nullptr);
    if (!attributes) return err("The credential key cannot be used as a Secret Service attribute");
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, lookup_schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(items, g_object_unref);
      return err(take_error(error));
    }
    std::string failure;
    for (GList* it = items; it; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) {
        if (failure.empty()) failure = "The keyring that holds it stayed locked";
        continue;
      }
      GError* deleting = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &deleting)) {
        std::string why = take_error(deleting);
        if (failure.empty()) failure = std::move(why);
      }
    }
    g_list_free_full(items, g_object_unref);
    if (!failure.empty()) return err(failure);
    return ok();
  }

 private:
  std::mutex mu_;
};

// The Secret Service while it answers; after its first failure, memory for the rest of the run.
class SystemSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    if (!in_memory()) {
      auto r = service_.get(key);
      if (r.ok()) return r;
      fall_back(r.error());
    }
    return memory_.get(key);
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    if (!in_memory()) {
      auto r = service_.set(key, value);
      if (r.ok()) return r;
      fall_back(r.error());
    }
    return memory_.set(key, value);
  }

  // A removal the Secret Service refused leaves the credential there: it is answered as the
  // failure it is, not taken as a reason to keep credentials in memory.
  Result<void> remove(const std::string& key) override {
    auto from_memory = memory_.remove(key);
    if (in_memory()) return from_memory;
    return service_.remove(key);
  }

 private:
  bool in_memory() {
    std::lock_guard lock(mu_);
    return fallback_;
  }

  void fall_back(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      if (fallback_) return;
      fallback_ = true;
    }
    log::warn(kLogTarget, "The Secret Service cannot be reached (" + why +
                              "); credentials are kept in memory for this run only");
  }

  std::mutex mu_;
  bool fallback_ = false;
  SecretServiceStore service_;
  InMemorySecretStore memory_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<SystemSecretStore>(); }

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tarnwell_lib
