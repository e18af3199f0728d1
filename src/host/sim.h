#pragma once
// Verbs of the simulated platform's control channel (POST /sim, only with --platform sim). Each
// module that simulates a facility adds its verbs; a verb runs on the main thread, as the
// desktop would deliver what it simulates.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvale::host {

class App;

class SimVerbTable {
 public:
  // body: the whole request object, "verb" included.
  using Verb = std::function<Result<nlohmann::json>(App&, const nlohmann::json& body)>;

  // A second verb of one name is a programming error: the process ends.
  void add(std::string name, Verb verb);
  bool contains(std::string_view name) const;
  // "Unknown sim verb {}" for a name that no module added.
  Result<nlohmann::json> call(App& app, std::string_view name, const nlohmann::json& body) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Verb, std::less<>> verbs_;
};

// The verbs the host itself answers ("windows").
void add_host_sim_verbs(SimVerbTable& table);

}  // namespace corvale::host
