// Reaches a running corvale through the file that --ipc-info wrote:
//   corvale-ipc --info FILE invoke CMD [JSON] [--label LABEL]   prints the answer as JSON
//   corvale-ipc --info FILE sim VERB [JSON]                     a verb of --platform sim
//   corvale-ipc --info FILE events [--label LABEL]              prints events as JSON lines
// An error answer prints its text on standard error and exits 1; a failed request exits 2.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bridge_client.h"

namespace {

int usage() {
  std::fputs(
      "usage: corvale-ipc --info FILE invoke CMD [JSON] [--label LABEL]\n"
      "       corvale-ipc --info FILE sim VERB [JSON]\n"
      "       corvale-ipc --info FILE events [--label LABEL]\n",
      stderr);
  return 2;
}

void print_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using corvale::host::BridgeClient;
  using json = nlohmann::json;

  std::string info_file, label = "main";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--info" && i + 1 < argc) {
      info_file = argv[++i];
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (info_file.empty() || rest.empty()) return usage();
  auto info = corvale::host::read_ipc_info(info_file);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message.c_str());
    return 2;
  }

  const auto& verb = rest[0];
  if (verb == "invoke" || verb == "sim") {
    if (rest.size() < 2 || rest.size() > 3) return usage();
    json args = verb == "invoke" ? json(nullptr) : json::object();
    if (rest.size() == 3) {
      args = json::parse(rest[2], nullptr, false);
      if (args.is_discarded()) {
        std::fprintf(stderr, "not JSON: %s\n", rest[2].c_str());
        return 2;
      }
    }
    BridgeClient client(*info);
    auto sent = verb == "invoke" ? client.call(rest[1], args, label) : client.call_sim(rest[1], args);
    if (!sent) {
      std::fprintf(stderr, "%s\n", sent.error().message.c_str());
      return 2;
    }
    if (!*sent) {
      std::fprintf(stderr, "%s\n", sent->error().message.c_str());
      return 1;
    }
    print_line((*sent)->dump(-1, ' ', false, json::error_handler_t::replace));
    return 0;
  }
  if (verb == "events") {
    auto stream = corvale::host::EventStream::open(*info, label);
    if (!stream) {
      std::fprintf(stderr, "%s\n", stream.error().message.c_str());
      return 2;
    }
    for (;;) {
      auto msg = (*stream)->next(std::chrono::hours(24));
      if (msg) {
        print_line(msg->dump(-1, ' ', false, json::error_handler_t::replace));
      } else if ((*stream)->closed()) {
        return 0;
      }
    }
  }
  return usage();
}
