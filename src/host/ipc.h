#pragma once
// IPC calls from the pages and the command table that answers them.
//
// A feature module adds its commands with `register_commands(host::CommandTable&)`:
//
//   table.direct("log_message", [](std::string level, std::string message) -> Result<> {...},
//                ipc::Arg<std::string>{"level"}, ipc::Arg<std::string>{"message"});
//   table.task("get_local_scribes", body, ipc::State<LocalScribesManager>{"manager"},
//              ipc::Opt<std::string>{"expectedUserId"});
//
// The argument specs are read in order before the body runs; the first one that fails is the
// answer and the body never runs. Direct bodies run on the main thread inside the invoke handler,
// task bodies on the runtime's task pool (any number at once, answered as they finish).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/string_hash.h"

namespace corvale::host {

class App;
using json = nlohmann::json;
// What a command answers: members keep the order they were written in, so records whose key
// order is part of their contract reach the page in that order.
using Answer = nlohmann::ordered_json;

using Bytes = std::vector<uint8_t>;

// An answer already written as JSON text (one valid value), for answers so large that a tree,
// its copies and its serialisation would cost more than the work: the bridge sends the text as
// it is. In-process callers that want the value read it with answer_value.
Answer json_text_answer(Bytes text);
// The text of a json_text_answer; none for any other answer.
const Bytes* json_text_of(const Answer& answer);
// The answer's value: a text answer parsed, any other unchanged.
Answer answer_value(Answer answer);
// A call's payload: JSON as a rule; raw bytes when a page sends a binary body.
using Payload = std::variant<json, Bytes>;

// The one answer of a call. Answering twice is ignored; a responder dropped without an answer
// answers "The application is shutting down." so that no caller waits forever.
class Responder {
 public:
  using Fn = std::move_only_function<void(Result<Answer>)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void respond(Result<Answer> answer);
  bool answered() const { return !fn_; }

 private:
  Fn fn_;
};

struct Call {
  std::string cmd;
  Payload payload;
  std::string label;  // the calling window
  Responder responder;
};

enum class CommandMode { Direct, Task, Deferred };

// The rest of a deferred command's work (CommandTable::deferred): run off the main thread, after
// the deferred work of earlier calls; its result is the call's answer.
using Deferred = std::move_only_function<Result<Answer>()>;

namespace ipc {

// Bodies nested deeper than this are refused before they are parsed: copying, comparing and
// printing a JSON value recurse once per level, and a deep enough value overflows the stack.
inline constexpr size_t kMaxNesting = 256;

// The deepest nesting of arrays and objects in a JSON text, counted without recursion and
// without parsing (brackets inside strings are skipped). Stops counting at limit + 1.
size_t nesting_depth(std::string_view text, size_t limit = kMaxNesting);

// What the JSON reader says about a value it could not convert; the reasons inside
// "invalid args `{}` for command `{}`: {}".
std::string describe(
    const json& found);  // string "x", integer `5`, floating point `1.5`, boolean `true`, null, sequence, map
std::string invalid_type(const json& found, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const json& found, std::string_view expected);  // "invalid value: {}, expected {}"

// Converts one JSON value to T, or answers the reason. Specialise it for a record type; the
// helpers `field` and `opt_field` below read its members.
template <class T, class = void>
struct Reader;

template <>
struct Reader<json> {
  static std::expected<json, std::string> read(const json& v) { return v; }
};
template <>
struct Reader<std::string> {
  static std::expected<std::string, std::string> read(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct Reader<bool> {
  static std::expected<bool, std::string> read(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> read(const json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return std::unexpected(invalid_value(v, name));
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
      } else {
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, name));
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::expected<T, std::string> read(const json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
    return static_cast<T>(v.get<double>());
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Reader<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class V>
struct Reader<std::map<std::string, V>> {
  static std::expected<std::map<std::string, V>, std::string> read(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, V> out;
    for (const auto& [k, item] : v.items()) {
      auto r = Reader<V>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(k, std::move(*r));
    }
    return out;
  }
};

// Record members: a missing member fails with "missing field `name`"; `opt_field` takes a
// missing or null member as absent.
template <class T>
std::expected<T, std::string> field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return Reader<T>::read(*it);
}
template <class T>
std::expected<std::optional<T>, std::string> opt_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<T>{};
  return Reader<std::optional<T>>::read(*it);
}

// Argument specs.
template <class T>
struct Arg {  // required payload argument
  std::string_view key;
};
template <class T>
struct Opt {  // optional payload argument: absent when missing or null
  std::string_view key;
};
template <class T>
struct State {  // a managed-state object, named for the error text
  std::string_view name;
};
struct AppRef {};  // the application handle
struct Label {};   // the calling window's label
// The call's responder, taken by a body that answers later from elsewhere (its own answer is then
// ignored); it must be the last spec, so that no argument refused after it drops the responder.
struct Reply {};
using LaterReply = std::shared_ptr<Responder>;

struct ReadContext {
  App& app;
  std::string_view cmd;
  const Payload& payload;
  std::string_view label;
  Responder* responder = nullptr;  // null where no call stands behind the read
};

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);
// Finds the payload value of a key, or answers the missing-key / bytes-payload error.
// nullptr with no error: the key is absent (for optional arguments).
std::expected<const json*, std::string> lookup(const ReadContext& ctx, std::string_view key, bool required);
std::string state_error(std::string_view type, std::string_view arg, std::string_view cmd);

// The managed-state lookup of App, without the whole of app.h.
std::shared_ptr<void> find_state(App& app, std::type_index type);
std::string state_type_name(const std::type_info& type);

template <class T>
std::expected<T, std::string> read(const ReadContext& ctx, const Arg<T>& spec) {
  auto v = lookup(ctx, spec.key, true);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = Reader<T>::read(**v);
  if (!r) return std::unexpected(invalid_args(spec.key, ctx.cmd, r.error()));
  return std::move(*r);
}
template <class T>
std::expected<std::optional<T>, std::string> read(const ReadContext& ctx, const Opt<T>& spec) {
  auto v = lookup(ctx, spec.key, false);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v == nullptr) return std::optional<T>{};
  auto r = Reader<std::optional<T>>::read(**v);
  if (!r) return std::unexpected(invalid_args(spec.key, ctx.cmd, r.error()));
  return std::move(*r);
}
template <class T>
std::expected<std::shared_ptr<T>, std::string> read(const ReadContext& ctx, const State<T>& spec) {
  auto s = find_state(ctx.app, std::type_index(typeid(T)));
  if (!s) return std::unexpected(state_error(state_type_name(typeid(T)), spec.name, ctx.cmd));
  return std::static_pointer_cast<T>(std::move(s));
}
inline std::expected<std::reference_wrapper<App>, std::string> read(const ReadContext& ctx, const AppRef&) {
  return std::ref(ctx.app);
}
inline std::expected<std::string, std::string> read(const ReadContext& ctx, const Label&) {
  return std::string(ctx.label);
}
inline std::expected<LaterReply, std::string> read(const ReadContext& ctx, const Reply&) {
  if (!ctx.responder) return std::unexpected(std::string("this call cannot be answered later"));
  auto taken = std::make_shared<Responder>();
  *taken = std::move(*ctx.responder);  // leaves the call's own responder empty: its answer is ignored
  return taken;
}

template <class R>
Result<Answer> to_answer(R&& r) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Answer(nullptr);
  } else if constexpr (std::is_same_v<T, Answer>) {
    return std::move(*r);
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, std::string>) {
    return Answer(std::move(*r));
  } else {
    return Answer(json(std::move(*r)));
  }
}

template <class... Specs>
constexpr bool reply_only_last() {
  constexpr size_t replies = (size_t{std::is_same_v<Specs, Reply>} + ... + 0);
  if constexpr (replies == 0) {
    return true;
  } else {
    using Last = std::tuple_element_t<sizeof...(Specs) - 1, std::tuple<Specs...>>;
    return replies == 1 && std::is_same_v<Last, Reply>;
  }
}

template <class Out, class Convert, class Body, class... Specs>
std::function<Result<Out>(const ReadContext&)> make_runner_as(Convert convert, Body body, Specs... specs) {
  static_assert(reply_only_last<Specs...>(), "Reply{} must be the last spec, and only once");
  using Values = std::tuple<std::optional<typename decltype(read(std::declval<const ReadContext&>(),
                                                                 std::declval<const Specs&>()))::value_type>...>;
  return [convert = std::move(convert), body = std::move(body),
          specs = std::make_tuple(specs...)](const ReadContext& ctx) -> Result<Out> {
    Values values;
    std::optional<std::string> failure;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         if (failure) return;
         auto r = read(ctx, std::get<I>(specs));
         if (!r) {
           failure = std::move(r.error());
         } else {
           std::get<I>(values).emplace(std::move(*r));
         }
       }()),
       ...);
    }
    (std::index_sequence_for<Specs...>{});
    if (failure) return fail(std::move(*failure));
    return std::apply([&](auto&... v) { return convert(body(std::move(*v)...)); }, values);
  };
}

// A payload argument a command reads, as the command table lists it for the pages' check.
struct ArgumentName {
  std::string key;
  bool required;
};
template <class Spec>
void add_argument_name(std::vector<ArgumentName>&, const Spec&) {}  // not read from the payload
template <class T>
void add_argument_name(std::vector<ArgumentName>& out, const Arg<T>& arg) {
  out.push_back({std::string(arg.key), true});
}
template <class T>
void add_argument_name(std::vector<ArgumentName>& out, const Opt<T>& arg) {
  out.push_back({std::string(arg.key), false});
}
template <class... Specs>
std::vector<ArgumentName> argument_names(const Specs&... specs) {
  std::vector<ArgumentName> out;
  (add_argument_name(out, specs), ...);
  return out;
}

template <class Body, class... Specs>
std::function<Result<Answer>(const ReadContext&)> make_runner(Body body, Specs... specs) {
  return make_runner_as<Answer>([](auto&& r) { return to_answer(std::forward<decltype(r)>(r)); }, std::move(body),
                                specs...);
}

}  // namespace ipc

class CommandTable {
 public:
  using Runner = std::function<Result<Answer>(const ipc::ReadContext&)>;
  using DeferredRunner = std::function<Result<Deferred>(const ipc::ReadContext&)>;
  struct Entry {
    CommandMode mode;
    Runner run;
    DeferredRunner run_deferred = {};
    std::vector<ipc::ArgumentName> arguments = {};  // the payload keys the runner reads, in order
  };

  template <class Body, class... Specs>
  void direct(std::string name, Body body, Specs... specs) {
    add(std::move(name), CommandMode::Direct, ipc::make_runner(std::move(body), specs...), ipc::argument_names(specs...));
  }
  template <class Body, class... Specs>
  void task(std::string name, Body body, Specs... specs) {
    add(std::move(name), CommandMode::Task, ipc::make_runner(std::move(body), specs...), ipc::argument_names(specs...));
  }
  // The body runs on the main thread, as a direct one does, and gives back the rest of the work
  // (or an error, which is the answer). That rest runs on the task pool, one at a time in the
  // order the calls came: for work that must keep the order of direct calls but must not hold
  // the main thread (disk writes).
  template <class Body, class... Specs>
  void deferred(std::string name, Body body, Specs... specs) {
    auto runner = ipc::make_runner_as<Deferred>([](Result<Deferred> r) { return r; }, std::move(body), specs...);
    add(std::move(name), CommandMode::Deferred, Runner{}, ipc::argument_names(specs...));
    entries_.find(name_of_last_)->second.run_deferred = std::move(runner);
  }
  // A second entry of one name is a programming error: the process ends.
  void add(std::string name, CommandMode mode, Runner run, std::vector<ipc::ArgumentName> arguments = {});

  const Entry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }
  // Every command, for listings (tools/corvale-command-table); unordered.
  const util::StringMap<Entry>& entries() const { return entries_; }

  // When the name is in the table, the entry takes the call and answers it exactly once:
  // a direct one before this returns (call it on the main thread), a task or deferred one later,
  // from the runtime. Otherwise answers false and leaves the call untouched.
  bool dispatch(App& app, Call& call) const;

 private:
  struct DeferredQueue;
  // Looked up by the call's own name, without copying it into a key first.
  util::StringMap<Entry> entries_;
  std::string name_of_last_;
  std::shared_ptr<DeferredQueue> deferred_ = make_deferred_queue();
  static std::shared_ptr<DeferredQueue> make_deferred_queue();
};

}  // namespace corvale::host
