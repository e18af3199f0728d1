/*
 * Posts paste and typing jobs to the application and returns their results through a channel; each
 * job holds the application by reference, so it must outlive them.
 */
#include "delivery/main_thread_jobs.h"

#include "delivery/clipboard.h"
#include "host/app.h"

namespace corvale::main_thread_jobs {

bool paste_on_main_thread(host::App& app, std::string text, util::Sender<bool> reply) {
  return app.post([&app, text = std::move(text), reply = std::move(reply)] {
    (void)reply.send(clipboard::paste(text, app).has_value());  // the waiter may have given up
  });
}

bool paste_on_main_thread_and_wait(host::App& app, std::string text, std::chrono::milliseconds limit) {
  auto [reply, answer] = util::make_channel<bool>();
  if (!paste_on_main_thread(app, std::move(text), std::move(reply))) return false;
  bool pasted = false;
  // A timeout doesn't withdraw the job: after false the text may still be pasted, so a retry could
  // insert it twice.
  return answer.recv_timeout(limit, pasted) == util::RecvStatus::Ok && pasted;
}

bool type_on_main_thread(host::App& app, std::string text, util::Sender<Result<>> reply) {
  return app.post([&app, text = std::move(text), reply = std::move(reply)] {
    (void)reply.send(clipboard::type_text(text, app));  // the waiter may have given up
  });
}

}  // namespace corvale::main_thread_jobs
