/*
 * Reads and drives other applications' user interfaces over AT-SPI, in the terms of the macOS
 * accessibility attributes. AtspiAccessibility takes calls on the caller's thread and queues the
 * element work for one Backend, whose own thread holds the libatspi objects and runs the jobs in
 * order. There an id is looked up in the handle table before a free function reads or writes the
 * remote object. Elements go back as counted ids, which the caller gives up with release. The
 * trust check takes another path, straight over GDBus on the caller's thread.
 */
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <atspi/atspi.h>
#include <gio/gio.h>

#include "native/atspi.h"
#include "native/utf16.h"
#include "util/log.h"

namespace corvale::native {
namespace {

using namespace std::chrono_literals;

auto logger() { return log::get("corvale_app_lib::accessibility"); }

// Reserved id: next_id_ starts one above it, so no handle in the table can collide with it, and 0
// is left to mean no element.
constexpr uint64_t kSystemWide = 1;
// libatspi's own default; the macOS default of 6 s would stall dictation on a hung application.
constexpr int kDefaultTimeoutMs = 2000;
// Young applications get more time (their first replies fill caches); libatspi's own figure.
constexpr int kStartupLeniencyMs = 15000;
// Added to the libatspi timeout when a caller waits, so that a remote call which runs into that
// timeout can still bring back its own error. With the default this makes 2000 + 2000 = 4000 ms.
constexpr auto kWaitMargin = 2s;
// Lowest table size at which adopt sweeps; sweep_at_ starts here and does not fall below it.
constexpr size_t kSweepAt = 4096;
// Cap on the nodes one walk in focused_below visits, since a visit can mean round trips to the
// application.
constexpr int kMaxSearched = 3000;
// Compared with an object's path to tell an application's root from its other elements without a
// remote call.
constexpr const char* kApplicationRootPath = "/org/a11y/atspi/accessible/root";

// ---- small RAII over GLib objects

struct GErrorSlot {
  GError* error = nullptr;
  ~GErrorSlot() {
    if (error) g_error_free(error);
  }
  // GLib expects an empty slot, so check for an error after one call before passing the same slot
  // to the next.
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  // Takes over a reference the caller already owns and adds none. A borrowed pointer needs
  // g_object_ref first, or the destructor drops a reference that belongs to someone else.
  explicit GRef(T* owned) : p(owned) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    // Without this test a self-assignment would give up the reference and go on holding the
    // pointer.
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  // Hands the reference to the caller, who must unref it or pass it to something that takes it
  // over, such as adopt.
  T* release() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

struct GFreeString {
  gchar* s = nullptr;
  ~GFreeString() { g_free(s); }
  // A null string reads as empty; callers that must tell the two apart look at s first.
  std::string str() const { return s ? std::string(s) : std::string(); }
};

// Sorts a GLib error into the codes callers act on. After the domain check it goes by fragments of
// the message, timeouts first: a text with both "NoReply" and "UnknownObject" gives
// CannotComplete. A null error, or a text that matches nothing, ends as Failure.
AxError from_error(const GError* error) {
  // libatspi's own word once it has seen the application leave the bus ("The application no
  // longer exists", translated): its error domain "atspi_error", code 0 (APPLICATION_GONE, not in
  // the public headers).
  if (error && error->domain == g_quark_from_static_string("atspi_error") && error->code == 0)
    return AxError::InvalidElement;
  const std::string_view m = error && error->message ? error->message : "";
  for (std::string_view t : {"NoReply", "Did not receive a reply", "Timeout", "timed out"})
    if (m.find(t) != std::string_view::npos) return AxError::CannotComplete;
  for (std::string_view t : {"UnknownObject", "Unknown object", "ServiceUnknown", "was not provided", "does not exist",
                             "Disconnected", "NameHasNoOwner"})
    if (m.find(t) != std::string_view::npos) return AxError::InvalidElement;
  return AxError::Failure;
}

// ---- text offsets: AT-SPI counts characters, the interface UTF-16 units

int64_t utf16_units_of_prefix(std::string_view utf8, int64_t characters) {
  if (characters <= 0) return 0;
  const std::u16string wide = utf8_to_utf16(utf8);
  int64_t chars = 0;
  size_t i = 0;
  while (i < wide.size() && chars < characters) {
    const bool pair =
        wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    i += pair ? 2 : 1;
    ++chars;
  }
  return static_cast<int64_t>(i);
}

// A UTF-16 offset as a character offset; an offset inside a surrogate pair counts that character.
int64_t characters_of_units(std::string_view utf8, int64_t units) {
  if (units <= 0) return 0;
  const std::u16string wide = utf8_to_utf16(utf8);
  int64_t chars = 0;
  size_t i = 0;
  // The test is on the offset before the step, so a pair that starts below the limit is counted
  // whole: with a, an emoji and b, both 2 and 3 units give 2 characters.
  while (i < wide.size() && static_cast<int64_t>(i) < units) {
    const bool pair =
        wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    i += pair ? 2 : 1;
    ++chars;
  }
  return chars;
}

// A null set counts as having no states, so callers need not check a failed fetch. An object that
// gave no states therefore does not read as defunct.
bool has_state(AtspiStateSet* states, AtspiStateType state) {
  return states && atspi_state_set_contains(states, state);
}

const char* window_like(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_ALERT: return "AXWindow";
    default: return nullptr;
  }
}

// The AX role of an element from its AT-SPI role and states.
std::string ax_role(AtspiRole role, AtspiStateSet* states) {
  if (const char* w = window_like(role)) return w;
  switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: {
      // The states decide before the role does: an ENTRY that reports multi-line becomes a text
      // area. The role settles just the case of an editable field that reports neither line state.
      if (has_state(states, ATSPI_STATE_MULTI_LINE)) return "AXTextArea";
      if (has_state(states, ATSPI_STATE_SINGLE_LINE)) return "AXTextField";
      // Some toolkits give plain page text this role: only an editable one is a field.
      if (!has_state(states, ATSPI_STATE_EDITABLE)) return "AXStaticText";
      return role == ATSPI_ROLE_ENTRY ? "AXTextField" : "AXTextArea";
    }
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_LIST: return "AXList";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_IMAGE: return "AXImage";
    // Roles without a case above become a group, so the function has an answer for every role,
    // including ones a newer libatspi adds.
    default: return "AXGroup";
  }
}

// ---- the backend

class Backend {
 public:
  // The thread starts in the constructor body, when the members it uses have been built. The bus
  // is set up in run, on that thread, so construction does not wait for it.
  Backend() : context_(g_main_context_new()) {
    thread_ = std::thread([this] { run(); });
  }

  // The caller's limit for a call on an element.
  std::chrono::milliseconds limit_for(uint64_t id) {
    std::lock_guard l(mu_);
    auto it = timeouts_.find(id);
    return std::chrono::milliseconds(it != timeouts_.end() ? it->second : global_timeout_ms_) + kWaitMargin;
  }

  // Runs body on the AT-SPI thread and waits for its answer; `stopped` when the thread has ended,
  // `late` when the answer did not come in time. `drop` gives back what a late answer holds.
  template <class T>
  T call(std::chrono::milliseconds limit, T stopped, T late, std::function<T(Backend&)> body,
         std::function<void(Backend&, T&)> drop = {}) {
    // Shared by the waiting caller and the queued job. Either may finish first, so the shared_ptr
    // keeps it alive until both are done with it.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
      bool abandoned = false;
    };
    // Must not be reached from a job: the thread would wait for work queued behind itself and get
    // `late` once the limit ran out.
    auto slot = std::make_shared<Slot>();
    const bool posted = post([slot, body = std::move(body), drop = std::move(drop)](Backend& b) {
      // Runs before the slot's lock is taken. Under the lock, a slow remote call would keep the
      // caller from waking at its limit, because wait_for needs the same mutex to return.
      T v = body(b);
      std::lock_guard l(slot->mu);
      // The caller has given up, so nobody will take the value. What it holds, such as a newly
      // counted handle, goes back through drop, or it would stay in the table.
      if (slot->abandoned) {
        if (drop) drop(b, v);
        return;
      }
      slot->value = std::move(v);
      slot->cv.notify_all();
    });
    if (!posted) return stopped;
    std::unique_lock l(slot->mu);
    if (!slot->cv.wait_for(l, limit, [&] { return slot->value.has_value(); })) {
      // Set under the slot's lock, which wait_for holds again when it returns. The job therefore
      // finds either a waiting caller or an abandoned slot, and the answer is not both delivered
      // and dropped.
      slot->abandoned = true;
      logger()->debug("AT-SPI call abandoned after {} ms", limit.count());
      return late;
    }
    return std::move(*slot->value);
  }

  // Fire and forget, in order with the calls.
  bool post(std::function<void(Backend&)> job) {
    std::lock_guard l(mu_);
    // After stop has begun the job is refused and destroyed unrun; call turns that into its
    // `stopped` answer.
    if (stopped_) return false;
    enqueue_locked(std::move(job));
    return true;
  }

  // Lets the queued work finish, then ends the thread and joins it. It must come from another
  // thread, since a thread cannot join itself. A second call finds stopped_ set and returns at
  // once, without waiting for the first one's join.
  void stop() {
    {
      // One step with the refusal of later posts: a call queued behind the quit would never run
      // and its caller would wait out its whole limit.
      std::lock_guard l(mu_);
      if (stopped_) return;
      // Queued behind every call already waiting, so those still get their answers.
      enqueue_locked([](Backend& b) { b.quit_ = true; });
      stopped_ = true;
    }
    g_main_context_wakeup(context_);
    // The lock has been given up by now, because the jobs still to run take mu_ themselves and the
    // join would otherwise not end.
    if (thread_.joinable()) thread_.join();
  }

  bool stopped() const {
    std::lock_guard l(mu_);
    return stopped_;
  }

  // Waits for the connection to the accessibility bus (made in the background at start).
  bool ready(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    init_cv_.wait_for(l, limit, [&] { return init_done_; });
    // False when setup is still under way at the limit, when it failed, and after stop.
    return init_done_ && ready_ && !stopped_;
  }

  void set_global_timeout(int ms) {
    std::lock_guard l(mu_);
    global_timeout_ms_ = ms;
  }
  void set_element_timeout(uint64_t id, int ms) {
    std::lock_guard l(mu_);
    // Zero or less removes the element's own timeout, so apply_timeout falls back to the
    // application's or the global one.
    if (ms > 0)
      timeouts_[id] = ms;
    else
      timeouts_.erase(id);
  }

  // ---- on the AT-SPI thread only

  bool connected() const { return ready_; }

  AtspiAccessible* lookup(uint64_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.object;
  }

  // A handle for an accessible the caller holds a reference to (taken over), with one count.
  uint64_t adopt(AtspiAccessible* object) {
    if (!object) return 0;
    // The object is already in the table: its count goes up and the caller's extra reference is
    // dropped, since an entry holds one reference however high its count. Adopting the same object
    // twice gives one id with refs at 2.
    if (auto it = by_object_.find(object); it != by_object_.end()) {
      ++entries_[it->second].refs;
      g_object_unref(object);
      return it->second;
    }
    const uint64_t id = next_id_++;
    entries_[id] = Entry{object, 1};
    by_object_[object] = id;
    if (entries_.size() >= sweep_at_) sweep();
    return id;
  }
  uint64_t adopt_borrowed(AtspiAccessible* object) {
    return object ? adopt(ATSPI_ACCESSIBLE(g_object_ref(object))) : 0;
  }

  void retain(uint64_t id) {
    if (auto it = entries_.find(id); it != entries_.end()) ++it->second.refs;
  }
  // Lowers the count and, at zero, drops the object, both table entries and the element's timeout.
  // An id that is not in the table, such as 0 or one already swept, is ignored. mu_ is taken just
  // for timeouts_, which callers change from other threads; the tables belong to this thread.
  void release(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || --it->second.refs > 0) return;
    // Must go before the object's reference does: a later object could be given the same address,
    // and adopt would then find it under the old id.
    by_object_.erase(it->second.object);
    g_object_unref(it->second.object);
    entries_.erase(it);
    std::lock_guard l(mu_);
    timeouts_.erase(id);
  }

  // The timeout libatspi applies to the next calls on this element.
  void apply_timeout(uint64_t id, AtspiAccessible* object) {
    int ms;
    {
      std::lock_guard l(mu_);
      ms = global_timeout_ms_;
      // The element's own timeout wins over its application's, and that one over the global. With
      // 2000 global, 500 for the application and none for the element, the next calls get 500.
      if (auto it = timeouts_.find(id); it != timeouts_.end()) {
        ms = it->second;
      } else if (object) {
        auto* app = ATSPI_OBJECT(object)->app;
        if (app && app->bus_name)
          if (auto a = app_timeouts_.find(app->bus_name); a != app_timeouts_.end()) ms = a->second;
      }
    }
    // libatspi keeps one timeout for all its calls, so it is set again just when the value differs
    // from the last one applied. A job must come through here before its remote calls, or it runs
    // with the timeout of an earlier job.
    if (ms != applied_timeout_ms_) {
      atspi_set_timeout(ms, kStartupLeniencyMs);
      applied_timeout_ms_ = ms;
    }
  }
  // Keyed by bus name, which an application's elements share, so apply_timeout finds the entry
  // through an element's app pointer without a remote call.
  void set_app_timeout(AtspiAccessible* app_root, int ms) {
    auto* app = ATSPI_OBJECT(app_root)->app;
    if (!app || !app->bus_name) return;
    std::lock_guard l(mu_);
    if (ms > 0)
      app_timeouts_[app->bus_name] = ms;
    else
      app_timeouts_.erase(app->bus_name);
  }

  // Borrowed. Not null in a job that found connected() true, since run reports success just when
  // it got a desktop.
  AtspiAccessible* desktop() { return desktop_.get(); }

 private:
  // Holds one reference to the object whatever refs says; refs counts what the callers hold.
  struct Entry {
    AtspiAccessible* object = nullptr;
    int refs = 0;
  };

  // Under mu_: queues the job, and the drain unless one is already due.
  void enqueue_locked(std::function<void(Backend&)> job) {
    queue_.push_back(std::move(job));
    // One drain empties the whole queue, so ten posts made before it runs attach a single source.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &Backend::drain, this, nullptr);
    g_source_attach(source, context_);
    // The context took its own reference in the attach, so this gives up the creator's.
    g_source_unref(source);
  }

  // Takes one job at a time and runs it without mu_. Jobs lock it themselves, in release and
  // apply_timeout for instance, and a std::mutex locked twice by one thread would hang. Other
  // threads can also post while a job runs.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Backend*>(data);
    for (;;) {
      std::function<void(Backend&)> job;
      {
        std::lock_guard l(self->mu_);
        if (self->queue_.empty()) {
          // Cleared under the same lock that found the queue empty, so the next post sees false
          // and attaches a new source. Cleared later, a job could slip in between and sit in the
          // queue with no drain due.
          self->drain_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      job(*self);
      // The quit job is the last in the queue, as stop refuses posts after it, so leaving here
      // strands no work.
      if (self->quit_) {
        std::lock_guard l(self->mu_);
        self->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
    }
  }

  // Body of the AT-SPI thread: sets up libatspi, publishes the result, serves the context until
  // quit_, then clears the tables. Jobs posted during setup stay queued until the first iteration,
  // so they see the final ready_.
  void run() {
    pthread_setname_np(pthread_self(), "atspi");
    g_main_context_push_thread_default(context_);
    bool ok = false;
    // libatspi dispatches its bus on the main context it is given: this thread's, never GTK's.
    // atspi_init hands the bus to the default (GTK's) context, so the bus is moved here after it:
    // dispatched there, libatspi's filter raced this thread over its state.
    if (atspi_get_a11y_bus()) {
      const int r = atspi_init();
      atspi_set_main_context(context_);
      // 1 means libatspi had already been initialised, which serves as well as 0.
      if (r == 0 || r == 1) {
        desktop_ = GRef<AtspiAccessible>(atspi_get_desktop(0));
        ok = static_cast<bool>(desktop_);
      }
    }
    if (!ok) logger()->warn("The accessibility bus cannot be reached: other applications' fields are out of reach");
    atspi_set_timeout(kDefaultTimeoutMs, kStartupLeniencyMs);
    applied_timeout_ms_ = kDefaultTimeoutMs;
    {
      std::lock_guard l(mu_);
      ready_ = ok;
      init_done_ = true;
    }
    init_cv_.notify_all();
    while (!quit_) g_main_context_iteration(context_, TRUE);
    // Gives up the remaining objects on the thread that used them, whatever their counts. Ids that
    // callers still hold have no further use, since stop has already closed the queue.
    for (auto& [id, e] : entries_) g_object_unref(e.object);
    entries_.clear();
    by_object_.clear();
    desktop_ = GRef<AtspiAccessible>();
    g_main_context_pop_thread_default(context_);
  }

  // Drops the handles whose remote objects are gone; runs when the table doubles.
  void sweep() {
    size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The count plays no part here: a defunct object's id leaves the table even while callers
      // hold it. A later lookup gives null, which turns into InvalidElement, and a later release
      // of that id does nothing.
      AtspiStateSet* states = atspi_accessible_get_state_set(it->second.object);
      const bool gone = has_state(states, ATSPI_STATE_DEFUNCT);
      if (states) g_object_unref(states);
      if (gone) {
        by_object_.erase(it->second.object);
        g_object_unref(it->second.object);
        // Goes on from the iterator erase returns, since the erased one can no longer be advanced.
        it = entries_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    // Puts the next sweep at twice what is left, so its cost is spread over many adopts: 5000 kept
    // gives 10000, while 1000 kept gives the floor of 4096.
    sweep_at_ = std::max(kSweepAt, entries_.size() * 2);
    logger()->debug("AT-SPI handles swept: {} gone, {} kept", dropped, entries_.size());
  }

  GMainContext* context_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable init_cv_;
  std::deque<std::function<void(Backend&)>> queue_;    // guarded by mu_
  bool drain_scheduled_ = false;                       // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
  bool init_done_ = false, ready_ = false;             // guarded by mu_ (ready_ read on the thread too)
  int global_timeout_ms_ = kDefaultTimeoutMs;          // guarded by mu_
  std::unordered_map<uint64_t, int> timeouts_;         // guarded by mu_
  std::unordered_map<std::string, int> app_timeouts_;  // guarded by mu_
  // The thread's own:
  bool quit_ = false;
  // The last value given to atspi_set_timeout. run fills it in, so the first job compares against
  // what is really in force.
  int applied_timeout_ms_ = 0;
  GRef<AtspiAccessible> desktop_;
  // Id to object; by_object_ is the way back. Adopt, release and sweep must change the two
  // together, or an object could be found under an id that no longer exists.
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<AtspiAccessible*, uint64_t> by_object_;
  uint64_t next_id_ = kSystemWide + 1;
  size_t sweep_at_ = kSweepAt;
};

Backend& backend() {
  static Backend* b = new Backend();  // never destroyed: libatspi's state lives as long
  return *b;
}

// ---- element reads, on the AT-SPI thread

struct Element {
  // Borrowed from the handle table, so it must not be kept beyond the current job.
  AtspiAccessible* object = nullptr;
  AtspiRole role = ATSPI_ROLE_INVALID;
  GRef<AtspiStateSet> states;
};

// Common start of the element reads and writes: checks the connection and the id, sets the
// timeout, then fetches role and states. The timeout has to come before the first remote call, or
// an earlier element's would still be in force. A defunct object answers InvalidElement even while
// its handle is still in the table.
AxResult<Element> open_element(Backend& b, uint64_t id) {
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  AtspiAccessible* object = b.lookup(id);
  if (!object) return std::unexpected(AxError::InvalidElement);
  b.apply_timeout(id, object);
  Element e;
  e.object = object;
  GErrorSlot error;
  e.role = atspi_accessible_get_role(object, error.out());
  if (error) return std::unexpected(from_error(error.error));
  e.states = GRef<AtspiStateSet>(atspi_accessible_get_state_set(object));
  if (has_state(e.states.get(), ATSPI_STATE_DEFUNCT)) return std::unexpected(AxError::InvalidElement);
  return e;
}

bool is_password(const Element& e) { return e.role == ATSPI_ROLE_PASSWORD_TEXT; }

// Takes two remote calls, the count and then characters 0 to count, with the shared error slot
// checked in between. A null text without an error comes back as an empty string.
AxResult<std::string> whole_text(AtspiText* text) {
  GErrorSlot error;
  const gint count = atspi_text_get_character_count(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  GFreeString s{atspi_text_get_text(text, 0, count, error.out())};
  if (error) return std::unexpected(from_error(error.error));
  return s.str();
}

// The selection (or the caret as an empty one) in characters.
AxResult<std::pair<int64_t, int64_t>> selection_characters(AtspiText* text) {
  GErrorSlot error;
  const gint n = atspi_text_get_n_selections(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (n > 0) {
    // Just the first selection is reported, with its ends sorted, so one that runs backwards from
    // 9 to 4 gives 4 and 9.
    AtspiRange* range = atspi_text_get_selection(text, 0, error.out());
    if (error || !range) {
      // g_free takes null, so this serves both the failed call and the missing range.
      g_free(range);
      return std::unexpected(error ? from_error(error.error) : AxError::NoValue);
    }
    const auto out = std::pair<int64_t, int64_t>{std::min(range->start_offset, range->end_offset),
                                                 std::max(range->start_offset, range->end_offset)};
    g_free(range);
    return out;
  }
  const gint caret = atspi_text_get_caret_offset(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (caret < 0) return std::unexpected(AxError::NoValue);
  return std::pair<int64_t, int64_t>{caret, caret};
}

// Gives nullopt both for a failed fetch and for an absent key. The value is copied out because the
// table owns its strings and may free them at the unref.
std::optional<std::string> object_attribute(AtspiAccessible* object, const char* key) {
  GErrorSlot error;
  GHashTable* table = atspi_accessible_get_attributes(object, error.out());
  if (!table) return std::nullopt;
  std::optional<std::string> out;
  if (const auto* v = static_cast<const char*>(g_hash_table_lookup(table, key))) out = std::string(v);
  g_hash_table_unref(table);
  return out;
}

AtspiAccessible* labelled_by(AtspiAccessible* object) {
  GErrorSlot error;
  GArray* relations = atspi_accessible_get_relation_set(object, error.out());
  if (!relations) return nullptr;
  AtspiAccessible* target = nullptr;
  // The loop goes on after a hit because the relations in the array must all be given back;
  // g_array_free frees the array but not the objects in it. The target found carries its own
  // reference, which passes to the caller.
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
    if (!target && atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY &&
        atspi_relation_get_n_targets(r) > 0)
      target = atspi_relation_get_target(r, 0);
    g_object_unref(r);
  }
  g_array_free(relations, TRUE);
  return target;
}

// Children that fail to load are left out, so a position in the result need not match the child's
// index. An empty result can mean no children or a failed count.
std::vector<GRef<AtspiAccessible>> children_of(AtspiAccessible* object, int limit = 10000) {
  std::vector<GRef<AtspiAccessible>> out;
  GErrorSlot error;
  const gint n = atspi_accessible_get_child_count(object, error.out());
  if (error || n <= 0) return out;
  for (gint i = 0; i < n && i < limit; ++i) {
    GErrorSlot e;
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, e.out())) out.emplace_back(child);
  }
  return out;
}

AtspiRole role_of(AtspiAccessible* object) {
  GErrorSlot error;
  return atspi_accessible_get_role(object, error.out());
}

bool object_has_state(AtspiAccessible* object, AtspiStateType state) {
  GRef<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return has_state(states.get(), state);
}

// A focused element at or below root, or null: the toolkit's collection search when it has one,
// else a walk through what is showing.
AtspiAccessible* focused_below(AtspiAccessible* root) {
  if (GRef<AtspiCollection> collection{atspi_accessible_get_collection_iface(root)}) {
    GRef<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
    atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
    GRef<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GErrorSlot error;
    // The count of 1 asks for a single match. Should more come back, the first is kept and the
    // others' references are given up below.
    GArray* found = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, error.out());
    if (found) {
      AtspiAccessible* hit = found->len > 0 ? g_array_index(found, AtspiAccessible*, 0) : nullptr;
      for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
      g_array_free(found, TRUE);
      if (hit) return hit;
      // An empty answer without an error settles the matter and saves the walk. A missing array,
      // or an error, falls through to it.
      if (!error) return nullptr;
    }
  }
  std::deque<GRef<AtspiAccessible>> queue;
  queue.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(root)));
  int searched = 0;
  // Breadth first, so elements near the window are looked at before deep ones. When the cap is
  // reached the answer is null, the same as for nothing found.
  while (!queue.empty() && searched++ < kMaxSearched) {
    GRef<AtspiAccessible> node = std::move(queue.front());
    queue.pop_front();
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
    if (has_state(states.get(), ATSPI_STATE_FOCUSED)) return node.release();
    // What is not showing is skipped with everything below it. The root is exempt, so a window
    // that does not report the state is still searched.
    if (!has_state(states.get(), ATSPI_STATE_SHOWING) && node.get() != root) continue;
    // The limit of 500 children per node keeps one very long list from using up the whole search.
    for (auto& child : children_of(node.get(), 500)) queue.push_back(std::move(child));
  }
  return nullptr;
}

// The application's windows, the active one first.
std::vector<GRef<AtspiAccessible>> windows_of(AtspiAccessible* app) {
  // Two lists instead of a sort: the state is read once per child, and within each group the
  // application's own order stays.
  std::vector<GRef<AtspiAccessible>> active, rest;
  for (auto& child : children_of(app)) {
    if (object_has_state(child.get(), ATSPI_STATE_ACTIVE))
      active.push_back(std::move(child));
    else
      rest.push_back(std::move(child));
  }
  for (auto& r : rest) active.push_back(std::move(r));
  return active;
}

AtspiAccessible* focused_in_app(AtspiAccessible* app) {
  for (auto& window : windows_of(app)) {
    // windows_of puts the active windows first, so the first one that is not active ends the
    // search.
    if (!object_has_state(window.get(), ATSPI_STATE_ACTIVE)) break;
    if (AtspiAccessible* hit = focused_below(window.get())) return hit;
  }
  return nullptr;
}

// Returns an owned reference to the first child of the desktop with this pid, or null.
AtspiAccessible* application_of_pid(Backend& b, int32_t pid) {
  AtspiAccessible* desktop = b.desktop();
  if (!desktop || pid <= 0) return nullptr;
  for (auto& app : children_of(desktop)) {
    GErrorSlot error;
    // The comparison comes before the error test, and && goes left to right, so the slot is read
    // after the call has filled it. A failed query then does not count as a match, whatever number
    // it returned.
    if (static_cast<int32_t>(atspi_accessible_get_process_id(app.get(), error.out())) == pid && !error)
      return app.release();
  }
  return nullptr;
}

// The window an element lies in: the ancestor just below the application.
AtspiAccessible* window_of(AtspiAccessible* object) {
  GRef<AtspiAccessible> node(ATSPI_ACCESSIBLE(g_object_ref(object)));
  // The bound ends the climb when the parent chain loops or runs on without reaching an
  // application. The answer is then null, which element_result turns into NoValue.
  for (int depth = 0; depth < 256; ++depth) {
    GErrorSlot error;
    GRef<AtspiAccessible> parent(atspi_accessible_get_parent(node.get(), error.out()));
    if (!parent) return nullptr;
    if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return node.release();
    node = std::move(parent);
  }
  return nullptr;
}

// Takes over the reference and gives back an id with one count for the caller. Null becomes
// NoValue, so the finders above can report nothing found by returning null.
AxResult<AxValue> element_result(Backend& b, AtspiAccessible* owned) {
  if (!owned) return std::unexpected(AxError::NoValue);
  return AxValue{AxElement{b.adopt(owned)}};
}

AxResult<AxValue> read_system_wide(Backend& b, std::string_view name) {
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  if (name == "AXRole") return AxValue{std::string("AXSystemWide")};
  if (name != "AXFocusedUIElement" && name != "AXFocusedApplication")
    return std::unexpected(AxError::AttributeUnsupported);
  // The system-wide id has no object behind it, so null is passed and the global timeout applies.
  b.apply_timeout(kSystemWide, nullptr);
  // Both attributes come from this one search: applications in the desktop's order, up to the
  // first that has a focused element in an active window.
  for (auto& app : children_of(b.desktop())) {
    AtspiAccessible* hit = focused_in_app(app.get());
    if (!hit) continue;
    if (name == "AXFocusedApplication") {
      // The focused element merely showed which application to name; it is not handed out, so its
      // reference ends here.
      g_object_unref(hit);
      return element_result(b, app.release());
    }
    return element_result(b, hit);
  }
  return std::unexpected(AxError::NoValue);
}

AxResult<AxValue> read_attribute(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return read_system_wide(b, name);
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const Element& e = *opened;
  AtspiStateSet* states = e.states.get();
  GErrorSlot error;
  // The argument is evaluated before this body runs, so error already tells how the read went. The
  // string is taken over before the test so that it is freed on the error path too.
  auto text_string = [&](gchar* owned) -> AxResult<AxValue> {
    GFreeString s{owned};
    if (error) return std::unexpected(from_error(error.error));
    return AxValue{s.str()};
  };

  if (name == "AXRole") return AxValue{ax_role(e.role, states)};
  if (name == "AXTitle") return text_string(atspi_accessible_get_name(e.object, error.out()));
  if (name == "AXDescription") return text_string(atspi_accessible_get_description(e.object, error.out()));
  if (name == "AXHelp") return std::unexpected(AxError::AttributeUnsupported);

  // An application has its own short list of attributes. Names this block does not handle end as
  // AttributeUnsupported, so the element attributes further down are not reached for it.
  if (e.role == ATSPI_ROLE_APPLICATION) {
    if (name == "AXFocusedUIElement") return element_result(b, focused_in_app(e.object));
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      auto windows = windows_of(e.object);
      for (auto& w : windows) {
        const bool active = object_has_state(w.get(), ATSPI_STATE_ACTIVE);
        // AXFocusedWindow needs an active window, while AXMainWindow settles for one that is
        // showing. windows_of lists active ones first, so an active window is preferred for both.
        if (active || (name == "AXMainWindow" && object_has_state(w.get(), ATSPI_STATE_SHOWING)))
          return element_result(b, w.release());
      }
      return std::unexpected(AxError::NoValue);
    }
    if (name == "AXFrontmost") {
      for (auto& w : children_of(e.object))
        if (object_has_state(w.get(), ATSPI_STATE_ACTIVE)) return AxValue{true};
      return AxValue{false};
    }
    return std::unexpected(AxError::AttributeUnsupported);
  }

  if (name == "AXSubrole") {
    if (is_password(e)) return AxValue{std::string("AXSecureTextField")};
    return std::unexpected(AxError::NoValue);
  }
  if (name == "AXEnabled")
    return AxValue{has_state(states, ATSPI_STATE_ENABLED) || has_state(states, ATSPI_STATE_SENSITIVE)};
  if (name == "AXFocused") return AxValue{has_state(states, ATSPI_STATE_FOCUSED)};
  if (name == "AXReadOnly") return AxValue{has_state(states, ATSPI_STATE_READ_ONLY)};
  if (name == "AXMain") return AxValue{has_state(states, ATSPI_STATE_ACTIVE)};
  if (name == "AXWindow") return element_result(b, window_of(e.object));
  if (name == "AXTitleUIElement") return element_result(b, labelled_by(e.object));
  if (name == "AXPlaceholderValue" || name == "AXDOMIdentifier") {
    auto v = object_attribute(e.object, name == "AXDOMIdentifier" ? "id" : "placeholder-text");
    if (!v) return std::unexpected(AxError::NoValue);
    return AxValue{std::move(*v)};
  }
  if (name == "AXIdentifier") {
    GFreeString s{atspi_accessible_get_accessible_id(e.object, error.out())};
    // An empty identifier is treated like a failed read, so the caller gets either a non-empty
    // string or NoValue.
    if (error || !s.s || !*s.s) return std::unexpected(AxError::NoValue);
    return AxValue{s.str()};
  }

  if (name == "AXValue" || name == "AXSelectedTextRange" || name == "AXSelectedText") {
    // A password's text is never asked for, not even to count or convert offsets.
    if (is_password(e)) return std::unexpected(AxError::NoValue);
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    // Without a text interface the value counts as absent, while the selection attributes count as
    // not supported.
    if (!text) return std::unexpected(name == "AXValue" ? AxError::NoValue : AxError::AttributeUnsupported);
    auto whole = whole_text(text.get());
    if (!whole) return std::unexpected(whole.error());
    if (name == "AXValue") return AxValue{std::move(*whole)};
    auto sel = selection_characters(text.get());
    if (!sel) return std::unexpected(sel.error());
    // Both ends are converted before they are subtracted, since a surrogate pair inside the
    // selection is one character but two units. With a, an emoji and b, characters 1 to 3 become
    // units 1 to 4, so location 1 and length 3.
    const int64_t start = utf16_units_of_prefix(*whole, sel->first);
    const int64_t end = utf16_units_of_prefix(*whole, sel->second);
    if (name == "AXSelectedTextRange") return AxValue{AxRange{start, end - start}};
    // The prefix count ends with the text and the pair is sorted, so start is within the string
    // and end is not below it. Otherwise substr could throw, or the cast of a negative length
    // would wrap.
    const std::u16string wide = utf8_to_utf16(*whole);
    return AxValue{
        utf16_to_utf8(std::u16string_view(wide).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)))};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

// Answers by interface and state without trying a write. The system-wide element and names not
// known here give false, not an error.
AxResult<bool> settable(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return false;
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const Element& e = *opened;
  if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") return e.role == ATSPI_ROLE_APPLICATION;
  if (name == "AXValue") {
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(e.object));
    return editable && has_state(e.states.get(), ATSPI_STATE_EDITABLE);
  }
  if (name == "AXFocused") return has_state(e.states.get(), ATSPI_STATE_FOCUSABLE);
  if (name == "AXSelectedTextRange") {
    if (is_password(e)) return false;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    return static_cast<bool>(text);
  }
  return false;
}

AxError write_attribute(Backend& b, uint64_t id, std::string_view name, const AxValue& value) {
  if (id == kSystemWide) return AxError::IllegalArgument;
  auto opened = open_element(b, id);
  // The element is opened before the name or value is looked at, so a dead one reports its own
  // error even when the value has the wrong type.
  if (!opened) return opened.error();
  const Element& e = *opened;
  GErrorSlot error;
  // Toolkits here expose their trees without being asked.
  if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") return AxError::Success;
  if (name == "AXValue") {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) return AxError::IllegalArgument;
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(e.object));
    if (!editable || !has_state(e.states.get(), ATSPI_STATE_EDITABLE)) return AxError::AttributeUnsupported;
    // Replaces the whole contents; the old text is not read first.
    const gboolean ok = atspi_editable_text_set_text_contents(editable.get(), s->c_str(), error.out());
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::Failure;
  }
  if (name == "AXFocused") {
    const auto* on = std::get_if<bool>(&value);
    // Focus can be taken this way but not given up, so false is refused like a value of another
    // type.
    if (!on || !*on) return AxError::IllegalArgument;
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(e.object));
    if (!component) return AxError::AttributeUnsupported;
    const gboolean ok = atspi_component_grab_focus(component.get(), error.out());
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::CannotComplete;
  }
  if (name == "AXSelectedTextRange") {
    const auto* range = std::get_if<AxRange>(&value);
    if (!range || range->location < 0 || range->length < 0) return AxError::IllegalArgument;
    if (is_password(e)) return AxError::AttributeUnsupported;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    if (!text) return AxError::AttributeUnsupported;
    auto whole = whole_text(text.get());
    if (!whole) return whole.error();
    // Both ends are converted, not the length: units 1 to 3 of a, an emoji and b become characters
    // 1 to 2. Offsets beyond the text stop at its end, so a range wholly past it turns into a
    // caret at the end.
    const auto start = static_cast<gint>(characters_of_units(*whole, range->location));
    const auto end = static_cast<gint>(characters_of_units(*whole, range->location + range->length));
    const gint n = atspi_text_get_n_selections(text.get(), error.out());
    if (error) return from_error(error.error);
    gboolean ok;
    if (end == start) {
      // Goes from the last index down, because removing a selection can renumber those after it.
      for (gint i = n - 1; i >= 0; --i) {
        GErrorSlot ignored;
        (void)atspi_text_remove_selection(text.get(), i, ignored.out());  // the caret set below decides
      }
      ok = atspi_text_set_caret_offset(text.get(), start, error.out());
    } else if (n > 0) {
      // Changes selection 0, the one selection_characters reports, so a later read gives back what
      // was set here. With no selection to change, one is added.
      ok = atspi_text_set_selection(text.get(), 0, start, end, error.out());
    } else {
      ok = atspi_text_add_selection(text.get(), start, end, error.out());
    }
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::Failure;
  }
  return AxError::AttributeUnsupported;
}

AxError press(Backend& b, uint64_t id) {
  if (id == kSystemWide) return AxError::IllegalArgument;
  auto opened = open_element(b, id);
  if (!opened) return opened.error();
  GRef<AtspiAction> action(atspi_accessible_get_action_iface(opened->object));
  if (!action) return AxError::ActionUnsupported;
  GErrorSlot error;
  const gint n = atspi_action_get_n_actions(action.get(), error.out());
  if (error) return from_error(error.error);
  // The order of names decides, not the order of the actions: with "press" at index 0 and "click"
  // at 1, the click runs. Case is ignored, and an action whose name cannot be read is passed over.
  for (const char* wanted : {"click", "activate", "press"}) {
    for (gint i = 0; i < n; ++i) {
      GErrorSlot e;
      GFreeString action_name{atspi_action_get_action_name(action.get(), i, e.out())};
      if (!action_name.s || g_ascii_strcasecmp(action_name.s, wanted) != 0) continue;
      const gboolean ok = atspi_action_do_action(action.get(), i, e.out());
      // The first match is final. Its failure is reported and no other name is tried, so one press
      // triggers at most one action.
      if (e) return from_error(e.error);
      return ok ? AxError::Success : AxError::CannotComplete;
    }
  }
  return AxError::ActionUnsupported;
}

// Does the connection, id and timeout steps itself instead of using open_element, which would also
// fetch a role and states that are not needed here. Pid 0 is taken as a dead element.
AxResult<int32_t> pid_of_element(Backend& b, uint64_t id) {
  if (id == kSystemWide) return std::unexpected(AxError::IllegalArgument);
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  AtspiAccessible* object = b.lookup(id);
  if (!object) return std::unexpected(AxError::InvalidElement);
  b.apply_timeout(id, object);
  GErrorSlot error;
  const guint pid = atspi_accessible_get_process_id(object, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (pid == 0) return std::unexpected(AxError::InvalidElement);
  return static_cast<int32_t>(pid);
}

AxResult<std::vector<AxElement>> element_list(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return std::unexpected(AxError::AttributeUnsupported);
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const bool windows = name == "AXWindows";
  if (!windows && name != "AXChildren") return std::unexpected(AxError::AttributeUnsupported);
  if (windows && opened->role != ATSPI_ROLE_APPLICATION) return std::unexpected(AxError::AttributeUnsupported);
  std::vector<AxElement> out;
  // Each entry carries one count for the caller, so a list of three children is owed three
  // releases, even if an id was already known.
  for (auto& child : windows ? windows_of(opened->object) : children_of(opened->object))
    out.push_back(AxElement{b.adopt(child.release())});
  return out;
}

// ---- the trust, on the caller's thread (GDBus, not libatspi)

constexpr int kStatusTimeoutMs = 1000;

// Asks on the session bus, so it does not need the AT-SPI thread. nullopt means there was no
// usable answer, which the callers turn into false.
std::optional<bool> read_is_enabled() {
  GErrorSlot error;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return std::nullopt;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr, error.out());
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  // Unpacking the variant gives inner its own reference, so both inner and reply need an unref.
  g_variant_get(reply, "(v)", &inner);
  std::optional<bool> out;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != FALSE;
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

bool write_is_enabled() {
  GErrorSlot error;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr, error.out());
  if (!reply) {
    logger()->warn("Turning on the desktop's accessibility failed: {}", error.error ? error.error->message : "");
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Longest wait for the setup on the AT-SPI thread, so that a trust check made right after start is
// not answered too early.
constexpr auto kReadyWait = 3s;

class AtspiAccessibility final : public Accessibility {
 public:
  bool is_trusted() const override {
    // Trust needs both a working backend and the desktop's switch turned on. This wait can take up
    // to 3 s, and the bus call after it has a limit of 1 s.
    if (!backend().ready(kReadyWait)) return false;
    return read_is_enabled().value_or(false);
  }

  bool is_trusted_with_prompt() override {
    if (!backend().ready(kReadyWait)) return false;
    if (read_is_enabled().value_or(false)) return true;
    // Toolkits that wait for it (Qt, Chromium) start exposing their trees once it is on.
    if (write_is_enabled()) logger()->info("Turned on the desktop's accessibility");
    // Reads the property again instead of assuming the write worked, so a failed write is not
    // reported as trust.
    return is_trusted();
  }

  AxElement system_wide() override { return AxElement{kSystemWide}; }

  AxElement application(int32_t pid) override {
    if (pid <= 0) return {};
    auto& b = backend();
    // The two zeros are the answers for a stopped backend and a late one. Both give id 0, the same
    // as a pid that was not found.
    const uint64_t id = b.call<uint64_t>(
        b.limit_for(kSystemWide), 0, 0,
        [pid](Backend& k) -> uint64_t {
          if (!k.connected()) return 0;
          k.apply_timeout(kSystemWide, nullptr);
          return k.adopt(application_of_pid(k, pid));
        },
        [](Backend& k, uint64_t& v) { k.release(v); });
    return AxElement{id};
  }

  AxResult<AxValue> copy_attribute(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto& b = backend();
    // The name is copied into the job because the job can outlive this call: after a late answer
    // the caller's string may be gone while the job is still queued.
    return b.call<AxResult<AxValue>>(
        b.limit_for(element.id), std::unexpected(AxError::APIDisabled), std::unexpected(AxError::CannotComplete),
        [id = element.id, name = std::string(name)](Backend& k) { return read_attribute(k, id, name); },
        [](Backend& k, AxResult<AxValue>& v) {
          if (v)
            if (const auto* e = std::get_if<AxElement>(&*v)) k.release(e->id);
        });
  }

  AxResult<bool> is_attribute_settable(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto& b = backend();
    return b.call<AxResult<bool>>(
        b.limit_for(element.id), std::unexpected(AxError::APIDisabled), std::unexpected(AxError::CannotComplete),
        [id = element.id, name = std::string(name)](Backend& k) { return settable(k, id, name); });
  }

  AxError set_attribute(AxElement element, std::string_view name, const AxValue& value) override {
    if (!element) return AxError::InvalidElement;
    // These two concern the owning application, so they go by pid to the workspace and do not
    // reach write_attribute.
    if (name == "AXFrontmost" || name == "AXMain") return activate_owner(element, value);
    auto& b = backend();
    return b.call<AxError>(
        b.limit_for(element.id), AxError::APIDisabled, AxError::CannotComplete,
        [id = element.id, name = std::string(name), value](Backend& k) { return write_attribute(k, id, name, value); });
  }

  AxError perform_action(AxElement element, std::string_view action) override {
    if (!element) return AxError::InvalidElement;
    if (action == "AXRaise") return activate_owner(element, AxValue{true});
    if (action != "AXPress") return AxError::ActionUnsupported;
    auto& b = backend();
    return b.call<AxError>(b.limit_for(element.id), AxError::APIDisabled, AxError::CannotComplete,
                           [id = element.id](Backend& k) { return press(k, id); });
  }

  AxError set_messaging_timeout(AxElement element, float seconds) override {
    if (!element || seconds < 0) return AxError::IllegalArgument;
    // Capped at an hour, which keeps the product within an int: 1.5 gives 1500 and 5000 gives
    // 3600000. Less than a millisecond gives 0, which clears the timeout.
    const int ms = static_cast<int>(std::min(seconds, 3600.0f) * 1000.0f);
    auto& b = backend();
    if (element.id == kSystemWide) {
      // The global timeout has nothing to fall back to, so 0 restores the default.
      b.set_global_timeout(ms > 0 ? ms : kDefaultTimeoutMs);
      return AxError::Success;
    }
    // Takes effect at once, so the next limit_for already sees it. The application's timeout has
    // to go through the queue, because the object it is read from belongs to the AT-SPI thread.
    b.set_element_timeout(element.id, ms);
    // An application's timeout holds for all of its elements; its root is known by its path alone.
    (void)b.post([id = element.id, ms](Backend& k) {
      AtspiAccessible* object = k.lookup(id);
      const char* path = object ? ATSPI_OBJECT(object)->path : nullptr;
      if (path && std::strcmp(path, kApplicationRootPath) == 0) k.set_app_timeout(object, ms);
    });
    return AxError::Success;
  }

  AxResult<int32_t> pid_of(AxElement element) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto& b = backend();
    return b.call<AxResult<int32_t>>(b.limit_for(element.id), std::unexpected(AxError::APIDisabled),
                                     std::unexpected(AxError::CannotComplete),
                                     [id = element.id](Backend& k) { return pid_of_element(k, id); });
  }

  AxResult<std::vector<AxElement>> copy_element_list(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto& b = backend();
    return b.call<AxResult<std::vector<AxElement>>>(
        b.limit_for(element.id), std::unexpected(AxError::APIDisabled), std::unexpected(AxError::CannotComplete),
        [id = element.id, name = std::string(name)](Backend& k) { return element_list(k, id, name); },
        [](Backend& k, AxResult<std::vector<AxElement>>& v) {
          // The caller never saw these ids, so the counts element_list took for them are given
          // back.
          if (v)
            for (auto e : *v) k.release(e.id);
        });
  }

  void retain(AxElement element) override {
    if (element && element.id != kSystemWide) (void)backend().post([id = element.id](Backend& k) { k.retain(id); });
  }
  void release(AxElement element) override {
    // Queued behind earlier calls, so a release cannot overtake a read that still uses the handle.
    // The system-wide id has no entry to count. A post refused after stop loses nothing, as run
    // clears the table.
    if (element && element.id != kSystemWide) (void)backend().post([id = element.id](Backend& k) { k.release(id); });
  }

 private:
  // Bringing an application forward is the window manager's business: the Workspace asks it.
  AxError activate_owner(AxElement element, const AxValue& value) {
    const auto* on = std::get_if<bool>(&value);
    if (!on || !*on) return AxError::IllegalArgument;
    // Waits on the AT-SPI thread through call, so this runs on the caller's thread and must not be
    // used inside a job.
    auto pid = pid_of(element);
    if (!pid) return pid.error();
    return workspace().activate(*pid, true) ? AxError::Success : AxError::CannotComplete;
  }
};

}  // namespace

std::shared_ptr<Accessibility> linux_accessibility() {
  (void)backend();  // starts the thread
  // Made on first use and shared by later callers; the class adds no fields of its own, and the
  // handles live in the backend.
  static auto facade = std::make_shared<AtspiAccessibility>();
  return facade;
}

std::optional<std::string> accessibility_application_name(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto& b = backend();
  // Waits a fixed second instead of limit_for, so a slow application costs its name and not a long
  // wait. The job keeps its own reference to the application and adopts no handle, so a late
  // answer needs no drop.
  return b.call<std::optional<std::string>>(1s, std::nullopt, std::nullopt,
                                            [pid](Backend& k) -> std::optional<std::string> {
                                              if (!k.connected()) return std::nullopt;
                                              k.apply_timeout(kSystemWide, nullptr);
                                              GRef<AtspiAccessible> app(application_of_pid(k, pid));
                                              if (!app) return std::nullopt;
                                              GErrorSlot error;
                                              GFreeString name{atspi_accessible_get_name(app.get(), error.out())};
                                              if (error || !name.s || !*name.s) return std::nullopt;
                                              return name.str();
                                            });
}

// If nothing has used the backend yet, this starts it and then ends it. Later calls get their
// `stopped` answer at once.
void stop_linux_accessibility() { backend().stop(); }

}  // namespace corvale::native
