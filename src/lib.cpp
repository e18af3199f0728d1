/*
 * Looks for an exact flag among the arguments; otherwise run() starts logging, reports an error
 * and answers exit status 1.
 */
#include "lib.h"

#include <algorithm>
#include <cstdio>

#include "log.h"

namespace corvale::lib {

bool wants_build_info(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--build-info") != args.end();
}

int run(const std::vector<std::string>& /*args*/) {
  log::init();
  log::get("corvale_app_lib")->error("the application host is not built yet; only --build-info is answered");
  return 1;
}

}  // namespace corvale::lib
