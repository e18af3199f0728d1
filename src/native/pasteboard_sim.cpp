/*
 * Keeps one clipboard item in memory, and chooses between it and an installed pasteboard for the
 * whole process. The simulated board's mutex guards its item, failures and write count; a separate
 * mutex guards which board is installed.
 */
#include "native/pasteboard.h"

namespace corvale::native {

Result<> SimPasteboard::write_plain(const std::string& text) {
  std::lock_guard l(mu_);
  // A scripted failure leaves the earlier item and the write count as they were.
  if (!plain_failure_.empty()) return fail(plain_failure_);
  // The whole item is replaced, so RTF or HTML from an earlier write does not survive beside the
  // new text.
  item_ = PasteboardItem{.plain = text};
  ++writes_;
  return {};
}

bool SimPasteboard::write_item(const PasteboardItem& item) {
  std::lock_guard l(mu_);
  if (refuse_rich_) return false;
  item_ = item;
  ++writes_;
  return true;
}

PasteboardItem SimPasteboard::read() const {
  std::lock_guard l(mu_);
  return item_;
}

Result<> SimPasteboard::clear() {
  std::lock_guard l(mu_);
  // Clearing is not counted as a write and ignores the scripted failures.
  item_ = {};
  return {};
}

void SimPasteboard::fail_plain_writes(std::string message) {
  std::lock_guard l(mu_);
  plain_failure_ = std::move(message);
}

void SimPasteboard::refuse_rich_items(bool refuse) {
  std::lock_guard l(mu_);
  refuse_rich_ = refuse;
}

void SimPasteboard::reset() {
  std::lock_guard l(mu_);
  item_ = {};
  plain_failure_.clear();
  refuse_rich_ = false;
  writes_ = 0;
}

int SimPasteboard::writes() const {
  std::lock_guard l(mu_);
  return writes_;
}

SimPasteboard& sim_pasteboard() {
  static SimPasteboard board;
  return board;
}

namespace {
std::mutex g_installed_mu;
std::shared_ptr<Pasteboard> g_installed;
}  // namespace

void install_pasteboard(std::shared_ptr<Pasteboard> board) {
  std::lock_guard l(g_installed_mu);
  g_installed = std::move(board);
}

// The lock covers only the choice of board. The returned reference owns nothing, so it must not be
// kept past a later install_pasteboard.
Pasteboard& pasteboard() {
  std::lock_guard l(g_installed_mu);
  return g_installed ? *g_installed : sim_pasteboard();
}

}  // namespace corvale::native

namespace corvale::native {

bool writeRichClipboardItem(Pasteboard& board, const std::string& rtf, const std::string& html,
                            const std::string& plain) {
  return board.write_item(PasteboardItem{.plain = plain, .rtf = rtf, .html = html});
}

bool corvale_write_rich_clipboard(const char* rtf, const char* html, const char* plain) {
  // Checked before the call, because building a std::string from null is undefined.
  if (!rtf || !html || !plain) return false;
  return writeRichClipboardItem(pasteboard(), rtf, html, plain);
}

}  // namespace corvale::native
