#pragma once
// The fake cloud in the test process, a runtime, and a CloudDictationManager pointed at it on a
// manual clock, with the waits between upload attempts recorded instead of slept.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/tone_speech.h"
#include "host/runtime.h"
#include "cloud/cloud_dictation.h"
#include "net/http_client.h"
#include "util/clock.h"

namespace corvale::cloud_dictation::testing {

class CloudFixture : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  host::Runtime rt{1, 4};
  util::ManualClock clock;
  DesktopApi api{net::make_curl_client(), rt.pool().get_executor(), cloud.desktop_api_url()};

  std::mutex slept_mu;
  std::vector<std::chrono::milliseconds> slept_;

  UploadOptions upload_options() {
    UploadOptions o;
    o.default_url = cloud.dictate_url();
    o.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(slept_mu);
      slept_.push_back(d);
      co_return;
    };
    return o;
  }
  std::shared_ptr<CloudDictationManager> manager =
      CloudDictationManager::create({api, upload_options(), {}, &clock, rt.executor()});

  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(slept_mu);
    return slept_;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
  }

  // The logged requests of one service and path.
  std::vector<nlohmann::json> requests(const std::string& path) {
    std::vector<nlohmann::json> out;
    const nlohmann::json log = cloud.log();  // a range over a temporary's member would dangle
    for (const auto& r : log["requests"])
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  void script(const std::string& service, const nlohmann::json& faults) {
    auto r = cloud.script(service, faults);
    ASSERT_TRUE(r) << r.error().message;
  }
  static std::vector<float> five_words() { return fakes::tone_speech({"patient", "denies", "chest", "pain", "today"}); }
};

}  // namespace corvale::cloud_dictation::testing
