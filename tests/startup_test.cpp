/*
 * Follows a launch from its arguments to its end. The first tests call the start-up functions
 * inside the test process: option parsing, building the generated context, the content policy and
 * the hand-over to a running copy. The `ProgramTest` cases run the built binary as a child, wait
 * for its IPC info file, connect with what that file holds, and end the child with SIGTERM,
 * expecting exit status 0. The file has to exist before a client can be made. Launches that share
 * a data folder find each other, which is what the second-launch tests rely on.
 */
#include "startup.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/bridge_client.h"
#include "host/single_instance.h"
#include "shell/app_context.h"
#include "support/process.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = std::string(CORVALE_BUILD_DIR) + "/corvale";
const std::string kIpcTool = std::string(CORVALE_BUILD_DIR) + "/corvale-ipc";

// A value may follow its option as the next argument or after "=". An unknown platform and a
// missing value are errors whose exact text is pinned here.
TEST(LaunchOptions, Parse) {
  auto o = startup::parse_launch_options(
      {"corvale", "--resume-setup", "--headless", "--platform", "sim", "--ipc-info", "/x/f"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->platform, host::Platform::Sim);
  EXPECT_EQ(o->ipc_info, std::filesystem::path("/x/f"));
  auto eq = startup::parse_launch_options({"corvale", "--platform=linux", "--ipc-info=f"});
  ASSERT_TRUE(eq);
  EXPECT_FALSE(eq->headless);
  EXPECT_EQ(eq->platform, host::Platform::Linux);
  EXPECT_EQ(startup::parse_launch_options({"corvale", "--platform", "mac"}).error().message,
            "Unknown platform mac (expected linux or sim)");
  EXPECT_EQ(startup::parse_launch_options({"corvale", "--ipc-info"}).error().message, "--ipc-info needs a value");
}

// The callback records where it runs, and its locals can be read afterwards because the call
// returns only once the context is built.
TEST(GeneratedContext, BuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  bool other_thread = false;
  auto main_id = std::this_thread::get_id();
  auto ctx = startup::create_context_on_thread([&]() -> Result<host::Context> {
    pthread_attr_t attr;
    // Reads the attributes of the thread that is running, so the size is the one it really got and
    // not one that was merely asked for. The attributes own memory and must be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = std::this_thread::get_id() != main_id;
    return generated_context(host::Platform::Sim);
  });
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(other_thread);
  // 8 * 1024 * 1024 is 8388608 bytes; a larger stack is accepted too.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_EQ(ctx->windows.size(), 1u);
  EXPECT_EQ(ctx->windows[0].label, "main");
  EXPECT_EQ(ctx->windows[0].min_width, 720);

  // A returned error and a thrown exception both reach the caller as an error with the same
  // prefix. An exception that left the thread's function would end the whole process instead.
  auto failed = startup::create_context_on_thread([]() -> Result<host::Context> { return fail("broken table"); });
  EXPECT_EQ(failed.error().message, "the generated context failed during creation: broken table");
  auto thrown = startup::create_context_on_thread([]() -> Result<host::Context> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error().message, "the generated context failed during creation: boom");
}

// The policy is compared as one string, so moving a directive or a source fails the test just as
// adding or dropping one does.
TEST(GeneratedContext, PolicyDirectivesInOrder) {
  auto config = config::load_app_config(nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(content_security_policy(*config),
            "default-src 'none'; connect-src 'self' https://app.corvale.example https://identitytoolkit.googleapis.com "
            "https://securetoken.googleapis.com https://firestore.googleapis.com https://firebase.googleapis.com "
            "https://www.googleapis.com; img-src 'self' asset: data: blob: https://*.gstatic.com "
            "https://*.googleapis.com https://cdn.corvale.example https://*.edge.corvale-cdn.example; media-src "
            "'self' blob: asset: data:; font-src 'self' asset: data: https://*.gstatic.com; style-src 'self'; "
            "style-src-elem 'self'; style-src-attr 'unsafe-inline'; script-src 'self'; worker-src 'self'; frame-src "
            "'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(SecondInstance, BringsTheRunningCopyForwardAndHandsOver) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  // Both builders get the same plugin and the same data folder; the shared folder is what makes
  // the second one find the first.
  auto with_plugin = [](host::Builder& b) {
    b.plugin(std::make_unique<host::SingleInstancePlugin>(startup::handle_second_instance));
  };
  testing::TestApp first({.configure = with_plugin, .data_dir = data});
  auto main = first.app().window("main");
  // Hidden first, so that being visible and focused later can only come from the second launch's
  // notice.
  ASSERT_TRUE(main->hide());

  // What a second launch does: the running copy hears it whatever the arguments.
  auto told = host::SingleInstancePlugin::notify(data, {"corvale", "--resume-setup"}, "/");
  ASSERT_TRUE(told) << told.error().message;
  // The result has two layers: an error means the notice itself failed, while the value says
  // whether a running copy took it. A folder nobody uses, as at the end of this test, gives
  // success with false.
  EXPECT_TRUE(*told);
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_focused());

  host::AppOptions o;
  o.data_dir = data;
  host::Builder second(o);
  second.plugin(std::make_unique<host::SingleInstancePlugin>(startup::handle_second_instance));
  // The first app is still running on this folder, so the build succeeds without making an app:
  // `handed_over` is set and `app` is null. Callers must check for that before using the pointer.
  auto launch = second.build(*generated_context(host::Platform::Sim));
  ASSERT_TRUE(launch);
  EXPECT_TRUE(launch->handed_over);
  EXPECT_EQ(launch->app, nullptr);

  auto elsewhere = host::SingleInstancePlugin::notify(dir.path() / "other", {}, "/");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
}

// The program itself: headless on the simulated platform, reached through its IPC file.
class ProgramTest : public ::testing::Test {
 protected:
  // Has to stay the first member: the initialisers of `info_file` and `env` below use it, and
  // members are initialised in the order of their declaration.
  testing::TempDir dir;
  std::string info_file = (dir.path() / "ipc.json").string();
  // The start-up clean-up empties the temporary folder's chunk folders: a private one here.
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir.path() / "data").string(), "CORVALE_LOG=info",
                                  "TMPDIR=" + dir.path().string()};

  // Waits up to 10 s (1000 rounds of 10 ms) for the info file and returns the child even if it
  // never appears, so each test asserts that the file exists before reading it. The child's output
  // goes to first.log, which the second-launch test searches.
  std::unique_ptr<testing::ChildProcess> start() {
    auto child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kBinary, "--headless", "--platform", "sim", "--ipc-info", info_file}, env,
        (dir.path() / "first.log").string());
    for (int i = 0; i < 1000 && !std::filesystem::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    return child;
  }
};

TEST_F(ProgramTest, StartsAnswersAndEndsCleanlyOnSigterm) {
  auto child = start();
  ASSERT_TRUE(std::filesystem::exists(info_file));
  struct stat st {};
  ASSERT_EQ(::stat(info_file.c_str(), &st), 0);
  // The mask keeps only the permission bits. The file holds the bridge token, so nobody but its
  // owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = host::read_ipc_info(info_file);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pid, child->pid());
  EXPECT_EQ(info->token.size(), 64u);
  EXPECT_EQ(info->token.find_first_not_of("0123456789abcdef"), std::string::npos);

  host::BridgeClient client(*info);
  auto answer = client.request("POST", "/ipc", R"({"cmd":"Get_settings"})");
  ASSERT_TRUE(answer);
  // A command that fails is still an HTTP 200, with the failure under "err" in the body. Other
  // statuses are about the request itself, such as the 401 below for the same request without its
  // token.
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"err":"Command Get_settings not found"})");
  auto refused = client.request("POST", "/ipc", R"({"cmd":"Get_settings"})", {.with_token = false});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The tool turns the same "err" answer into exit status 1 and a line on its error output.
  auto tool = testing::run_process({kIpcTool, "--info", info_file, "invoke", "Get_settings", "{}"});
  EXPECT_EQ(tool.status, 1);
  EXPECT_EQ(tool.err, "Command Get_settings not found\n");
  auto windows = testing::run_process({kIpcTool, "--info", info_file, "sim", "windows"});
  EXPECT_EQ(windows.status, 0);
  EXPECT_EQ(json::parse(windows.out)[0]["label"], "main");

  child->signal(SIGTERM);
  // 0 means that the program handled the signal and left by its normal way out, which also removes
  // the info file.
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(info_file));
}

TEST_F(ProgramTest, ToolPrintsEventsAsJsonLines) {
  auto child = start();
  ASSERT_TRUE(std::filesystem::exists(info_file));
  auto lines = dir.path() / "events.jsonl";
  // Runs beside the test and appends to the file while the loop below reads it.
  testing::ChildProcess events({kIpcTool, "--info", info_file, "events"}, {}, lines.string());
  host::BridgeClient client(*host::read_ipc_info(info_file));
  // The store's change notice is an event to every window; repeat until the socket is open.
  // Start-up announces its own events (the settings store's first write among them), and the last
  // line may still be half written.
  std::optional<json> change;
  // Each round writes a new value, so there is a change to announce whenever the listener is
  // finally connected. 200 rounds with 20 ms pauses allow at least 4 s.
  for (int i = 0; i < 200 && !change; ++i) {
    ASSERT_TRUE(client.invoke("plugin:store|set", {{"path", "probe.json"}, {"key", "k"}, {"value", i}}));
    std::this_thread::sleep_for(20ms);
    auto text = util::read_file(lines).value_or("");
    // Only text that ends in a newline is parsed. With `{..}\n{"ev` the first line is read and the
    // rest waits for the next round, which reads the file from its beginning again.
    for (size_t at = 0, eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
      auto line = json::parse(text.substr(at, eol - at));
      ASSERT_TRUE(line.contains("event")) << line;
      // The key tells this test's own change from those the program makes while starting.
      if (line["event"] == "store://change" && line["payload"]["key"] == "k") {
        change = std::move(line);
        break;
      }
    }
  }
  ASSERT_TRUE(change);
  // Which value arrives first depends on when the socket opened, so only its type is checked.
  EXPECT_TRUE((*change)["payload"]["value"].is_number()) << *change;
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(events.wait(), 0);  // the socket closed with the program
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndEnds) {
  auto child = start();
  ASSERT_TRUE(std::filesystem::exists(info_file));
  // The same `env` means the same data folder, so this launch meets the first copy. It gets no
  // info file of its own, and it has to end by itself, since `run_process` returns its exit
  // status.
  auto second = testing::run_process({kBinary, "--headless", "--platform", "sim", "--resume-setup"}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  // The notice shows in the first copy's log, as that is the process that acts on it.
  auto log = util::read_file(dir.path() / "first.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Another launch asked this copy to come forward"), std::string::npos);
  auto windows = host::BridgeClient(*host::read_ipc_info(info_file)).sim("windows");
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)[0]["visible"], true);
  EXPECT_EQ((*windows)[0]["focused"], true);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// A start without a display maps nothing of the desktop: GTK, WebKit and the desktop library stay
// on disk. The simulated platform never loads them, even with a display named; the Linux platform
// not without one.
// A core of the program would hold notes and the bridge token: the limit is 0 from the start, for
// the program and what it starts; the developer's switch leaves the shell's limit.
TEST_F(ProgramTest, TheProgramWritesNoCoreUnlessTheDebugSwitchAsks) {
  // Reads the limits of the running process from the kernel, so it shows what the program set for
  // itself and not what the test passed on.
  auto core_limit = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Max core file size")) return line;
    return std::string("no line");
  };
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // A file left from an earlier round would end the wait below at once and send the test to a
    // process that is gone.
    std::filesystem::remove(info_file);
    auto child_env = env;
    if (debug) child_env.push_back("CORVALE_DEBUG_CORE_DUMPS=1");
    rlimit allowed{RLIM_INFINITY, RLIM_INFINITY}, before{};
    ::getrlimit(RLIMIT_CORE, &before);
    // An ordinary process cannot raise a hard limit again, so from 0 the two rounds would look the
    // same and the test would show nothing.
    if (before.rlim_max == 0) GTEST_SKIP() << "this shell forbids cores already";
    allowed.rlim_cur = allowed.rlim_max = before.rlim_max;  // as a shell with cores allowed starts it
    // A child inherits the limits in force when it is spawned. They are raised just around the
    // spawn and put back straight after, so the test process keeps its own.
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    testing::ChildProcess child({kBinary, "--headless", "--platform", "sim", "--ipc-info", info_file}, child_env,
                                (dir.path() / "core.log").string());
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
    for (int i = 0; i < 1000 && !std::filesystem::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(info_file));
    const std::string line = core_limit(child.pid());
    // The line reads like "Max core file size 0 0 bytes"; with the name cut off, the first two
    // fields are the soft and the hard limit.
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    // With the switch on, the value depends on the shell's hard limit, so the test only asks that
    // it is not 0. Otherwise both must be 0, because a process may raise its soft limit up to the
    // hard one.
    if (debug) {
      EXPECT_NE(soft, "0") << line;
    } else {
      EXPECT_EQ(soft, "0") << line;
      EXPECT_EQ(hard, "0") << line;
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST_F(ProgramTest, AStartWithoutADisplayMapsNothingOfTheDesktop) {
  struct Case {
    const char* platform;
    std::vector<std::string> display;
  };
  // The sim case names a display on purpose: the libraries must stay out because of the platform,
  // not because no display was set.
  for (const Case& c : {Case{"sim", {"DISPLAY=:9999"}}, Case{"linux", {"DISPLAY", "WAYLAND_DISPLAY"}}}) {
    SCOPED_TRACE(c.platform);
    std::filesystem::remove(info_file);
    auto child_env = env;
    child_env.insert(child_env.end(), c.display.begin(), c.display.end());
    child_env.push_back("CORVALE_DEBUG_CORE_DUMPS=1");  // its maps are read below
    testing::ChildProcess child({kBinary, "--headless", "--platform", c.platform, "--ipc-info", info_file}, child_env,
                                (dir.path() / (std::string(c.platform) + ".log")).string());
    for (int i = 0; i < 1000 && !std::filesystem::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(info_file));
    // Setup has run once a command answers; anything loaded on the way is mapped by then.
    ASSERT_TRUE(host::BridgeClient(*host::read_ipc_info(info_file)).invoke("get_app_dir_path", json::object()));
    // The kernel lists each mapped file with its path here, so a library that was loaded shows up
    // by name.
    std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_NE(all.find("libstdc++"), std::string::npos);  // the file was read
    for (const char* library : {"libgtk-3", "libwebkit2gtk", "libcorvale_desktop"})
      EXPECT_EQ(all.find(library), std::string::npos) << library;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
}  // namespace corvale
