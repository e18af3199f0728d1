#pragma once
// The local-notes commands of the front end: list, add, edit and delete the signed-in user's
// notes. An optional expected user id lets the front end make sure it still acts for the user
// that is signed in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/guards.h"
#include "identity/local_scribes.h"
#include "util/result.h"

namespace corvale::host {
class CommandTable;
using Bytes = std::vector<uint8_t>;
}

namespace corvale::commands::local_scribes {

using guards::SignedInUser;
using corvale::local_scribes::LocalScribeEntry;
using corvale::local_scribes::LocalScribesManager;

// The signed-in user's id when it is exactly the expected one.
Result<std::string> verified_user(const SignedInUser& session, std::string_view expected_user_id);

Result<std::vector<LocalScribeEntry>> get_local_scribes(LocalScribesManager& scribes, const SignedInUser& session,
                                                        const std::optional<std::string>& expected_user_id);
Result<int64_t> add_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, std::string_view title,
                                 std::string_view content, const std::optional<std::string>& template_name,
                                 const std::optional<std::string>& expected_user_id);
Result<> update_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, int64_t id,
                             std::string_view title, std::string_view content, std::string_view expected_user_id);
Result<> delete_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, int64_t id,
                             std::optional<int64_t> created, const std::optional<std::string>& expected_user_id);

// {"id", "created", "title", "content", "template_name", "decrypt_status"}
nlohmann::ordered_json to_json(const LocalScribeEntry& entry);

// get_local_scribes' answer as JSON text, written as the notes are read (no list, no tree): an
// array of to_json's records, each with its keys in name order ("content", "created",
// "decrypt_status", "id", "template_name", "title"), as the command has always answered.
Result<host::Bytes> local_scribes_json(LocalScribesManager& scribes, const SignedInUser& session,
                                       const std::optional<std::string>& expected_user_id);

inline constexpr int64_t kDefaultPage = 50;
inline constexpr int64_t kMaxPage = 500;

struct PageArgs {
  std::string query = {};  // empty: the list; otherwise a search
  std::optional<std::string> cursor = {};
  std::optional<int64_t> limit = {};  // clamped to 1..kMaxPage; none: kDefaultPage
  std::optional<std::string> expected_user_id = {};
};

// A page: {"notes": [to_json's records, keys in name order], "total", "next" (cursor text or
// null), "version"}. "Invalid cursor" for a cursor that is not one.
Result<host::Bytes> local_scribes_page_json(LocalScribesManager& scribes, const SignedInUser& session,
                                            const PageArgs& args);
// {"notes" (added or edited since), "removed" (ids), "reset", "total", "version"}.
Result<host::Bytes> local_scribes_changes_json(LocalScribesManager& scribes, const SignedInUser& session,
                                               std::string_view since,
                                               const std::optional<std::string>& expected_user_id);

// The four commands of the full list, and the pages: `get_local_scribes_page` {cursor?, limit?,
// expectedUserId?}, `search_local_scribes` {query, cursor?, limit?, expectedUserId?} and
// `get_local_scribes_changes` {since, expectedUserId?}; `update_local_scribe` checks the user on the main thread and writes on the task
// pool in call order (CommandTable::deferred), the others run as tasks.
void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::local_scribes
