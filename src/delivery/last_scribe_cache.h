#pragma once
// The last note or dictation that was inserted or generated, for one user, so that it can be
// copied again. In memory only; empty at every launch; one slot, replaced by every `set`
// whoever it belonged to, read back only by the same user id (byte for byte).
//
// Owner: managed state built at set-up (the tenth manager) and shared. Any thread: a
// reader-writer lock held only for the copy or the swap; no other lock is taken under it.
// Cleared by the user session at sign-out and when a different user signs in.
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/clock.h"

namespace corvale::last_scribe {

struct CachedScribe {
  std::string user_id;
  std::string content;  // Markdown for generated notes, plain text for dictation
  std::optional<std::string> template_name;
  std::chrono::system_clock::time_point created_at;
};

class LastScribeCache {
 public:
  // Built by its constructor, not by create(Deps): it takes nothing from the application or
  // another manager; the clock, the system's unless a test passes one, is its only seam.
  explicit LastScribeCache(util::Clock& clock = util::system_clock()) : clock_(&clock) {}

  void set(std::string user_id, std::string content, std::optional<std::string> template_name);
  std::optional<CachedScribe> get(const std::string& user_id) const;
  void clear();

 private:
  util::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::optional<CachedScribe> slot_;
};

}  // namespace corvale::last_scribe
