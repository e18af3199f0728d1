/*
 * Owns, serves and reads the X11 CLIPBOARD selection on one thread with a display connection of
 * its own. Reads and writes queue a job under mu_, wake the thread through an eventfd and wait a
 * limited time on a promise; run() takes turns between X events, jobs and a poll on both
 * descriptors. A written item stays in owned_ and is sent when another application asks for it, in
 * pieces when it is large. Reading another owner's item keeps dispatching other events while it
 * waits. Counters under served_mu_ tell wait_for_fetch whether an item was fetched or lost.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "native/desktop/x11_desktop.h"
#include "util/fs.h"
#include "util/log.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/Xatom.h>

#include "native/desktop/x11_connection.h"

namespace corvale::native {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto logger() { return log::get("corvale::native::desktop::pasteboard_x11_linux"); }

// How long a caller waits for the owner thread, and the thread for another clipboard owner.
constexpr auto kWriteWait = 2s;
// Shorter than kWriteWait, so a write queued behind one slow read still has time to be answered.
constexpr auto kReadWait = 1s;
// Larger answers go in pieces (the INCR protocol); a receiver that stops taking them is dropped.
constexpr size_t kChunk = 256 * 1024;
constexpr auto kTransferIdle = 10s;

// Latin-1 bytes equal their code points, so two UTF-8 bytes are enough for the upper half: 0xE9
// becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Server times are 32-bit milliseconds that wrap.
bool earlier(Time a, Time b) { return static_cast<int32_t>(static_cast<uint32_t>(a - b)) < 0; }

class ClipboardOwner final : public X11Pasteboard {
 public:
  ClipboardOwner(std::unique_ptr<x11::Connection> x, util::UniqueFd wake) : x_(std::move(x)), wake_(std::move(wake)) {
    Display* d = x_->display();
    window_ = XCreateSimpleWindow(d, x_->root(), -10, -10, 1, 1, 0, 0, 0);
    // Property events on our own window give server_time() its time and tell convert() that
    // another piece has come.
    XSelectInput(d, window_, PropertyChangeMask);
    a_.clipboard = x_->atom("CLIPBOARD");
    a_.targets = x_->atom("TARGETS");
    a_.timestamp = x_->atom("TIMESTAMP");
    a_.utf8 = x_->atom("UTF8_STRING");
    a_.text_plain = x_->atom("text/plain;charset=utf-8");
    a_.html = x_->atom("text/html");
    a_.rtf = x_->atom("text/rtf");
    a_.incr = x_->atom("INCR");
    a_.transfer = x_->atom("CORVALE_CLIPBOARD");
    a_.stamp = x_->atom("CORVALE_TIMESTAMP");
    XSync(d, False);
    // Started last, when the window and the atoms are ready: from here on only the thread uses the
    // display connection.
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardOwner() override { stop(); }

  // Sets the flag under mu_, so post() takes no job after it, then wakes the thread and joins it.
  // The join can last as long as the hand-over to the clipboard manager. A second call returns at
  // once.
  void stop() override {
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  Result<> write_plain(const std::string& text) override {
    if (!submit_write(PasteboardItem{.plain = text})) return fail("the clipboard could not be taken");
    return {};
  }
  bool write_item(const PasteboardItem& item) override { return submit_write(item); }
  Result<> clear() override {
    // An empty item is still owned: it displaces the former content, and TARGETS then offers only
    // itself and TIMESTAMP.
    if (!submit_write(PasteboardItem{})) return fail("the clipboard could not be taken");
    return {};
  }

  uint64_t fetches() const override {
    std::lock_guard l(served_mu_);
    return fetches_;
  }
  // Waits until the fetch count passes `seen`, the time is up, or the item written last as of this
  // call is gone. With written_ at 3 and lost_ at 2 it waits; when another application takes the
  // clipboard, lost_ becomes 3 and it returns false. Before the first write both are 0, so it
  // returns without waiting.
  bool wait_for_fetch(uint64_t seen, std::chrono::milliseconds within) override {
    std::unique_lock l(served_mu_);
    const uint64_t item = written_;
    served_cv_.wait_for(l, within, [&] { return fetches_ > seen || lost_ >= item; });
    return fetches_ > seen;
  }

  // Answers with an empty item when the thread is stopping or too slow. The extra 500 ms leave
  // read_now() room to reach its own deadline and return what it has. The job shares the promise,
  // so a late answer still has somewhere to go after the caller has left.
  PasteboardItem read() const override {
    auto answer = std::make_shared<std::promise<PasteboardItem>>();
    auto future = answer->get_future();
    if (!post([this, answer] { answer->set_value(const_cast<ClipboardOwner*>(this)->read_now()); })) return {};
    if (future.wait_for(kReadWait + 500ms) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  struct Atoms {
    ::Atom clipboard, targets, timestamp, utf8, text_plain, html, rtf, incr, transfer, stamp;
  };
  struct Transfer {
    ::Atom type;
    std::string data;
    size_t sent = 0;
    Clock::time_point last;
  };

  // The job holds copies of the item and of the promise's pointer, so it may still run, and take
  // the clipboard, after the caller has stopped waiting and been told false.
  bool submit_write(const PasteboardItem& item) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    if (!post([this, item, answer] { answer->set_value(take_ownership(item)); })) return false;
    return future.wait_for(kWriteWait) == std::future_status::ready && future.get();
  }

  // Callable from any thread; jobs run in the order they were posted. The job is queued before the
  // eventfd is written, so the thread finds it once it wakes.
  bool post(std::function<void()> job) const {
    {
      std::lock_guard l(mu_);
      if (stopping_) return false;
      jobs_.push_back(std::move(job));
    }
    const uint64_t one = 1;
    return ::write(wake_.get(), &one, sizeof one) == sizeof one;
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-clipboard");
    Display* d = x_->display();
    while (true) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        dispatch(e);
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(mu_);
        if (stopping_) break;
        jobs.swap(jobs_);
      }
      // Run without mu_, so that other threads can go on posting during a slow read.
      for (auto& job : jobs) job();
      // A job may have left events in Xlib's own queue, where poll() would not see them, so
      // XPending is asked again before sleeping.
      if (!jobs.empty()) continue;
      drop_idle_transfers();
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The one-second limit lets drop_idle_transfers() run even when nothing happens.
      if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
    std::deque<std::function<void()>> last;
    {
      std::lock_guard l(mu_);
      last.swap(jobs_);
    }
    for (auto& job : last) job();  // no promise is left unanswered
    if (owned_) {
      hand_to_clipboard_manager();
      // Given up with the time it was taken at: if another client has become owner since, the
      // server ignores this older request and the new owner stays. It follows the hand-over, which
      // needs us as the owner to serve the requests.
      XSetSelectionOwner(d, a_.clipboard, None, owned_time_);
    }
    XDestroyWindow(d, window_);
    XSync(d, False);
    // Frees callers still in wait_for_fetch(), as nothing can be fetched any more.
    lost();
  }

  // Text we leave on the clipboard outlives us when the desktop's clipboard manager takes a copy
  // (it asks us for every type while we wait).
  void hand_to_clipboard_manager() {
    if (!owned_->plain && !owned_->rtf && !owned_->html) return;
    Display* d = x_->display();
    const ::Atom manager = x_->atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(d, manager) == None) return;
    const ::Atom save = x_->atom("SAVE_TARGETS");
    // SAVE_TARGETS asks the manager to copy what we offer. Its requests for the data arrive while
    // wait_for() runs and are answered through dispatch(); the SelectionNotify comes when it has
    // finished.
    XConvertSelection(d, manager, save, a_.transfer, window_, CurrentTime);
    auto done = wait_for(Clock::now() + kWriteWait, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.selection == manager && e.xselection.requestor == window_;
    });
    if (!done) logger()->warn("The clipboard manager did not take the clipboard before exit");
  }

  // A server time for the ownership: a zero-length append to our own window reports one.
  Time server_time() {
    Display* d = x_->display();
    XChangeProperty(d, window_, a_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    // Only this change's event: an older one on the window (a read's transfer) has an older time,
    // which the server would refuse against a newer owner.
    XEvent e;
    XIfEvent(
        d, &e,
        [](Display*, XEvent* event, XPointer self) -> int {
          const auto* owner = reinterpret_cast<const ClipboardOwner*>(self);
          return event->type == PropertyNotify && event->xproperty.window == owner->window_ &&
                 event->xproperty.atom == owner->a_.stamp;
        },
        reinterpret_cast<XPointer>(this));
    return e.xproperty.time;
  }

  bool take_ownership(const PasteboardItem& item) {
    Display* d = x_->display();
    const Time when = server_time();
    XSetSelectionOwner(d, a_.clipboard, window_, when);
    // XSetSelectionOwner reports no refusal, so the owner is read back. On failure owned_ and its
    // time stay as they were.
    if (XGetSelectionOwner(d, a_.clipboard) != window_) {
      logger()->warn("Another application kept the clipboard");
      return false;
    }
    owned_ = item;
    owned_time_ = when;
    std::lock_guard l(served_mu_);
    ++written_;
    return true;
  }

  void dispatch(const XEvent& e) {
    switch (e.type) {
      case SelectionClear:
        // A clear older than our latest ownership was meant for the one before it.
        if (e.xselectionclear.selection == a_.clipboard && e.xselectionclear.window == window_ &&
            !earlier(e.xselectionclear.time, owned_time_)) {
          owned_.reset();
          lost();  // nobody fetches it from us any more
        }
        break;
      case SelectionRequest: answer(e.xselectionrequest); break;
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) continue_transfer(e.xproperty.window, e.xproperty.atom);
        break;
      default: break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Display* d = x_->display();
    // Obsolete clients name no property: the target is the property then.
    const ::Atom property = request.property != None ? request.property : request.target;
    bool ok = false;
    if (owned_ && request.selection == a_.clipboard && request.owner == window_) {
      const PasteboardItem& item = *owned_;
      const ::Atom t = request.target;
      if (t == a_.targets) {
        // Types that the item lacks are left out, so a requestor can choose from this list without
        // being refused.
        std::vector<::Atom> offered = {a_.targets, a_.timestamp};
        if (item.plain) offered.insert(offered.end(), {a_.utf8, a_.text_plain});
        if (item.html) offered.push_back(a_.html);
        if (item.rtf) offered.push_back(a_.rtf);
        // Xlib takes format-32 data as an array of C long, even where long has 64 bits; passing
        // the atoms in a narrower type would garble the list.
        std::vector<long> longs(offered.begin(), offered.end());
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        ok = true;
      } else if (t == a_.timestamp) {
        long when = static_cast<long>(owned_time_);
        XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&when), 1);
        ok = true;
      } else {
        const std::optional<std::string>* data = nullptr;
        if (t == a_.utf8 || t == a_.text_plain)
          data = &item.plain;
        else if (t == a_.html)
          data = &item.html;
        else if (t == a_.rtf)
          data = &item.rtf;
        if (data && *data) ok = send_data(request.requestor, property, t, **data);
        // Only data counts as a fetch, not TARGETS or TIMESTAMP. A large item counts when its
        // transfer starts, not when its last piece is taken.
        if (ok) fetched();
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    // None tells the requestor that the conversion was refused; a reply goes out either way, so it
    // need not wait for a timeout.
    reply.xselection.property = ok ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
    (void)x_->sync_errors();  // a requestor that vanished meanwhile
  }

  void fetched() {
    {
      std::lock_guard l(served_mu_);
      ++fetches_;
    }
    served_cv_.notify_all();
  }
  // The item written last is no longer ours to serve.
  void lost() {
    {
      std::lock_guard l(served_mu_);
      lost_ = written_;
    }
    served_cv_.notify_all();
  }

  // Up to kChunk bytes go in one property. Beyond that the property holds only the size, with type
  // INCR, and continue_transfer() sends the data each time the requestor deletes the property.
  // 600000 bytes go as 262144, 262144 and 75712, then an empty piece.
  bool send_data(::Window requestor, ::Atom property, ::Atom type, const std::string& data) {
    Display* d = x_->display();
    if (data.size() <= kChunk) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return true;
    }
    // Selected before the property is written, or the requestor's first deletion could pass unseen
    // and the transfer would never begin.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(d, requestor, property, a_.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    // The data is copied, so a transfer under way finishes with the old content even when a new
    // item is written.
    transfers_[{requestor, property}] = Transfer{.type = type, .data = data, .last = Clock::now()};
    return true;
  }

  void continue_transfer(::Window requestor, ::Atom property) {
    // Deletions that belong to no transfer end here, such as those take_property() causes on our
    // own window.
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    Display* d = x_->display();
    Transfer& t = it->second;
    const size_t n = std::min(kChunk, t.data.size() - t.sent);
    XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), static_cast<int>(n));
    t.sent += n;
    t.last = Clock::now();
    if (n == 0) {  // the empty piece ends it
      transfers_.erase(it);
      XSelectInput(d, requestor, NoEventMask);
    }
    (void)x_->sync_errors();
  }

  void drop_idle_transfers() {
    const auto now = Clock::now();
    // Each piece renews `last`, so a slow receiver is kept as long as it takes one within
    // kTransferIdle.
    std::erase_if(transfers_, [&](const auto& entry) { return now - entry.second.last > kTransferIdle; });
  }

  // --- reading another owner's clipboard, on the thread, within kReadWait in all

  PasteboardItem read_now() {
    // Our own item needs no trip through the server.
    if (owned_) return *owned_;
    Display* d = x_->display();
    if (XGetSelectionOwner(d, a_.clipboard) == None) return {};
    // One deadline for all the conversions below: time spent on TARGETS is no longer there for the
    // text.
    const auto deadline = Clock::now() + kReadWait;
    PasteboardItem item;
    std::vector<::Atom> offered;
    if (auto targets = convert(a_.targets, deadline); targets && targets->size() % sizeof(long) == 0) {
      const auto* atoms = reinterpret_cast<const long*>(targets->data());
      offered.assign(atoms, atoms + targets->size() / sizeof(long));
    }
    auto has = [&](::Atom a) {
      // An owner that gave no list is still asked for text, each form in turn; the rich types are
      // requested only when listed.
      return offered.empty() || std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    if (has(a_.utf8)) item.plain = convert(a_.utf8, deadline);
    if (!item.plain && has(a_.text_plain)) item.plain = convert(a_.text_plain, deadline);
    if (!item.plain && has(XA_STRING))
      if (auto latin = convert(XA_STRING, deadline)) item.plain = latin1_to_utf8(*latin);
    if (!offered.empty()) {
      if (has(a_.rtf)) item.rtf = convert(a_.rtf, deadline);
      if (has(a_.html)) item.html = convert(a_.html, deadline);
    }
    return item;
  }

  // Waits for one event on our window that `match` accepts, serving the others meanwhile.
  std::optional<XEvent> wait_for(Clock::time_point deadline, const std::function<bool(const XEvent&)>& match) {
    Display* d = x_->display();
    while (true) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (match(e)) return e;
        // Keeps transfers to other applications moving during a read. Jobs are not run here; they
        // wait until the current one ends.
        dispatch(e);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // The selection converted to `target` (format-8 bytes, format-32 as longs); nullopt when the
  // owner refused or did not answer in time.
  std::optional<std::string> convert(::Atom target, Clock::time_point deadline) {
    Display* d = x_->display();
    // Removes what an earlier conversion may have left, so that its data is not taken for this
    // answer.
    XDeleteProperty(d, window_, a_.transfer);
    XConvertSelection(d, a_.clipboard, target, a_.transfer, window_, CurrentTime);
    auto notify = wait_for(deadline, [&](const XEvent& e) {
      // Comparing the target passes over a late reply to an earlier request for another type.
      return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
    });
    if (!notify || notify->xselection.property == None) return std::nullopt;
    auto [type, data] = take_property();
    // An INCR answer holds no data. take_property() has already deleted it, which tells the owner
    // to write the first piece; each later take asks for the next, until an empty one ends the
    // text. If the deadline passes first, the partial text is discarded.
    if (type != a_.incr) return data;
    std::string whole;
    while (true) {
      auto more = wait_for(deadline, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == a_.transfer &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!more) return std::nullopt;
      auto [piece_type, piece] = take_property();
      if (!piece || piece->empty()) return whole;
      whole += *piece;
    }
  }

  std::pair<::Atom, std::optional<std::string>> take_property() {
    ::Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, hence the division by 4. True deletes the property once it
    // is read, which the INCR exchange depends on.
    if (XGetWindowProperty(x_->display(), window_, a_.transfer, 0, 0x7fffffff / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return {None, std::nullopt};
    std::string out;
    if (data) {
      // Xlib returns format-32 items as longs: where long has 8 bytes, three atoms make 24 bytes,
      // which read_now() divides back into three.
      const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      out.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return {type, out};
  }

  std::unique_ptr<x11::Connection> x_;
  util::UniqueFd wake_;
  ::Window window_ = 0;
  Atoms a_{};
  // Only the thread touches these.
  std::optional<PasteboardItem> owned_;
  Time owned_time_ = CurrentTime;
  std::map<std::pair<::Window, ::Atom>, Transfer> transfers_;

  // The items written (their count), the data answers given, and the last item that went from us
  // (another owner took the clipboard, or the thread ended).
  mutable std::mutex served_mu_;
  std::condition_variable served_cv_;
  uint64_t written_ = 0;
  uint64_t fetches_ = 0;
  uint64_t lost_ = 0;

  // Guards jobs_ and stopping_. It is mutable, like jobs_, because read() is const and still has
  // to post.
  mutable std::mutex mu_;
  mutable std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Both resources that can fail are made before the object, so the constructor always has a
// connection and a descriptor to start its thread with.
Result<std::shared_ptr<X11Pasteboard>> make_x11_pasteboard(const std::string& display_name) {
  auto x = x11::Connection::open(display_name);
  if (!x) return std::unexpected(x.error());
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("cannot make the clipboard thread's wake-up descriptor");
  return std::shared_ptr<X11Pasteboard>(std::make_shared<ClipboardOwner>(std::move(*x), std::move(wake)));
}

}  // namespace corvale::native
