/*
 * Runs a local model server for the front end and has it turn transcripts into medical notes. The
 * commands work on the one UzuSidecarManager held in the shared state, so what start launches is
 * what the status, health and generate commands see. A note is made by building two prompts,
 * posting them as a chat completion to the manager's base URL, then picking the text out of the
 * reply and cleaning it. Generating needs a sidecar already started; it does not launch one.
 */
#include "commands/uzu_sidecar.h"

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "delivery/output_normalizer.h"
#include "host/app.h"
#include "host/ipc.h"
#include "net/http_client.h"
#include "net/loopback_port.h"
#include "util/json_keys.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::host::ipc {

// Accepts the request as an object with model_path and port, or as a two-element array in that
// order. In the object the port may be left out; in the array it may not: ["m"] fails with
// "invalid length 1".
template <>
struct Reader<commands::uzu_sidecar::StartUzuRequest> {
  static std::expected<commands::uzu_sidecar::StartUzuRequest, std::string> read(const json& v) {
    commands::uzu_sidecar::StartUzuRequest out;
    if (v.is_array()) {
      if (v.size() != 2)
        return std::unexpected(
            fmt::format("invalid length {}, expected struct StartUzuRequest with 2 elements", v.size()));
      auto path = Reader<std::string>::read(v[0]);
      if (!path) return std::unexpected(path.error());
      auto port = Reader<std::optional<uint16_t>>::read(v[1]);
      if (!port) return std::unexpected(port.error());
      return commands::uzu_sidecar::StartUzuRequest{std::move(*path), *port};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct StartUzuRequest"));
    auto path = field<std::string>(v, "model_path");
    if (!path) return std::unexpected(path.error());
    auto port = opt_field<uint16_t>(v, "port");
    if (!port) return std::unexpected(port.error());
    return commands::uzu_sidecar::StartUzuRequest{std::move(*path), *port};
  }
};

}  // namespace corvale::host::ipc

namespace corvale::commands::uzu_sidecar {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using corvale::uzu_sidecar::UzuSidecarManager;
using corvale::uzu_sidecar::UzuStatus;

auto logger() { return log::get("corvale::commands::uzu_sidecar"); }

// Closes the system prompt with or without a template, after any template text, so the output form
// is stated last.
constexpr const char* kOutputRules =
    "Follow every structure, section, ordering, and formatting instruction in the selected template exactly. "
    "Return only the completed note, expressed as Markdown so its requested formatting can be converted to rich "
    "text. Use Markdown headings, bold labels, lists, and paragraphs only where the template requests those "
    "structures. Do not add, repeat, or substitute generic SOAP sections when the selected template specifies a "
    "different structure.";

constexpr uint64_t kDefaultMaxTokens = 32768;

// Absent values are written as null, so the five keys are present in every answer, and
// ordered_json keeps them in this order.
ordered status_json(const UzuStatus& s) {
  ordered o;
  o["is_running"] = s.is_running;
  o["model_loaded"] = s.model_loaded;
  o["model_name"] = s.model_name ? ordered(*s.model_name) : ordered(nullptr);
  o["port"] = s.port ? ordered(*s.port) : ordered(nullptr);
  o["error"] = s.error ? ordered(*s.error) : ordered(nullptr);
  return o;
}

ordered uzu_response(std::string message) {
  ordered o;
  o["success"] = true;
  o["message"] = std::move(message);
  o["error"] = nullptr;
  return o;
}

// The fixed text covers the case where the binary is missing but the manager has recorded no
// error.
std::string unavailable_message(const UzuSidecarManager& m) {
  return m.get_status().error.value_or("Local AI is unavailable.");
}

// Refuses before choosing a port when nobody is signed in or the sidecar cannot run. A port in the
// request is used as given; otherwise a free loopback port is looked for.
Result<ordered> start(host::App& app, UzuSidecarManager& m, const StartUzuRequest& request) {
  if (auto r = guards::ensure_signed_in(app); !r) return std::unexpected(r.error());
  if (m.is_unavailable() || !m.binary_path()) return fail("{}", unavailable_message(m));
  logger()->info("Starting Uzu sidecar with model: {}", request.model_path);
  uint16_t port = 0;
  if (request.port) {
    port = *request.port;
  } else {
    auto found = net::free_loopback_port();
    if (!found) return fail("Failed to find an available port for local AI");
    port = *found;
  }
  if (auto r = m.start(request.model_path, port); !r) {
    std::string message = fmt::format("Failed to start Uzu sidecar: {}", r.error().message);
    logger()->error("{}", message);
    // Passed as an argument, not as the format, since a path or error text may contain braces.
    return fail("{}", message);
  }
  logger()->info("Uzu sidecar started successfully on port {}", port);
  return uzu_response(fmt::format("Uzu sidecar started on port {}", port));
}

// The base URL doubles as the running check: without one the call ends before any prompt is built.
// template_name goes to the log and nowhere else; template_content is what shapes the note.
Result<std::string> generate(host::App& app, UzuSidecarManager& m, const std::string& transcript,
                             const std::optional<std::string>& template_name,
                             const std::optional<std::string>& template_content, std::optional<uint64_t> max_tokens) {
  if (auto r = guards::ensure_signed_in(app); !r) return std::unexpected(r.error());
  logger()->info("Generating medical note with Uzu");
  if (template_name) logger()->info("Using template: {}", *template_name);
  auto base = m.get_base_url();
  if (!base) return fail("Uzu sidecar is not running");
  auto prompts = build_medical_note_prompts(transcript, template_content);
  ordered body;
  body["messages"] = ordered::array(
      {ordered{{"role", "system"}, {"content", prompts.system}}, ordered{{"role", "user"}, {"content", prompts.user}}});
  body["max_completion_tokens"] = max_tokens.value_or(kDefaultMaxTokens);

  net::HttpRequest request;
  request.method = "POST";
  request.url = *base + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  if (auto secret = m.get_shared_secret()) request.headers.emplace_back("X-UZU-Token", *secret);
  // A transcript may hold invalid UTF-8, on which dump throws by default; replace writes U+FFFD in
  // its place. The other arguments give compact output with non-ASCII text left unescaped.
  request.body = body.dump(-1, ' ', false, ordered::error_handler_t::replace);
  request.timeout = std::chrono::milliseconds(0);  // a long note is waited for
  auto answer = net::make_curl_client()->send(request);
  if (!answer) return fail("Failed to send request to Uzu: {}", answer.error().message);
  if (answer->status < 200 || answer->status > 299) return fail("Uzu API error: {}", net::status_text(answer->status));
  return read_uzu_reply(answer->body);
}

}  // namespace

// Walks choices[0].message.content and checks the type at each level, so an unexpected shape ends
// in one error and not in a throw. An empty choices array and a null content both give "Invalid
// response format from Uzu".
Result<std::string> read_uzu_reply(std::string_view body) {
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fail("Failed to parse Uzu response: {}", util::check_json_keys(body).parse_error);
  // Points into parsed, so parsed has to stay alive and unchanged until the text is read.
  const json* content = nullptr;
  if (parsed.is_object()) {
    auto choices = parsed.find("choices");
    if (choices != parsed.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end() && message->is_object()) {
        auto c = message->find("content");
        if (c != message->end()) content = &*c;
      }
    }
  }
  if (!content || !content->is_string()) return fail("Invalid response format from Uzu");
  std::string note = clean_model_output(content->get_ref<const std::string&>());
  logger()->info("Medical note generated successfully ({} characters)", unicode::code_point_count(note));
  return note;
}

Prompts build_medical_note_prompts(const std::string& transcript, const std::optional<std::string>& template_content) {
  // A template of nothing but whitespace counts as none, and both prompts follow this one
  // decision. The trimmed text serves the test; the template itself is inserted untouched.
  const bool with_template = template_content && !unicode::unicode_trim(*template_content).empty();
  Prompts p;
  p.system =
      "You are a medical documentation assistant. Convert medical conversation transcripts into professional "
      "medical notes.\n\n";
  if (with_template) {
    p.system += "Selected template instructions:\n\n";
    p.system += *template_content;
    p.system += "\n\n";
  }
  p.system += "Desktop output requirements:\n";
  p.system += kOutputRules;
  p.user = with_template ? "Execute the selected template instructions for this medical conversation:\n\n"
                         : "Convert this medical conversation into a professional medical note:\n\n";
  p.user += transcript;
  return p;
}

// Cuts out the first think block with its tags; 7 and 8 are the lengths of the opening and closing
// tag. With one letter inside, at the start of the text, the opening tag is at 0, the closing one
// at 8, and the rest begins at 16. An opening tag without a closing one leaves the text whole.
// Trimming follows the cut, so blank lines left around the note go too.
std::string clean_model_output(std::string_view text) {
  std::string out(text);
  if (auto open = out.find("<think>"); open != std::string::npos) {
    if (auto close = out.find("</think>", open + 7); close != std::string::npos)
      out = out.substr(0, open) + out.substr(close + 8);
  }
  return output_normalizer::normalize_generated_output(unicode::unicode_trim(out));
}

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  using State_ = std::shared_ptr<UzuManagerState>;
  const State<UzuManagerState> state{"state"};

  // Tests the same two conditions as start, so the page can learn beforehand whether a start would
  // be refused for them.
  t.direct(
      "is_privacy_mode_available",
      [](State_ s) -> Result<bool> { return !s->manager->is_unavailable() && s->manager->binary_path().has_value(); },
      state);
  // Launches nothing: it reports whether the sidecar runs, and start_uzu_sidecar does the
  // launching.
  t.task(
      "initialize_uzu_sidecar",
      [](State_ s) -> Result<ordered> {
        logger()->info("Initialize Uzu sidecar command called");
        return uzu_response(fmt::format("Uzu sidecar manager initialized. Running: {}",
                                        s->manager->get_status().is_running ? "true" : "false"));
      },
      state);
  t.task(
      "get_uzu_status",
      [](State_ s) -> Result<ordered> {
        ordered o;
        o["success"] = true;
        o["status"] = status_json(s->manager->get_status());
        return o;
      },
      state);
  t.task(
      "start_uzu_sidecar",
      [](std::reference_wrapper<host::App> app, State_ s, StartUzuRequest request) {
        return start(app, *s->manager, request);
      },
      AppRef{}, state, Arg<StartUzuRequest>{"request"});
  t.task(
      "stop_uzu_sidecar",
      [](State_ s) -> Result<ordered> {
        logger()->info("Stopping Uzu sidecar");
        s->manager->stop();
        logger()->info("Uzu sidecar stopped successfully");
        return uzu_response("Uzu sidecar stopped");
      },
      state);
  t.task(
      "get_uzu_base_url",
      [](State_ s) -> Result<json> {
        auto url = s->manager->get_base_url();
        return url ? json(*url) : json(nullptr);
      },
      state);
  // Needs a signed-in user because this is the secret that generate sends as X-UZU-Token.
  t.task(
      "get_uzu_auth_token",
      [](std::reference_wrapper<host::App> app, State_ s) -> Result<json> {
        if (auto r = guards::ensure_signed_in(app); !r) return std::unexpected(r.error());
        auto secret = s->manager->get_shared_secret();
        return secret ? json(*secret) : json(nullptr);
      },
      AppRef{}, state);
  t.task(
      "check_uzu_health", [](State_ s) -> Result<bool> { return s->manager->is_healthy(); }, state);
  // Arguments bind by position, so their order below must match the handler's parameters. The two
  // template options share one type, so swapping them would still compile.
  t.task(
      "generate_uzu_medical_note",
      [](std::reference_wrapper<host::App> app, State_ s, std::string transcript,
         std::optional<std::string> template_name, std::optional<std::string> template_content,
         std::optional<uint64_t> max_tokens) {
        return generate(app, *s->manager, transcript, template_name, template_content, max_tokens);
      },
      AppRef{}, state, Arg<std::string>{"transcript"}, Opt<std::string>{"templateName"},
      Opt<std::string>{"templateContent"}, Opt<uint64_t>{"maxTokens"});
}

}  // namespace corvale::commands::uzu_sidecar
