/*
 * A page's call is looked up by name in the command table, its arguments are read from the
 * payload, and its result is passed to the call's responder. Direct commands run inside dispatch,
 * task commands run on the pool, and deferred ones do a first part inside dispatch and queue the
 * rest for a single drain task. Exceptions derived from std::exception become error answers on all
 * three paths. The helpers in between word the argument errors, measure JSON nesting, and carry
 * ready-made JSON text inside a binary answer.
 */
#include "host/ipc.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>

#include "host/app.h"

namespace corvale::host {

// A call still waiting in this responder is answered with the shutdown error before its callback
// is replaced, since nothing could answer it afterwards. The source is then cleared explicitly, so
// that its destructor does not answer the call that has just moved here.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (fn_) fn_(fail("The application is shutting down."));
    fn_ = std::move(other.fn_);
    other.fn_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (fn_) fn_(fail("The application is shutting down."));
}

void Responder::respond(Result<Answer> answer) {
  if (!fn_) return;
  // The callback is taken out before it runs, so answered() is already true during the call and a
  // nested respond does nothing.
  auto fn = std::move(fn_);
  fn_ = nullptr;
  fn(std::move(answer));
}

namespace {
// Marks the bytes of a binary answer as JSON text; no command answers binary values otherwise.
constexpr std::uint64_t kJsonTextSubtype = 0x4a53;
}  // namespace

Answer json_text_answer(Bytes text) { return Answer::binary(std::move(text), kJsonTextSubtype); }

// The pointer refers to the bytes inside the given answer and is valid only as long as that answer
// lives and is not changed.
const Bytes* json_text_of(const Answer& answer) {
  if (!answer.is_binary()) return nullptr;
  const auto& bin = answer.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kJsonTextSubtype) return nullptr;
  return &bin;
}

// The text must be valid JSON: parse throws on anything else.
Answer answer_value(Answer answer) {
  const Bytes* text = json_text_of(answer);
  if (!text) return answer;
  return Answer::parse(text->begin(), text->end());
}

namespace ipc {

// With limit 1, the text "[[[" returns 2 at the second bracket, so a result above the limit means
// only "too deep", not the true depth. The text is not validated: a closing bracket with nothing
// open is ignored, and kinds of bracket are not matched.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it are still not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string describe(const json& v) {
  switch (v.type()) {
    // The replace handler substitutes invalid UTF-8; the default one would throw while an error
    // text is being built.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: {
      auto text = fmt::format("{}", v.get<double>());
      // A whole number such as 2.0 may be formatted as "2", which would read like an integer, so
      // ".0" is added. The letters e and n leave exponents, "inf" and "nan" as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "byte array";
  }
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

// The pointer refers into the call's payload. A member holding JSON null is found and returned,
// unlike an absent key, which gives nullptr. A bytes payload fails even for an optional key, while
// JSON that is not an object counts as having no keys.
std::expected<const json*, std::string> lookup(const ReadContext& ctx, std::string_view key, bool required) {
  if (std::holds_alternative<Bytes>(ctx.payload)) {
    return std::unexpected(invalid_args(
        key, ctx.cmd,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.cmd, key)));
  }
  const auto& payload = std::get<json>(ctx.payload);
  if (payload.is_object()) {
    if (auto it = payload.find(key); it != payload.end()) return &*it;
  }
  if (!required) return nullptr;
  return std::unexpected(invalid_args(key, ctx.cmd, fmt::format("command {} missing required key {}", ctx.cmd, key)));
}

std::string state_error(std::string_view type, std::string_view arg, std::string_view cmd) {
  return fmt::format("state `{}` is not managed for argument `{}` of command `{}`", type, arg, cmd);
}

std::string state_type_name(const std::type_info& type) { return state_name(type); }

std::shared_ptr<void> find_state(App& app, std::type_index type) { return app.states().find(type); }

}  // namespace ipc

void CommandTable::add(std::string name, CommandMode mode, Runner run, std::vector<ipc::ArgumentName> arguments) {
  if (entries_.contains(name)) {
    std::fprintf(stderr, "command %s is registered twice\n", name.c_str());
    std::abort();
  }
  // Copied before the name is moved into the table: CommandTable::deferred uses it to find this
  // entry again and attach its deferred runner.
  name_of_last_ = name;
  entries_.emplace(std::move(name), Entry{mode, std::move(run), {}, std::move(arguments)});
}

// The table and a drain on the pool share ownership of this queue, so it outlives the table if a
// drain is still working. The mutex guards both the jobs and the flag.
struct CommandTable::DeferredQueue {
  std::mutex mu;
  std::deque<std::pair<Deferred, Responder>> jobs;
  bool running = false;  // a drain is queued or running on the pool
};

std::shared_ptr<CommandTable::DeferredQueue> CommandTable::make_deferred_queue() {
  return std::make_shared<DeferredQueue>();
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

bool CommandTable::dispatch(App& app, Call& call) const {
  const Entry* entry = find(call.cmd);
  if (!entry) return false;
  // The call is taken by value, so the texts and payload that the context refers to last as long
  // as the body runs. The context also points to the responder: a body with a Reply spec takes it
  // over, which leaves this one empty and makes the respond below do nothing.
  auto run = [&app, entry](Call c) {
    ipc::ReadContext ctx{app, c.cmd, c.payload, c.label, &c.responder};
    Result<Answer> answer = [&]() -> Result<Answer> {
      try {
        return entry->run(ctx);
      } catch (const std::exception& e) {
        // A body that throws is a fault of that body; the caller still gets one answer.
        return fail("command {} failed: {}", c.cmd, e.what());
      }
    }();
    c.responder.respond(std::move(answer));
  };
  if (entry->mode == CommandMode::Direct) {
    run(std::move(call));
  } else if (entry->mode == CommandMode::Deferred) {
    Result<Deferred> later = [&]() -> Result<Deferred> {
      // No responder is put in this context, so a Reply spec in a deferred command fails when its
      // arguments are read.
      ipc::ReadContext ctx{app, call.cmd, call.payload, call.label};
      try {
        return entry->run_deferred(ctx);
      } catch (const std::exception& e) {
        return fail("command {} failed: {}", call.cmd, e.what());
      }
    }();
    if (!later) {
      call.responder.respond(std::unexpected(std::move(later.error())));
      return true;
    }
    bool start = false;
    {
      std::lock_guard lock(deferred_->mu);
      deferred_->jobs.emplace_back(std::move(*later), std::move(call.responder));
      // exchange returns the old flag, so only the call that finds no drain under way starts one;
      // later calls just add their job.
      start = !std::exchange(deferred_->running, true);
    }
    // One drain at a time keeps the calls' order; it ends when it finds the queue empty.
    if (start) {
      app.spawn_task([queue = deferred_] {
        for (;;) {
          std::pair<Deferred, Responder> job;
          {
            std::lock_guard lock(queue->mu);
            // The empty check and the clearing of the flag share one lock with the push in
            // dispatch. A new job is therefore either seen by this drain or finds the flag false
            // and starts another; none is left stranded.
            if (queue->jobs.empty()) {
              queue->running = false;
              return;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
          }
          // The job runs with the queue unlocked, so a slow one does not hold up dispatch. A
          // failing job answers only its own call, and the loop goes on.
          Result<Answer> answer = [&]() -> Result<Answer> {
            try {
              return job.first();
            } catch (const std::exception& e) {
              return fail("deferred command failed: {}", e.what());
            }
          }();
          job.second.respond(std::move(answer));
        }
      });
    }
  } else {
    // The lambda is mutable so that the call, whose responder cannot be copied, can be moved out
    // of the capture.
    app.spawn_task([run, c = std::move(call)]() mutable { run(std::move(c)); });
  }
  return true;
}

}  // namespace corvale::host
