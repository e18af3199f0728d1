#include "commands/local_scribes.h"

#include <nlohmann/json.hpp>

namespace corvale::commands::local_scribes {
namespace {

Result<std::string> acting_user(const SignedInUser& session, const std::optional<std::string>& expected_user_id) {
  if (expected_user_id) return verified_user(session, *expected_user_id);
  auto user = session.get_user_id();
  if (!user) return fail("No user logged in");
  return std::move(*user);
}

}  // namespace

Result<std::string> verified_user(const SignedInUser& session, std::string_view expected_user_id) {
  auto user = session.get_user_id();
  if (!user) return fail("No user logged in");
  if (*user != expected_user_id) return fail("Active user does not match expected user");
  return std::move(*user);
}

Result<std::vector<LocalScribeEntry>> get_local_scribes(LocalScribesManager& scribes, const SignedInUser& session,
                                                        const std::optional<std::string>& expected_user_id) {
  auto user = acting_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  return scribes.get_entries(*user);
}

Result<int64_t> add_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, std::string_view title,
                                 std::string_view content, const std::optional<std::string>& template_name,
                                 const std::optional<std::string>& expected_user_id) {
  auto user = acting_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  std::optional<std::string_view> name;
  if (template_name) name = *template_name;
  return scribes.add_entry(*user, title, content, name);
}

Result<> update_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, int64_t id,
                             std::string_view title, std::string_view content, std::string_view expected_user_id) {
  auto user = verified_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  return scribes.update_entry(*user, id, title, content);
}

Result<> delete_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, int64_t id,
                             std::optional<int64_t> created, const std::optional<std::string>& expected_user_id) {
  auto user = acting_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  if (!created) return scribes.delete_entry(*user, id);
  auto deleted = scribes.delete_entry_if_created(*user, id, *created);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return fail("Local scribe did not match id and created");
  return {};
}

nlohmann::ordered_json to_json(const LocalScribeEntry& entry) {
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["created"] = entry.created;
  j["title"] = entry.title;
  j["content"] = entry.content;
  j["template_name"] = entry.template_name ? nlohmann::ordered_json(*entry.template_name) : nlohmann::ordered_json();
  j["decrypt_status"] = std::string(managers::local_scribes::to_string(entry.decrypt_status));
  return j;
}

}  // namespace corvale::commands::local_scribes
