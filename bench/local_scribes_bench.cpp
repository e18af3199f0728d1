// The local notes over the bridge at 100, 1,000 and 10,000 notes of about 1.8 KB: listing (the
// whole list, and a page of 50 as the notes views ask for it), a search, what changed since a page
// when nothing did, adding, editing and deleting, each as the front end calls it (POST /ipc on loopback, answered by
// the command table with the store's own states). Each figure is the median milliseconds of the
// call and, as the reference of the same run, the ratio to a bridge round trip of a command that
// does nothing ("x_ping"). main_hold_ms is the longest time one notes call of the row held the
// main thread (the invoke handler's share: its dispatch, and for the edit its user check), and
// main_hold_cpu_ms the longest processor time it used there (a loaded machine can take the thread
// away in the middle of a short dispatch); the work itself runs on the task pool.
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/guards.h"
#include "commands/local_scribes.h"
#include "host/ipc.h"
#include "identity/local_scribes.h"
#include "identity/offline_password.h"
#include "identity/user_session.h"
#include "pairs.h"
#include "security/field_encryption.h"
#include "support/master_key.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace ls = corvale::local_scribes;
namespace bench = corvale::bench;
using corvale::user_session::UserSession;
using json = nlohmann::json;

std::string note_text(size_t i) {
  std::string text = "Subjective: patient seen for follow up, visit " + std::to_string(i) + ". ";
  while (text.size() < 1800) text += "Reports improvement in symptoms, tolerating medication, no new complaints. ";
  return text;
}

// One keychain for every store of the run: each store made its own, and the newest replaced the
// key the older stores' notes are sealed with, so editing a note of a smaller store was refused.
corvale::testing::ScopedMasterKey& master_key() {
  static corvale::testing::ScopedMasterKey key;
  return key;
}

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Store {
  corvale::testing::TempDir dir;
  corvale::host::CommandTable table = [] {
    corvale::host::CommandTable t;
    corvale::commands::local_scribes::register_commands(t);
    t.direct("bench_ping", []() -> corvale::Result<> { return {}; });
    return t;
  }();
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<ls::LocalScribesManager> scribes;
  std::unique_ptr<corvale::testing::TestApp> app;
  std::unique_ptr<corvale::host::BridgeClient> client;
  int64_t some_id = 0;
  std::atomic<int64_t> longest_hold_ns{0};
  std::atomic<int64_t> longest_hold_cpu_ns{0};

  explicit Store(size_t notes) {
    (void)master_key();
    auto ticket = session->begin_auth_transition().value();
    (void)session->commit_login(ticket, "alice");
    scribes = ls::LocalScribesManager::create({.app_data_dir = dir.path()}).value();
    app = std::make_unique<corvale::testing::TestApp>(corvale::testing::TestAppOptions{
        .bridge = true,
        .commands = &table,
        .configure =
            [this](corvale::host::Builder& b) {
              b.manage(scribes);
              b.manage(session);
              b.invoke_handler([this](corvale::host::App& a, corvale::host::Call& call) {
                const bool notes = call.cmd != "bench_ping";
                const auto t0 = std::chrono::steady_clock::now();
                const int64_t cpu0 = thread_cpu_ns();
                const bool handled = table.dispatch(a, call);
                const int64_t cpu = thread_cpu_ns() - cpu0;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                if (notes && ns > longest_hold_ns.load()) longest_hold_ns.store(ns);
                if (notes && cpu > longest_hold_cpu_ns.load()) longest_hold_cpu_ns.store(cpu);
                return handled;
              });
            },
        .data_dir = dir.path()});
    client = std::make_unique<corvale::host::BridgeClient>(app->client());
    // The notes go in as an earlier session of the store wrote them, sealed, in one transaction.
    (void)scribes->get_entries("alice");
    const auto db_path = dir.path() / "users" / "alice" / "local_scribes.db";
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO local_scribes (created, title, content) VALUES (?1, ?2, ?3)", -1, &s, nullptr);
    for (size_t i = 0; i < notes; ++i) {
      const auto title = corvale::crypto::encrypt_for_user("Visit " + std::to_string(i), "alice").value();
      const auto content = corvale::crypto::encrypt_for_user(note_text(i), "alice").value();
      sqlite3_bind_int64(s, 1, 1'700'000'000 + static_cast<int64_t>(i));
      sqlite3_bind_text(s, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    some_id = sqlite3_last_insert_rowid(db);
    sqlite3_close(db);
  }

  json call(std::string_view cmd, const json& args) {
    auto r = client->invoke(cmd, args);
    if (!r) throw std::runtime_error(std::string(cmd) + ": " + r.error().message);
    return *r;
  }
  void ping() { call("bench_ping", json::object()); }
};

Store& store(size_t notes) {
  static std::map<size_t, std::unique_ptr<Store>> stores;
  auto& s = stores[notes];
  if (!s) s = std::make_unique<Store>(notes);
  return *s;
}

template <class Fn>
void measure(benchmark::State& state, size_t rounds, Fn fn) {
  auto& s = store(static_cast<size_t>(state.range(0)));
  bench::Pairs pairs;
  s.longest_hold_ns = 0;
  s.longest_hold_cpu_ns = 0;
  for (auto _ : state) pairs = bench::run_pairs(rounds, [&] { fn(s); }, [&] { s.ping(); });
  state.counters["main_hold_ms"] = static_cast<double>(s.longest_hold_ns.load()) / 1e6;
  state.counters["main_hold_cpu_ms"] = static_cast<double>(s.longest_hold_cpu_ns.load()) / 1e6;
  const auto ms = bench::spread(pairs.candidate_s);
  state.counters["ms"] = ms.median * 1e3;
  state.counters["ms_q1"] = ms.q1 * 1e3;
  state.counters["ms_q3"] = ms.q3 * 1e3;
  state.counters["x_ping"] = bench::spread(pairs.ratios).median;
}

// The list end to end over the bridge: the request sent, the answer made (the store's reads, the
// opening of each field, the JSON text) and read to its last byte as the page's fetch reads it.
// build_ms is the answer's text made in this process alone; parse_ms is this test client's own
// parse of the answer into a document, which a page does with its own JSON parser.
void BM_NotesList(benchmark::State& state) {
  const size_t notes = static_cast<size_t>(state.range(0));
  const size_t rounds = notes >= 10000 ? 9 : 25;
  const std::string body = json{{"cmd", "get_local_scribes"}, {"args", json::object()}, {"label", "main"}}.dump();
  auto fetch = [&](Store& s) {
    auto raw = s.client->request("POST", "/ipc", body);
    if (!raw || raw->status != 200 || !raw->body.starts_with(R"({"ok":[)")) throw std::runtime_error("no list");
    return std::move(raw->body);
  };
  measure(state, rounds, [&](Store& s) { (void)fetch(s); });
  std::vector<double> build, parse;
  auto& s = store(notes);
  const std::string answer = fetch(s);
  for (size_t i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = corvale::commands::local_scribes::local_scribes_json(
        *s.scribes, corvale::commands::guards::SessionUser(*s.session), std::nullopt);
    auto t1 = std::chrono::steady_clock::now();
    if (!text) throw std::runtime_error(text.error().message);
    auto list = json::parse(answer);
    auto t2 = std::chrono::steady_clock::now();
    if (list.at("ok").size() != notes) throw std::runtime_error("short list");
    build.push_back(std::chrono::duration<double>(t1 - t0).count());
    parse.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["build_ms"] = bench::spread(build).median * 1e3;
  state.counters["parse_ms"] = bench::spread(parse).median * 1e3;
}

// A page of 50, newest first, as My notes and Home ask for it; build_ms is its answer made in
// this process alone.
void BM_NotesPage(benchmark::State& state) {
  measure(state, 41, [&](Store& s) { (void)s.call("get_local_scribes_page", {{"limit", 50}}); });
  auto& s = store(static_cast<size_t>(state.range(0)));
  std::vector<double> build;
  for (int i = 0; i < 41; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = corvale::commands::local_scribes::local_scribes_page_json(
        *s.scribes, corvale::commands::guards::SessionUser(*s.session), {.limit = 50});
    if (!text) throw std::runtime_error(text.error().message);
    build.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["build_ms"] = bench::spread(build).median * 1e3;
}

// One keystroke's search: every note opened and matched, the first page of matches answered.
// build_ms is the answer made in this process alone.
void BM_NotesSearch(benchmark::State& state) {
  size_t i = 0;
  measure(state, 15, [&](Store& s) {
    (void)s.call("search_local_scribes", {{"query", "visit " + std::to_string(4242 + (i++ % 7))}, {"limit", 50}});
  });
  auto& s = store(static_cast<size_t>(state.range(0)));
  std::vector<double> build;
  for (int k = 0; k < 15; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = corvale::commands::local_scribes::local_scribes_page_json(
        *s.scribes, corvale::commands::guards::SessionUser(*s.session),
        {.query = "visit " + std::to_string(4242 + k % 7), .limit = 50});
    if (!text) throw std::runtime_error(text.error().message);
    build.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["build_ms"] = bench::spread(build).median * 1e3;
}

// A window focus with nothing changed since the page it shows.
void BM_NotesChangesNone(benchmark::State& state) {
  auto& s = store(static_cast<size_t>(state.range(0)));
  const auto version = s.call("get_local_scribes_page", {{"limit", 1}}).at("version").get<std::string>();
  measure(state, 41, [&](Store& st) {
    auto changes = st.call("get_local_scribes_changes", {{"since", version}});
    if (changes.at("reset").get<bool>() || !changes.at("notes").empty()) throw std::runtime_error("changed");
  });
}

// The floor of a synced write on this disk: one insert and commit of a note's size, on a bare
// connection in the same journal mode and sync level as the store's.
double bare_write_ms(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "bare.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, created INTEGER, title TEXT, content TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (created, title, content) VALUES (?1, ?2, ?3)", -1, &s, nullptr);
  const std::string content(2500, 'x');
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_bind_int64(s, 1, i);
    sqlite3_bind_text(s, 2, "title", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_reset(s);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return bench::spread(times).median * 1e3;
}

void BM_NotesAddThenDelete(benchmark::State& state) {
  std::vector<int64_t> added;
  measure(state, 40, [&](Store& s) {
    added.push_back(s.call("add_local_scribe", {{"title", "Visit"}, {"content", note_text(1)}}).get<int64_t>());
  });
  {
    const double floor = bare_write_ms(store(static_cast<size_t>(state.range(0))).dir.path());
    state.counters["bare_write_ms"] = floor;
    state.counters["x_bare_write"] = state.counters["ms"] / floor;
  }
  auto& s = store(static_cast<size_t>(state.range(0)));
  size_t next = 0;
  bench::Pairs pairs = bench::run_pairs(added.size(), [&] {
    s.call("delete_local_scribe", {{"id", added[next++]}});
  }, [&] { s.ping(); });
  state.counters["delete_ms"] = bench::spread(pairs.candidate_s).median * 1e3;
  // adds and deletes
  state.counters["main_hold_ms"] = static_cast<double>(s.longest_hold_ns.load()) / 1e6;
  state.counters["main_hold_cpu_ms"] = static_cast<double>(s.longest_hold_cpu_ns.load()) / 1e6;
}

void BM_NotesUpdate(benchmark::State& state) {
  size_t i = 0;
  measure(state, 40, [&](Store& s) {
    s.call("update_local_scribe",
           {{"id", s.some_id}, {"title", "Visit"}, {"content", note_text(++i)}, {"expectedUserId", "alice"}});
  });
}

}  // namespace

BENCHMARK(BM_NotesList)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesPage)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesSearch)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesChangesNone)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesAddThenDelete)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesUpdate)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

