#include "util/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace tarnwell {

BufferPool::BufferPool(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point BufferPool::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::string BufferPool::Take(std::size_t expected) {
  if (expected != 0 && expected < kSmallest) return {};
  const std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  last_used_ = Now();
  auto chosen = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (expected == 0) {
      if (chosen == kept_.end() || it->capacity() > chosen->capacity()) chosen = it;
    } else if (it->capacity() >= expected &&
               (chosen == kept_.end() || it->capacity() < chosen->capacity())) {
      chosen = it;
    }
  }
  // None holds the body: a kept one would only be given up as the body grows past it.
  if (chosen == kept_.end()) return {};
  std::string buffer = std::move(*chosen);
  kept_.erase(chosen);
  kept_bytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::Give(std::string buffer) {
  const std::size_t size = buffer.capacity();
  if (size < kSmallest) return;
  const std::lock_guard lock(mutex_);
  last_used_ = Now();
  if (kept_bytes_ + size > kMostKept) return;  // freed with `buffer`
  buffer.clear();
  kept_bytes_ += size;
  kept_.push_back(std::move(buffer));
}

bool BufferPool::ReleaseIfIdle() {
  std::vector<std::string> released;
  {
    const std::lock_guard lock(mutex_);
    if (kept_.empty()) return true;
    if (Now() - last_used_ < kIdle) return false;
    released.swap(kept_);
    kept_bytes_ = 0;
  }
  return true;  // the buffers are freed here, outside the lock
}

std::optional<std::chrono::milliseconds> BufferPool::UntilIdle() const {
  const std::lock_guard lock(mutex_);
  if (kept_.empty()) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_used_ + kIdle - Now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::size_t BufferPool::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace tarnwell
