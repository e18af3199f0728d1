// The local services and the program beside them: what `make run` starts when the configuration
// names no service that answers (the shipped one names placeholders). docs/local-services.md
// lists each service, its port, the configuration keys it fills and what it answers.
//
//   corvale-local-services [--settings FILE] [--local] -- PROGRAM [ARGS ...]
//
// With CORVALE_CONFIG set, or when the built-in back end answers (and --local is not given), it
// starts nothing and becomes PROGRAM. Otherwise it starts the services (identity with the demo
// account, the document store with the default note templates, the web back end carrying the
// desktop API with live and batch dictation and note generation, the model host with the demo
// model), waits until each answers, writes their configuration as one file into a private
// temporary folder, prints the addresses and the demo account, and runs PROGRAM with
// CORVALE_CONFIG naming that file. When PROGRAM ends, or on SIGINT, SIGTERM or SIGHUP (passed on
// to PROGRAM, which is killed when it has not ended 20 s later), the folder goes and the process
// ends, and the services with it; it exits with PROGRAM's status. PROGRAM also gets SIGTERM if this process dies first,
// and a crash of this process still removes the folder.
//
// Threads: the services serve on their own threads; the main thread only waits for signals and
// for PROGRAM. The signals are blocked before any thread starts, so only that wait sees them.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_documents.h"
#include "fakes/fake_identity.h"
#include "fakes/fake_model_host.h"
#include "fakes/fake_web_backend.h"
#include "fakes/tone_speech.h"
#include "net/http_client.h"
#include "support/dictation_speech.h"
#include "support/wav.h"
#include "util/fs.h"
#include "util/remove_tree.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvale;

namespace {

constexpr auto kProgramGrace = std::chrono::seconds(20);

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The private folder of this run, once made: removed on every way out.
fs::path g_state;

// The same folder for a crash of this process, as paths a signal handler may unlink: the
// configuration and the back end's certificate must not outlive the run that made them.
constexpr size_t kPathMax = 4096;
char g_crash_paths[3][kPathMax];  // config file, certificate, folder

void remember_for_crash(const fs::path& config_file, const fs::path& ca_file, const fs::path& folder) {
  const fs::path* paths[] = {&config_file, &ca_file, &folder};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = paths[i]->native();
    if (p.size() < kPathMax) std::memcpy(g_crash_paths[i], p.c_str(), p.size() + 1);
  }
}

void on_crash(int sig) {
  if (g_crash_paths[0][0]) unlink(g_crash_paths[0]);
  if (g_crash_paths[1][0]) unlink(g_crash_paths[1]);
  if (g_crash_paths[2][0]) rmdir(g_crash_paths[2]);
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void die(const std::string& why) {
  say("corvale-local-services: " + why);
  if (!g_state.empty()) (void)util::remove_tree(g_state);
  std::_Exit(1);  // the service threads are not joined: the process's end closes their sockets
}

[[noreturn]] void become(const std::vector<std::string>& program) {
  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(argv[0], argv.data());
  die("cannot start " + program[0] + ": " + std::strerror(errno));
}

json read_json(const fs::path& file) {
  std::ifstream in(file);
  if (!in) die("cannot read " + file.string());
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) die(file.string() + " is not a JSON object");
  return j;
}

// Whether anything answers at `url` (any status counts).
bool answers(const std::string& url, const std::string& ca_file = {}) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.connect_timeout = std::chrono::milliseconds(3000);
  req.timeout = std::chrono::milliseconds(5000);
  req.extra_ca_file = ca_file;
  return net::make_curl_client()->exchange(req).has_value();
}

void wait_until_answers(const std::string& name, const std::string& url, const std::string& ca_file = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answers(url, ca_file)) {
    if (std::chrono::steady_clock::now() > end) die("the " + name + " at " + url + " does not answer");
    usleep(100'000);
  }
}

// The service on its preferred port, or on any free one when that port is taken.
template <class Make>
auto on_port(const char* name, uint16_t preferred, Make make) {
  try {
    return make(preferred);
  } catch (const boost::system::system_error&) {
    say(std::string("  (port ") + std::to_string(preferred) + " is taken: the " + name + " uses a free port)");
    return make(uint16_t{0});
  }
}

uint16_t port_of(const json& settings, const char* name) {
  const json& ports = settings.at("ports");
  if (!ports.contains(name) || !ports[name].is_number_unsigned()) die(std::string("ports.") + name + " must be a port number");
  return ports[name].get<uint16_t>();
}

// Objects merge key by key, anything else replaces.
void merge(json& into, const json& over) {
  for (const auto& [key, value] : over.items()) {
    if (value.is_object() && into.contains(key) && into[key].is_object())
      merge(into[key], value);
    else
      into[key] = value;
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string() + " (build it with `make run`)");
  return {std::istreambuf_iterator<char>(in), {}};
}

// The phrases the demo model and the local cloud recognise, as WAV files to play into a microphone
// (or to the simulated one with its `mic` verb).
void write_phrases(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto written = testing::write_dictation_speech(dir / "demo-model-the-patient-has.wav", testing::kThePatientHas);
      !written)
    die("cannot write the demo model's phrase: " + written.error().message);
  const auto tones = fakes::tone_speech({"patient", "denies", "chest", "pain", "today"});
  if (!testing::write_wav(dir / "cloud-patient-denies-chest-pain-today.wav", tones, 16000, 1))
    die("cannot write the cloud's phrase in " + dir.string());
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

static int run(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  fs::path settings_file;
  bool force_local = false;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      settings_file = argv[++i];
    } else if (arg == "--local") {
      force_local = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) program.emplace_back(argv[i]);
    } else {
      program.clear();
      break;
    }
  }
  if (program.empty()) {
    std::fprintf(stderr, "usage: %s [--settings FILE] [--local] -- PROGRAM [ARGS ...]\n", argv[0]);
    return 2;
  }

  if (const char* named = std::getenv("CORVALE_CONFIG"); named && *named) {
    say("Corvale runs against the services that " + std::string(named) + " names; no local services started.");
    become(program);
  }
  if (!force_local) {
    auto builtin = config::load_app_config(nullptr);
    if (builtin && answers(builtin->backend_origin)) {
      say("Corvale runs against the services of config/app-config.json (" + builtin->backend_origin +
          " answers); no local services started.");
      become(program);
    }
  }

  if (settings_file.empty()) settings_file = fs::path(CORVALE_SOURCE_DIR) / "config" / "local-services.json";
  const json settings = read_json(settings_file);

  // Before any service thread starts, so that they inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvale-local-services-XXXXXX";
  if (!mkdtemp(pattern.data())) die(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const fs::path state(pattern);
  g_state = state;
  remember_for_crash(state / "config.json", state / "web-backend-ca.pem", state);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, on_crash);

  say("Starting the local services (they stop when Corvale ends):");
  const json& account = settings.at("demo_account");
  auto identity = on_port("identity service", port_of(settings, "identity"), [](uint16_t port) {
    fakes::FakeIdentityProvider::Options options;
    options.port = port;
    return std::make_unique<fakes::FakeIdentityProvider>(options);
  });
  identity->add_account({.uid = account.at("uid"),
                         .email = account.at("email"),
                         .password = account.at("password"),
                         .display_name = account.at("displayName")});
  wait_until_answers("identity service", identity->certs_url());

  auto documents = on_port("document store", port_of(settings, "documents"),
                           [](uint16_t port) { return std::make_unique<fakes::FakeDocumentService>(port); });
  size_t templates = 0;
  for (const auto& t : settings.at("note_templates")) {
    documents->put("defaultPrompts/" + t.at("id").get<std::string>(), t);
    ++templates;
  }
  wait_until_answers("document store", documents->url() + "/documents/defaultPrompts");

  auto cloud = std::make_unique<fakes::FakeCloud>();
  auto* cloud_ptr = cloud.get();
  fakes::FakeWebBackend::Options web_options;
  web_options.notes_from_transcript = true;
  web_options.other = [cloud_ptr](const std::string& method, const std::string& target, const std::string& authorization,
                                  const std::string& body) -> std::optional<std::pair<int, json>> {
    if (method != "POST" || !target.starts_with("/api/desktop/") || target.find('?') != std::string::npos)
      return std::nullopt;
    return cloud_ptr->answer_desktop_api(target, authorization, body);
  };
  auto web = on_port("web back end", port_of(settings, "web_backend"), [&](uint16_t port) {
    auto options = web_options;
    options.port = port;
    return std::make_unique<fakes::FakeWebBackend>(state / "web-backend-ca.pem", std::move(options));
  });
  const std::string ca_file = (state / "web-backend-ca.pem").string();
  wait_until_answers("web back end", web->url() + "/requests", ca_file);

  auto models = on_port("model host", port_of(settings, "model_host"),
                        [](uint16_t port) { return std::make_unique<fakes::FakeModelHost>(port); });
  models->put_body("/corvale-demo-parakeet.tar.gz", read_file(self / "local-services" / "corvale-demo-parakeet.tar.gz"));
  wait_until_answers("model host", models->url() + "/corvale-demo-parakeet.tar.gz");

  const fs::path phrases = self / "local-services" / "phrases";
  write_phrases(phrases);

  json overlay = identity->config_overlay();
  merge(overlay, documents->config_overlay());
  merge(overlay, {{"backend_origin", web->url()},
                  {"live_dictate_origin", cloud->dictate_origin()},
                  {"extra_ca_file", ca_file},
                  {"model_host", models->url()},
                  {"demo_model", true}});
  const fs::path config_file = state / "config.json";  // as remembered for a crash above
  if (auto written = util::write_file_atomic(config_file, overlay.dump(2)); !written)
    die("cannot write " + config_file.string() + ": " + written.error().message);
  if (auto checked = config::load_app_config(&overlay); !checked) die(checked.error().message);

  const std::string email = account.at("email"), password = account.at("password");
  say("  identity        " + identity->url() + "   demo account " + email);
  say("  documents       " + documents->url() + "   " + std::to_string(templates) + " note templates");
  say("  web back end    " + web->url() + "  desktop API, live and batch dictation, note generation");
  say("  model host      " + models->url() + "   Demo model: recognises the test phrases only");
  say("  configuration   " + config_file.string());
  say("");
  say("Sign in with " + email + " and the password " + password + ".");
  say("The demo model and the local cloud hear only the test phrases in " + phrases.string() +
      " (docs/local-services.md says how to play them into the microphone).");
  say("Ctrl+C here, or quitting Corvale, stops everything.");
  say("");

  // Everything the child needs is made before the fork: between fork and exec a process with
  // threads may only make async-signal-safe calls.
  std::error_code ec;
  std::vector<char*> child_argv;
  for (const auto& a : program) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("CORVALE_CONFIG=")) env_strings.emplace_back(*e);
  env_strings.push_back("CORVALE_CONFIG=" + config_file.string());
  std::vector<char*> child_env;
  for (auto& e : env_strings) child_env.push_back(e.data());
  child_env.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);

  // The services' listening sockets must not live on in the program: a program that outlives us
  // would keep their ports. Marked here, where it is safe to list them; closed again in the child.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec))
    if (int fd = std::atoi(entry.path().filename().c_str()); fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) die(std::string("cannot start the program: ") + std::strerror(errno));
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);  // the supervisor went before the line above took effect
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);  // sockets opened since the pass above
    execve(child_argv[0], child_argv.data(), child_env.data());
    _exit(127);
  }

  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  for (;;) {
    if (pid_t done = waitpid(child, &status, WNOHANG); done == child) break;
    timespec wait{0, 200'000'000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if ((sig == SIGINT || sig == SIGTERM || sig == SIGHUP) && !kill_at) {
      say("Stopping Corvale and the local services…");
      kill(child, SIGTERM);
      kill_at = std::chrono::steady_clock::now() + kProgramGrace;
    }
    if (kill_at && std::chrono::steady_clock::now() > *kill_at) {
      say("Corvale did not end within 20 s: killing it.");
      kill(child, SIGKILL);
      kill_at = std::chrono::steady_clock::time_point::max();
    }
  }
  // The process's end stops the services: every listener and connection closes with it, and no
  // client still connected (a browser on the pages' document store) can hold up a join.
  (void)util::remove_tree(state);
  say("Local services stopped.");
  std::_Exit(exit_status(status));
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // a settings file without a key it needs, most likely
    die(std::string("cannot start the local services: ") + e.what());
  }
}
