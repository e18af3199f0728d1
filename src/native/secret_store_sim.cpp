/*
 * Keeps secrets in a map guarded by the store's mutex, for the simulated platform. open hands out
 * items that hold only a key and a reference to the store, so they share its contents and its
 * switched-on failures, and the store must outlive them. put and value reach the same map
 * directly, without going through an item.
 */
#include "native/secret_store.h"

namespace corvale::native {

class SimSecretItem : public SecretItem {
 public:
  SimSecretItem(SimSecretStore& store, SimSecretStore::Key key) : store_(store), key_(std::move(key)) {}

  Result<std::optional<std::string>> get() override {
    std::lock_guard l(store_.mu_);
    // Tested before the lookup, so a switched-on read failure also hides that an item is missing.
    if (store_.read_error_) return fail(*store_.read_error_);
    auto it = store_.items_.find(key_);
    if (it == store_.items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }

  Result<> set(std::string_view value) override {
    std::lock_guard l(store_.mu_);
    if (store_.write_error_) return fail(*store_.write_error_);
    store_.items_[key_] = std::string(value);
    // Counted only after the failure check, so refused writes do not show in writes().
    ++store_.writes_;
    return {};
  }

 private:
  SimSecretStore& store_;
  SimSecretStore::Key key_;
};

Result<std::unique_ptr<SecretItem>> SimSecretStore::open(std::string_view service, std::string_view account) {
  std::lock_guard l(mu_);
  if (open_error_) return fail(*open_error_);
  return std::make_unique<SimSecretItem>(*this, Key{std::string(service), std::string(account)});
}

// Seeds an item without raising writes_ and regardless of a switched-on write failure.
void SimSecretStore::put(std::string_view service, std::string_view account, std::string value) {
  std::lock_guard l(mu_);
  items_[Key{std::string(service), std::string(account)}] = std::move(value);
}

std::optional<std::string> SimSecretStore::value(std::string_view service, std::string_view account) const {
  std::lock_guard l(mu_);
  auto it = items_.find(Key{std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int SimSecretStore::writes() const {
  std::lock_guard l(mu_);
  return writes_;
}

// Passing nullopt switches the failure off again.
void SimSecretStore::fail_open(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  open_error_ = std::move(message);
}
void SimSecretStore::fail_read(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  read_error_ = std::move(message);
}
void SimSecretStore::fail_write(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  write_error_ = std::move(message);
}

}  // namespace corvale::native
