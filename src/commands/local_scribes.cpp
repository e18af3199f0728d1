#include "commands/local_scribes.h"

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "host/ipc.h"
#include "identity/user_session.h"

namespace corvale::commands::local_scribes {
namespace {

Result<std::string> acting_user(const SignedInUser& session, const std::optional<std::string>& expected_user_id) {
  if (expected_user_id) return verified_user(session, *expected_user_id);
  return guards::signed_in_user_id(session);
}

}  // namespace

Result<std::string> verified_user(const SignedInUser& session, std::string_view expected_user_id) {
  auto user = guards::signed_in_user_id(session);
  if (!user) return user;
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

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  using json = nlohmann::json;
  using managers::user_session::UserSession;
  using Scribes = std::shared_ptr<LocalScribesManager>;
  using Session = std::shared_ptr<UserSession>;

  t.task(
      "get_local_scribes",
      [](Scribes scribes, Session session, std::optional<std::string> expected_user_id) -> Result<json> {
        auto entries = get_local_scribes(*scribes, guards::SessionUser(*session), expected_user_id);
        if (!entries) return std::unexpected(entries.error());
        json out = json::array();
        for (const auto& e : *entries) out.push_back(json(to_json(e)));
        return out;
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Opt<std::string>{"expectedUserId"});

  t.task(
      "add_local_scribe",
      [](Scribes scribes, Session session, std::string title, std::string content,
         std::optional<std::string> template_name, std::optional<std::string> expected_user_id) -> Result<int64_t> {
        return add_local_scribe(*scribes, guards::SessionUser(*session), title, content, template_name,
                                expected_user_id);
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"title"}, Arg<std::string>{"content"}, Opt<std::string>{"templateName"},
      Opt<std::string>{"expectedUserId"});

  // The user check runs on the main thread, in order with the other direct commands; the
  // database and sealing work after it on the task pool, in call order, so that a busy database
  // never holds the main thread and two edits of one note land as they were sent.
  t.deferred(
      "update_local_scribe",
      [](Scribes scribes, Session session, int64_t id, std::string title, std::string content,
         std::string expected_user_id) -> Result<host::Deferred> {
        auto user = verified_user(guards::SessionUser(*session), expected_user_id);
        if (!user) return std::unexpected(user.error());
        return host::Deferred([scribes, user = std::move(*user), id, title = std::move(title),
                               content = std::move(content)]() -> Result<host::Answer> {
          if (auto r = scribes->update_entry(user, id, title, content); !r) return std::unexpected(r.error());
          return host::Answer(nullptr);
        });
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"}, Arg<int64_t>{"id"},
      Arg<std::string>{"title"}, Arg<std::string>{"content"}, Arg<std::string>{"expectedUserId"});

  t.task(
      "delete_local_scribe",
      [](Scribes scribes, Session session, int64_t id, std::optional<int64_t> created,
         std::optional<std::string> expected_user_id) -> Result<> {
        return delete_local_scribe(*scribes, guards::SessionUser(*session), id, created, expected_user_id);
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"}, Arg<int64_t>{"id"},
      Opt<int64_t>{"created"}, Opt<std::string>{"expectedUserId"});
}

}  // namespace corvale::commands::local_scribes
