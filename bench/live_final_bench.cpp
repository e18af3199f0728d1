// A live dictation's final message on its way to the field: from the moment the fake live service
// writes {"type":"final"} to the live typing call it causes, through the whole session (socket
// read, parsing, the session's strand, the hop to the blocking pool, the pipeline). The reference,
// in the same process, hands the same final text straight to a pipeline in the same state. The
// socket path should add little more than the parsing and the two thread hops.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/tone_speech.h"
#include "host/runtime.h"
#include "cloud/live_session.h"
#include "cloud/live_text_pipeline.h"
#include "cloud/live_typing.h"
#include "net/http_client.h"
#include "pairs.h"

namespace {

namespace cd = corvale::cloud_dictation;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> kWords = {"patient", "denies", "chest", "pain", "today"};
constexpr size_t kRounds = 15;

// Live typing into a pretend field that is always in front: each call is stamped as it arrives.
struct StampedTyping {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> calls;

  std::shared_ptr<cd::RealtimeInserter> inserter() {
    cd::LiveTypingDeps deps{[] { return 7; },
                            [this](const std::string& text) -> corvale::Result<> {
                              const auto now = Clock::now();
                              std::lock_guard l(mu);
                              calls.emplace_back(now, text);
                              return {};
                            }};
    return std::make_shared<cd::RealtimeInserter>(std::move(deps), 7, false);
  }
  // The first call at or after `since`.
  std::optional<Clock::time_point> first_after(Clock::time_point since) {
    std::lock_guard l(mu);
    for (const auto& [at, text] : calls)
      if (at >= since) return at;
    return std::nullopt;
  }
  size_t typed_chars() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.second.size();
    return n;
  }
};

std::string joined(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + kWords[i];
  return out;
}

// One live session against the fake: the seconds from the final's write to its typing call.
std::optional<double> through_the_socket(cd::DesktopApi& api, corvale::host::Runtime& rt,
                                         corvale::fakes::FakeCloud& cloud, const std::vector<float>& speech,
                                         std::string& error) {
  StampedTyping typing;
  cd::LiveSessionDeps deps{api, rt.executor(), "", {}};
  auto session = cd::start_live_session(deps, typing.inserter(), {"bench-token", "en", "smart", {}, {}});
  for (size_t at = 0; at < speech.size(); at += 480)
    session->send_audio(std::span(speech).subspan(at, std::min<size_t>(480, speech.size() - at)));
  // Let the partials settle, so the final finds the session idle, as the reference does.
  const size_t settled = joined(kWords.size() - 1).size();
  const auto until = Clock::now() + 10s;
  while (typing.typed_chars() < settled && Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  auto done = cd::finish_live_session(session);
  if (done.text.empty()) {
    error = "the live session gave no final text";
    return std::nullopt;
  }
  const nlohmann::json log = cloud.log();
  nlohmann::json sent;
  for (const auto& s : log["sockets"])
    if (s["service"] == "live") sent = s.value("final_sent_ns", nlohmann::json());
  if (!sent.is_number_integer()) {
    error = "the fake sent no final";
    return std::nullopt;
  }
  const Clock::time_point written{std::chrono::nanoseconds(sent.get<int64_t>())};
  auto typed = typing.first_after(written);
  if (!typed) {
    error = "the final was not typed";
    return std::nullopt;
  }
  return std::chrono::duration<double>(*typed - written).count();
}

// The same partials, then the same final handed straight to the pipeline.
std::optional<double> straight_to_the_pipeline() {
  StampedTyping typing;
  cd::LiveTextPipeline pipeline({}, {}, typing.inserter());
  for (size_t n = 1; n <= kWords.size(); ++n) pipeline.on_event(false, {false, joined(n)});
  const auto handed = Clock::now();
  pipeline.on_event(false, {true, joined(kWords.size())});
  auto typed = typing.first_after(handed);
  if (!typed) return std::nullopt;
  return std::chrono::duration<double>(*typed - handed).count();
}

void BM_LiveFinalToTyping(benchmark::State& state) {
  corvale::host::Runtime rt{2, 4};
  corvale::fakes::FakeCloud cloud;
  cd::DesktopApi api{corvale::net::make_curl_client(), rt.pool().get_executor(), cloud.desktop_api_url()};
  const auto speech = corvale::fakes::tone_speech(kWords);

  corvale::bench::Pairs p;
  for (auto _ : state) {
    for (size_t i = 0; i < kRounds; ++i) {
      std::string error;
      auto socket = through_the_socket(api, rt, cloud, speech, error);
      auto direct = straight_to_the_pipeline();
      if (!socket || !direct) {
        state.SkipWithError((socket ? "the pipeline typed nothing" : error).c_str());
        return;
      }
      p.candidate_s.push_back(*socket);
      p.reference_s.push_back(*direct);
      p.ratios.push_back(*direct > 0 ? *socket / *direct : 0.0);
    }
  }
  corvale::bench::report_ratio(state, "socket_over_direct", p);
  state.counters["socket_us"] = corvale::bench::quantile(p.candidate_s, 0.5) * 1e6;
  state.counters["direct_us"] = corvale::bench::quantile(p.reference_s, 0.5) * 1e6;
}
BENCHMARK(BM_LiveFinalToTyping)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
