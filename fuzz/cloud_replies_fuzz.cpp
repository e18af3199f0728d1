// What the vendor's desktop API and dictation service answer: the live ticket, the Soniox token,
// the polish result and the batch dictate reply, then the addresses a ticket names.
#include "cloud/batch_upload.h"
#include "cloud/desktop_api.h"
#include "fuzz/input.h"

namespace cd = corvale::cloud_dictation;

FUZZ_TARGET(data) {
  if (auto ticket = cd::parse_reply(data, static_cast<cd::LiveTicket*>(nullptr))) {
    (void)cd::live_service_address(*ticket);
    (void)cd::dictate_address(*ticket);
  }
  (void)cd::parse_reply(data, static_cast<cd::SonioxToken*>(nullptr));
  (void)cd::parse_reply(data, static_cast<cd::PolishResult*>(nullptr));
  (void)cd::parse_dictate_response(data);
  return 0;
}
