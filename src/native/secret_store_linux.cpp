// The Secret Service through libsecret. GLib's headers stay in this file.
#include <algorithm>

#include <libsecret/secret.h>

#include "native/secret_store.h"

namespace corvale::native {
namespace {

// Lookup and store must use the same schema, since libsecret matches items by schema name as well
// as by attributes. Changing the name or an attribute would hide the items already stored. The
// entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.corvale.app.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not use it again. Null gives the generic text.
std::string take_message(GError* error) {
  std::string m = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return m;
}

class LinuxSecretItem : public SecretItem {
 public:
  LinuxSecretItem(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> get() override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                               account_.c_str(), nullptr);
    // Checked before the value, because a null value alone means only that no such item exists.
    if (error) return fail(take_message(error));
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);  // wipes the copy libsecret made
    return std::optional<std::string>{std::move(out)};
  }

  Result<> set(std::string_view value) override {
    // libsecret needs a terminated C string, which a string_view does not promise.
    std::string v(value);
    // The label is only what a keyring viewer displays. Lookups go by the two attributes.
    std::string label = service_ + " " + account_;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                             &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    // Placed ahead of the result checks so that the failure returns pass through it too.
    std::fill(v.begin(), v.end(), '\0');
    if (error) return fail(take_message(error));
    if (!ok) return fail("Secret Service refused to store the item");
    return {};
  }

 private:
  std::string service_, account_;
};

class LinuxSecretStore : public SecretStore {
 public:
  Result<std::unique_ptr<SecretItem>> open(std::string_view service, std::string_view account) override {
    // Connecting first separates "no Secret Service" from the item lookups that follow.
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!svc) return fail(take_message(error));
    // Only the answer mattered. The item keeps no reference and goes through libsecret's simple
    // calls, which find the service themselves.
    g_object_unref(svc);
    return std::make_unique<LinuxSecretItem>(std::string(service), std::string(account));
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_linux_secret_store() { return std::make_unique<LinuxSecretStore>(); }

}  // namespace corvale::native
