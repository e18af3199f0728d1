#pragma once
// The general pasteboard: one item at a time, with a plain-text, an RTF and an HTML
// representation (any may be missing). Safe from any thread; the delivery code writes it from the
// main thread only.
//
// Owner: process-wide. The simulated one (it keeps the item in memory and can be told to refuse
// writes) answers until the desktop installs its own: the Linux desktop's X clipboard
// (native/desktop/x11_desktop.h) while it is attached.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvale::native {

struct PasteboardItem {
  std::optional<std::string> plain = {};
  std::optional<std::string> rtf = {};
  std::optional<std::string> html = {};
  bool operator==(const PasteboardItem&) const = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Clears the pasteboard and writes one item holding only plain text.
  virtual Result<> write_plain(const std::string& text) = 0;
  // Clears the pasteboard and writes one item with all three representations; false when the
  // item could not be written (the pasteboard is then unchanged).
  virtual bool write_item(const PasteboardItem& item) = 0;
  virtual PasteboardItem read() const = 0;
  virtual Result<> clear() = 0;
  // How many times other applications fetched the text (or a format) of what was written here.
  virtual uint64_t fetches() const { return 0; }
  // Waits up to `within` until another application fetches the item written last, once more than
  // the `seen` fetches; false when none did. Where the owner serves each paste when it happens
  // (X11), a paste read after a later write would take the later text. Pasteboards whose readers
  // get the item from the write itself answer true at once.
  virtual bool wait_for_fetch(uint64_t seen, std::chrono::milliseconds within) {
    (void)seen;
    (void)within;
    return true;
  }
};

class SimPasteboard final : public Pasteboard {
 public:
  Result<> write_plain(const std::string& text) override;
  bool write_item(const PasteboardItem& item) override;
  PasteboardItem read() const override;
  Result<> clear() override;

  // Scripted failures: plain writes fail with this text (empty: succeed); rich items are refused.
  void fail_plain_writes(std::string message);
  void refuse_rich_items(bool refuse);
  // Back to an empty pasteboard without failures.
  void reset();
  // How many writes succeeded since the last reset.
  int writes() const;

 private:
  mutable std::mutex mu_;
  PasteboardItem item_;
  std::string plain_failure_;
  bool refuse_rich_ = false;
  int writes_ = 0;
};

// The installed pasteboard, else the simulated one.
Pasteboard& pasteboard();
// The process-wide simulated pasteboard.
SimPasteboard& sim_pasteboard();
// Replaces the installed pasteboard; null goes back to the simulated one.
void install_pasteboard(std::shared_ptr<Pasteboard> board);

}  // namespace corvale::native

namespace corvale::native {

// One new item with the three types set on it; only when all three could be set is the
// pasteboard cleared and the item written (the write's own result is answered). Otherwise false
// and the pasteboard is untouched.
bool writeRichClipboardItem(Pasteboard& pasteboard, const std::string& rtf, const std::string& html,
                            const std::string& plain);
// False when any argument is null; otherwise writeRichClipboardItem on the general pasteboard.
bool corvale_write_rich_clipboard(const char* rtf, const char* html, const char* plain);

}  // namespace corvale::native
