// A 30-minute clip through CloudDictationManager::transcribe_paste to build/fake-cloud (run as its
// own process, so its copy of the upload is not counted): the peak memory it takes beyond the
// samples, as a ratio to the WAV image of 57,600,044 bytes. The reference, in the same process, is
// the encoding alone: one image and nothing else. Each attempt shares that one image, so the
// figure should stay near the reference's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "host/runtime.h"
#include "cloud/cloud_dictation.h"
#include "net/http_client.h"

// The benchmark first starts a child server and takes its addresses from the one JSON line it
// prints, then builds the manager on them. Both measurements follow the same order: fill the
// samples, reset the kernel's high-water mark, read the resident size as a baseline, do the work,
// and read the mark again. The order matters because the samples must already be resident when the
// baseline is taken, or they would count as growth. The child is stopped when its owning object
// leaves scope, on early returns too.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvale::cloud_dictation::CloudDictationManager;

fs::path binary_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path();
}

// Resident set size and its high-water mark, in bytes.
long status_kb(const char* key) {
  // The number after the key is in kB: stol skips the padding and stops at the unit, so "VmRSS:
  // 2048 kB" gives 2048. A missing key gives -1.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return -1;
}
// Writing 5 sets VmHWM back to the current resident size; without it an earlier, higher peak would
// hide the growth being measured.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_beyond(long baseline_kb) { return static_cast<double>(status_kb("VmHWM:") - baseline_kb) * 1024.0; }

class FakeCloudProcess {
 public:
  FakeCloudProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string bin = (binary_dir() / "fake-cloud").string();
    char* argv[] = {bin.data(), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a child that dies before printing a newline ends
    // the loop at end of file.
    std::string line;
    char c;
    while (pid_ && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // With exceptions off, an empty or malformed line yields a discarded value, which ok() rejects
    // because it is not an object.
    info_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~FakeCloudProcess() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ && info_.is_object(); }
  std::string backend() const { return info_["config"]["backend_origin"]; }
  std::string dictate() const { return info_["dictate"]; }

 private:
  pid_t pid_ = 0;
  nlohmann::json info_;
};

// 30 min × 60 s × 16,000 Hz; at two bytes a sample plus a 44-byte header this gives the size
// below.
constexpr size_t kSamples = 28'800'000;
constexpr double kWavBytes = 57'600'044.0;

void BM_ThirtyMinuteClipPeakMemory(benchmark::State& state) {
  FakeCloudProcess cloud;
  if (!cloud.ok()) {
    state.SkipWithError("build/fake-cloud did not start");
    return;
  }
  corvale::host::Runtime rt{1, 4};
  corvale::cloud_dictation::UploadOptions upload;
  upload.default_url = cloud.dictate();
  auto manager = CloudDictationManager::create({
      .api = {corvale::net::make_curl_client(), rt.pool().get_executor(), cloud.backend()},
      .upload = upload,
  });

  double candidate = 0, reference = 0;
  for (auto _ : state) {
    {
      // The inner scope frees these samples and the image before the upload's own baseline is
      // read.
      std::vector<float> samples(kSamples, 0.01f);
      reset_peak();
      const long base = status_kb("VmRSS:");
      auto wav = corvale::cloud_dictation::encode_wav_pcm16_from_f32(samples, 16000);
      benchmark::DoNotOptimize(wav.data());
      reference = peak_beyond(base) / kWavBytes;
    }
    std::vector<float> samples(kSamples, 0.01f);
    reset_peak();
    const long base = status_kb("VmRSS:");
    // get() blocks until the upload has finished, so the peak read next covers all of it.
    auto r = boost::asio::co_spawn(
                 rt.executor(), manager->transcribe_paste("bench-token", std::move(samples), "en", "raw", {}, {}, {}),
                 boost::asio::use_future)
                 .get();
    candidate = peak_beyond(base) / kWavBytes;
    if (!r) {
      state.SkipWithError(("the upload failed: " + r.error().message).c_str());
      return;
    }
  }
  state.counters["peak_over_wav"] = candidate;
  state.counters["reference_peak_over_wav"] = reference;
  state.counters["ratio_to_reference"] = reference > 0 ? candidate / reference : 0;
}
BENCHMARK(BM_ThirtyMinuteClipPeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
