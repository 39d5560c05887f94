#pragma once
// A short queue between two stages running on their own threads: the
// producer waits while it is full (in steps, so it can pass its own pause
// points), so memory stays flat however fast the
// producer is; the consumer waits while it is empty. Closing ends it: the
// producer's next push is refused, the consumer takes what is left, then
// nothing. Clearing throws away what waits (a stop that keeps nothing).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

template <class T>
class TBoundedQueue {
 public:
  explicit TBoundedQueue(size_t capacity) : capacity_(capacity) {}

  enum class TPush { Done, Full, Closed };
  // Waits at most timeout for room; the item stays with the caller unless
  // it was taken.
  TPush PushWithin(T& item, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return TPush::Closed;
    if (items_.size() >= capacity_) return TPush::Full;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return TPush::Done;
  }

  // Waits for an item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Closes it and throws away what waits.
  void CloseAndClear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      changed_.notify_all();
    }
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};
