// Bounded channel: many senders, one receiver, at most `capacity` items queued.
//
// `co_await sender.send(v)` waits while the channel is full (senders are
// served in arrival order) and yields false when the receiver is gone;
// `sender.try_send(v)` queues `v` only when that needs no wait (for a
// producer that holds something the receiver may wait for, and gives it up
// before it waits); `sender.receiver_gone()` tells that without sending.
// `co_await receiver.recv()` waits for the next item and yields nullopt once
// every sender is gone and the queue is empty. Items arrive in send order per
// sender. Abandoning a waiting send or receive leaves nothing behind.
// Thread safety: Sender copies may be used from any thread; the Receiver by
// one task at a time.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/context.h"
#include "core/async/semaphore.h"
#include "core/async/task.h"

namespace kel::async {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : slots(capacity) {}
  Semaphore slots;
  std::mutex mutex;
  std::deque<T> items;
  std::shared_ptr<WakeNode> receiver;
  std::size_t senders = 1;
  bool senders_gone = false;
  bool receiver_gone = false;

  // Caller holds mutex; returns the receiver to wake.
  std::shared_ptr<WakeNode> take_receiver() { return std::move(receiver); }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::shared_ptr<detail::WakeNode> receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders > 0) return;
      state_->senders_gone = true;
      receiver = state_->take_receiver();
    }
    if (receiver) detail::wake(receiver);
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // True when `value` was queued (moved from); false, with `value` left as it
  // was, when the channel is full, others wait to send or the receiver is gone.
  bool try_send(T& value) {
    auto slot = state_->slots.try_acquire();
    if (!slot) return false;
    slot.forget();  // as in send
    push(*state_, std::move(value));
    return true;
  }

  Task<bool> send(T value) {
    auto state = state_;
    auto slot = co_await state->slots.acquire();
    if (!slot) co_return false;
    slot.forget();  // the receiver gives the slot back when it takes the item
    push(*state, std::move(value));
    co_return true;
  }

 private:
  static void push(detail::ChannelState<T>& state, T value) {
    std::shared_ptr<detail::WakeNode> receiver;
    {
      std::lock_guard lock(state.mutex);
      state.items.push_back(std::move(value));
      receiver = state.take_receiver();
    }
    if (receiver) detail::wake(receiver);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_->slots.close();
  }

  class [[nodiscard]] Recv {
   public:
    explicit Recv(detail::ChannelState<T>& state) : state_(state) {}
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (!node_) return;
      {
        std::lock_guard lock(state_.mutex);
        if (state_.receiver == node_) state_.receiver.reset();
      }
      node_->cancelled = true;
    }
    bool await_ready() {
      std::lock_guard lock(state_.mutex);
      return has_outcome();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(state_.mutex);
      if (has_outcome()) return false;
      node_ = detail::resume_node(handle);
      state_.receiver = node_;
      return true;
    }
    std::optional<T> await_resume() {
      std::optional<T> item;
      {
        std::lock_guard lock(state_.mutex);
        if (state_.items.empty()) return std::nullopt;
        item.emplace(std::move(state_.items.front()));
        state_.items.pop_front();
      }
      state_.slots.release(1);
      return item;
    }

   private:
    bool has_outcome() const { return !state_.items.empty() || state_.senders_gone; }
    detail::ChannelState<T>& state_;
    std::shared_ptr<detail::WakeNode> node_;
  };

  Recv recv() { return Recv(*state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kel::async
