#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never blocks; the receiver can
// wait with a time limit. Either side learns when the other is gone: a send fails once the
// receiver is dropped, and a receive reports Disconnected once every sender is dropped and the
// queue is empty. A channel made for one reply and read once serves as a one-shot.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvale::util {

enum class RecvStatus { Ok, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  RecvStatus recv_timeout(std::chrono::steady_clock::duration limit, T& out) {
    std::unique_lock l(s_->mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (s_->queue.empty()) {
      if (s_->senders == 0) return RecvStatus::Disconnected;
      if (s_->cv.wait_until(l, deadline) == std::cv_status::timeout && s_->queue.empty())
        return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
    }
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    return RecvStatus::Ok;
  }

  // Timeout here means "nothing queued right now".
  RecvStatus try_recv(T& out) {
    std::lock_guard l(s_->mu);
    if (s_->queue.empty()) return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    return RecvStatus::Ok;
  }

  // Drops the receiving end: later sends fail and queued values are released.
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      drop.swap(s_->queue);
    }
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvale::util
