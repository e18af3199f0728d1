/*
 * Serves the notes commands: each function first settles whose notes are meant, then calls the
 * manager with that user's id. The lists sent to the pages are not built as JSON objects. The
 * manager visits the notes, entry_writer appends each one to a byte buffer, and the calling
 * function writes the text around the array and hands the buffer on as finished JSON. The buffer
 * and its comma flag belong to that one call. An update is split in two: the user is checked at
 * once, and the write follows later with the checked id.
 */
#include "commands/local_scribes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "commands/guards.h"
#include "host/ipc.h"
#include "identity/user_session.h"
#include "util/unicode.h"

namespace corvale::commands::local_scribes {
namespace {

// A page may name the user it believes is active: expecting "a" while "b" is signed in fails
// instead of touching b's notes. Without a name, whoever is signed in is taken. An empty string
// still counts as a name and is compared like any other.
Result<std::string> acting_user(const SignedInUser& session, const std::optional<std::string>& expected_user_id) {
  if (expected_user_id) return verified_user(session, *expected_user_id);
  return guards::signed_in_user_id(session);
}

// Adds the bytes as they are, so it is for JSON punctuation, numbers and text already escaped; any
// other string goes through append_string.
void append(host::Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// Whether any of the eight bytes is a control character, a quote, a backslash or not ASCII;
// a list of thousands of notes is mostly runs of bytes that are none of them.
bool needs_a_look(uint64_t w) {
  // Tests all eight bytes at once through their top bits. A non-ASCII byte has that bit already; a
  // control character gains it when 0x20 is taken away (0x0A - 0x20 = 0xEA). XOR with a repeated
  // quote or backslash turns a match into zero, which has_zero finds. A borrow can also mark the
  // byte above a real hit, but never without one, so the answer for the whole word is exact. Byte
  // order does not matter.
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const auto has_zero = [&](uint64_t v) { return (v - ones) & ~v & high; };
  return ((w | ((w - ones * 0x20) & ~w)) & high) || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// A JSON string as the answer's serialiser writes it (control characters escaped, everything
// else as it is); text that is not UTF-8 goes through the serialiser itself, whose replacement
// of bad sequences it keeps.
void append_string(host::Bytes& out, std::string_view text) {
  if (!unicode::is_valid_utf8(text)) {
    // dump adds its own quotes, hence the return before the ones below. Its default error handler
    // would throw on such text.
    append(out, host::Answer(std::string(text)).dump(-1, ' ', false, host::Answer::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The bytes from copied up to i have been passed over but not yet written. They are copied in
  // one go when an escape is due, and once more at the end. For a"b, i stops at 1, a is written,
  // then the escaped quote; copied becomes 2, and the last append writes b.
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    uint64_t word;
    // The length is tested first, so the copy never reads past the end; memcpy is used because the
    // position need not be aligned. A word with a hit is not skipped: the loop moves on one byte
    // and tries again. Fewer than eight remaining bytes are walked singly.
    if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), !needs_a_look(word))) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    append(out, text.substr(copied, i - copied));
    // Moves past the byte being escaped, so that the next run starts after it; c keeps its value
    // for the switch.
    copied = ++i;
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\t': append(out, "\\t"); break;
      case '\n': append(out, "\\n"); break;
      case '\f': append(out, "\\f"); break;
      case '\r': append(out, "\\r"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        append(out, std::string_view(esc, sizeof esc));
      }
    }
  }
  append(out, text.substr(copied));
  out.push_back('"');
}

// The keys are in alphabetical order, while to_json below starts with id; a new field of a note
// has to be added to both. Strings go through append_string, and a note without a template gets
// null.
void append_entry(host::Bytes& out, const corvale::local_scribes::LocalScribeView& e) {
  append(out, R"({"content":)");
  append_string(out, e.content);
  append(out, R"(,"created":)");
  append(out, std::to_string(e.created));
  append(out, R"(,"decrypt_status":)");
  append_string(out, corvale::local_scribes::to_string(e.decrypt_status));
  append(out, R"(,"id":)");
  append(out, std::to_string(e.id));
  append(out, R"(,"template_name":)");
  if (e.template_name)
    append_string(out, *e.template_name);
  else
    append(out, "null");
  append(out, R"(,"title":)");
  append_string(out, e.title);
  out.push_back('}');
}

// A page's "notes" array is written as the notes are read; the caller closes it.
auto entry_writer(host::Bytes& out, bool& first) {
  // Holds references to both, so the function must not outlive the caller's buffer and flag. The
  // comma comes before each note but the first, so no notes leave an empty array and no comma is
  // left at the end.
  return [&out, &first](const corvale::local_scribes::LocalScribeView& e) {
    if (!first) out.push_back(',');
    first = false;
    append_entry(out, e);
  };
}

}  // namespace

// Being signed out is reported before a mismatch, so the caller can tell the two apart.
Result<std::string> verified_user(const SignedInUser& session, std::string_view expected_user_id) {
  auto user = guards::signed_in_user_id(session);
  if (!user) return user;
  if (*user != expected_user_id) return fail("Active user does not match expected user");
  return std::move(*user);
}

// Answers the notes as objects; the command of the same name uses local_scribes_json instead.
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
  // A view into template_name, which outlives the call. No name stays none and does not become an
  // empty one.
  std::optional<std::string_view> name;
  if (template_name) name = *template_name;
  return scribes.add_entry(*user, title, content, name);
}

// The expected user is required here, not optional, so a text edited under one account cannot land
// in another's notes after a switch. The command does the same two steps itself, apart from each
// other.
Result<> update_local_scribe(LocalScribesManager& scribes, const SignedInUser& session, int64_t id,
                             std::string_view title, std::string_view content, std::string_view expected_user_id) {
  auto user = verified_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  return scribes.update_entry(*user, id, title, content);
}

// Without created, the id alone picks the note. With it, both must match: asked for id 7 created
// at 100, a note 7 created at 200 is kept and the caller gets an error, where the manager itself
// only answers false.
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

Result<host::Bytes> local_scribes_json(LocalScribesManager& scribes, const SignedInUser& session,
                                       const std::optional<std::string>& expected_user_id) {
  auto user = acting_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  host::Bytes out;
  // The texts take about half of the file (sealing and base64 add a third, the pages' free space
  // the rest); growing a list of megabytes instead would copy it again and again, and reserving
  // far more than is written asks for a fresh mapping each time.
  if (auto paths = scribes.get_user_paths(*user)) {
    // The size is only a hint: if it cannot be read, ec is set, nothing is thrown and the buffer
    // grows as needed. A file of 1,048,576 bytes reserves 524,288 + 4,096 = 528,384.
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths->db, ec);
    if (!ec) out.reserve(static_cast<size_t>(size) / 2 + 4096);
  }
  out.push_back('[');
  bool first = true;
  auto listed = scribes.visit_entries(*user, entry_writer(out, first));
  if (!listed) return std::unexpected(listed.error());
  out.push_back(']');
  return out;
}

Result<host::Bytes> local_scribes_page_json(LocalScribesManager& scribes, const SignedInUser& session,
                                            const PageArgs& args) {
  auto user = acting_user(session, args.expected_user_id);
  if (!user) return std::unexpected(user.error());
  corvale::local_scribes::PageRequest request;
  // No cursor means the start of the list. One that cannot be parsed is refused, since treating it
  // as absent would send the first page again.
  if (args.cursor) {
    request.after = corvale::local_scribes::parse_cursor(*args.cursor);
    if (!request.after) return fail("Invalid cursor");
  }
  // No limit gives kDefaultPage, 0 or -5 gives 1, and more than kMaxPage gives kMaxPage. The clamp
  // works on the signed value before the cast; a negative number cast first would become a huge
  // size.
  request.limit = static_cast<size_t>(std::clamp<int64_t>(args.limit.value_or(kDefaultPage), 1, kMaxPage));
  request.query = args.query;
  host::Bytes out;
  // The array is opened first because total, next and version are known only once the visit has
  // returned.
  append(out, R"({"notes":[)");
  bool first = true;
  auto page = scribes.visit_page(*user, request, entry_writer(out, first));
  if (!page) {
    // The visit can fail after some notes were written, so their text is wiped from the buffer
    // before its memory is given back. A plain memset just before that could be optimised away.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(page.error());
  }
  append(out, R"(],"total":)");
  append(out, std::to_string(page->total));
  append(out, R"(,"next":)");
  // The cursor is written in the text form that parse_cursor reads when the page sends it back, or
  // as null when the manager gives none.
  if (page->next)
    append_string(out, corvale::local_scribes::to_string(*page->next));
  else
    append(out, "null");
  append(out, R"(,"version":)");
  append_string(out, page->version);
  out.push_back('}');
  return out;
}

// `since` goes to the manager unparsed, unlike a page's cursor. Changed notes use the same writer
// as a page, so a note looks the same in both replies.
Result<host::Bytes> local_scribes_changes_json(LocalScribesManager& scribes, const SignedInUser& session,
                                               std::string_view since,
                                               const std::optional<std::string>& expected_user_id) {
  auto user = acting_user(session, expected_user_id);
  if (!user) return std::unexpected(user.error());
  host::Bytes out;
  append(out, R"({"notes":[)");
  bool first = true;
  auto changes = scribes.visit_changes(*user, since, entry_writer(out, first));
  if (!changes) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(changes.error());
  }
  // Removed notes are listed by id alone: 3 and 8 give "removed":[3,8].
  append(out, R"(],"removed":[)");
  for (size_t i = 0; i < changes->removed.size(); ++i) {
    if (i) out.push_back(',');
    append(out, std::to_string(changes->removed[i]));
  }
  append(out, R"(],"reset":)");
  append(out, changes->reset ? "true" : "false");
  append(out, R"(,"total":)");
  append(out, std::to_string(changes->total));
  append(out, R"(,"version":)");
  append_string(out, changes->version);
  out.push_back('}');
  return out;
}

// The ordered type keeps the keys as inserted, id first. The commands below do not go through it;
// they send the text of append_entry.
nlohmann::ordered_json to_json(const LocalScribeEntry& entry) {
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["created"] = entry.created;
  j["title"] = entry.title;
  j["content"] = entry.content;
  j["template_name"] = entry.template_name ? nlohmann::ordered_json(*entry.template_name) : nlohmann::ordered_json();
  j["decrypt_status"] = std::string(corvale::local_scribes::to_string(entry.decrypt_status));
  return j;
}

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  using corvale::user_session::UserSession;
  using Scribes = std::shared_ptr<LocalScribesManager>;
  using Session = std::shared_ptr<UserSession>;

  t.task(
      "get_local_scribes",
      [](Scribes scribes, Session session, std::optional<std::string> expected_user_id) -> Result<host::Answer> {
        // SessionUser only borrows the session. The lambda's own shared pointer keeps that alive
        // until the call has returned.
        auto text = local_scribes_json(*scribes, guards::SessionUser(*session), expected_user_id);
        if (!text) return std::unexpected(text.error());
        return host::json_text_answer(std::move(*text));
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Opt<std::string>{"expectedUserId"});

  // The pages of the list and of a search, and what changed since a page: the notes views ask
  // for what they show instead of the whole list.
  t.task(
      "get_local_scribes_page",
      [](Scribes scribes, Session session, std::optional<std::string> cursor, std::optional<int64_t> limit,
         std::optional<std::string> expected_user_id) -> Result<host::Answer> {
        auto text = local_scribes_page_json(*scribes, guards::SessionUser(*session),
                                            {.query = "", .cursor = std::move(cursor), .limit = limit,
                                             .expected_user_id = std::move(expected_user_id)});
        if (!text) return std::unexpected(text.error());
        return host::json_text_answer(std::move(*text));
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Opt<std::string>{"cursor"}, Opt<int64_t>{"limit"}, Opt<std::string>{"expectedUserId"});

  t.task(
      "search_local_scribes",
      [](Scribes scribes, Session session, std::string query, std::optional<std::string> cursor,
         std::optional<int64_t> limit, std::optional<std::string> expected_user_id) -> Result<host::Answer> {
        // A search is a page with a query, so cursor, limit and reply follow the same rules as in
        // get_local_scribes_page.
        auto text = local_scribes_page_json(*scribes, guards::SessionUser(*session),
                                            {.query = std::move(query), .cursor = std::move(cursor), .limit = limit,
                                             .expected_user_id = std::move(expected_user_id)});
        if (!text) return std::unexpected(text.error());
        return host::json_text_answer(std::move(*text));
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"query"}, Opt<std::string>{"cursor"}, Opt<int64_t>{"limit"},
      Opt<std::string>{"expectedUserId"});

  t.task(
      "get_local_scribes_changes",
      [](Scribes scribes, Session session, std::string since,
         std::optional<std::string> expected_user_id) -> Result<host::Answer> {
        auto text = local_scribes_changes_json(*scribes, guards::SessionUser(*session), since, expected_user_id);
        if (!text) return std::unexpected(text.error());
        return host::json_text_answer(std::move(*text));
      },
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"since"}, Opt<std::string>{"expectedUserId"});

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
        // Checked while the session still answers for the user who sent the edit. The write then
        // uses this id and does not ask again, so a switch of user in between cannot send the text
        // to another account.
        auto user = verified_user(guards::SessionUser(*session), expected_user_id);
        if (!user) return std::unexpected(user.error());
        // Runs after this lambda has returned, so it owns all it needs: a share in the manager,
        // the checked id and the moved texts. References to the parameters would dangle.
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
