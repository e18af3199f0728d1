#pragma once
// The system's protected credential store (the keychain), as generic password items named by a
// service and an account. The simulated store lives in memory and can be told to fail; the Linux
// store is the Secret Service reached through libsecret.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace corvale::native {

class SecretItem {
 public:
  virtual ~SecretItem() = default;
  // The item's value; none when no such item exists. An error is any other failure of the store.
  virtual Result<std::optional<std::string>> get() = 0;
  // Creates the item or replaces its value.
  virtual Result<> set(std::string_view value) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Reaching the store can fail before any item is read (no service, no session).
  virtual Result<std::unique_ptr<SecretItem>> open(std::string_view service, std::string_view account) = 0;
};

// In-memory store of the simulated platform. Each kind of failure can be switched on with the
// message the store should answer; nothing persists beyond the object.
class SimSecretStore : public SecretStore {
 public:
  Result<std::unique_ptr<SecretItem>> open(std::string_view service, std::string_view account) override;

  void put(std::string_view service, std::string_view account, std::string value);
  std::optional<std::string> value(std::string_view service, std::string_view account) const;
  // Number of successful writes so far.
  int writes() const;

  void fail_open(std::optional<std::string> message);
  void fail_read(std::optional<std::string> message);
  void fail_write(std::optional<std::string> message);

 private:
  friend class SimSecretItem;
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  std::optional<std::string> open_error_, read_error_, write_error_;
  int writes_ = 0;
};

// The Secret Service of the desktop session (D-Bus), through libsecret; items are stored in the
// default collection with the attributes "service" and "account".
std::unique_ptr<SecretStore> make_linux_secret_store();

}  // namespace corvale::native
