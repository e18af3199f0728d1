/*
 * Keeps one entry behind a reader-writer lock and hands out copies, so no caller holds a reference
 * into the slot.
 */
#include "delivery/last_scribe_cache.h"

#include <mutex>

#include "util/clock.h"

namespace corvale::last_scribe {

void LastScribeCache::set(std::string user_id, std::string content, std::optional<std::string> template_name) {
  // Built before the lock, which is held only for the swap.
  CachedScribe entry{std::move(user_id), std::move(content), std::move(template_name), clock_->now()};
  std::unique_lock l(mu_);
  slot_ = std::move(entry);
}

std::optional<CachedScribe> LastScribeCache::get(const std::string& user_id) const {
  std::shared_lock l(mu_);
  // Another user's entry gives the same absent result as an empty slot, and stays in place.
  if (!slot_ || slot_->user_id != user_id) return std::nullopt;
  return slot_;
}

void LastScribeCache::clear() {
  std::unique_lock l(mu_);
  slot_.reset();
}

}  // namespace corvale::last_scribe
