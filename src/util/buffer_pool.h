// Buffers of large reply bodies kept from one call to the next, and given back to the system
// once calls stop coming.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

// A body of megabytes that arrives in a fresh buffer takes a page fault for every 4 KiB of it
// (such buffers are mapped on their own and unmapped when freed), so a buffer whose reply was
// written out is kept here for the next large reply. Buffers kept and not taken for kIdle are
// given back (ReleaseIfIdle), so that the memory returns once calls stop coming. Safe for
// concurrent use: calls that run at once each take a buffer of their own.
class BufferPool {
 public:
  // Smaller buffers are not kept: the heap reuses them without faulting their pages in again.
  static constexpr std::size_t kSmallest = 256 * 1024;
  // At most this much is kept, over all buffers: a larger buffer given back is freed.
  static constexpr std::size_t kMostKept = 64 * 1024 * 1024;
  // How long the pool goes unused before its buffers are given back.
  static constexpr std::chrono::milliseconds kIdle{1000};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock uses the steady clock.
  explicit BufferPool(Clock clock = {});
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer for a body of `expected` bytes (0: not known): the smallest kept one that
  // holds them, the largest kept one when the size is not known, otherwise (or for a body below
  // kSmallest) a new one.
  [[nodiscard]] std::string Take(std::size_t expected);
  // Takes a buffer back (its bytes are no longer needed); one too small or too large to keep is
  // freed.
  void Give(std::string buffer);
  // Frees every kept buffer once the pool went unused (nothing taken or given) for kIdle;
  // true when none is kept afterwards.
  bool ReleaseIfIdle();
  // How long until the kept buffers are due to be given back; nothing when none is kept.
  [[nodiscard]] std::optional<std::chrono::milliseconds> UntilIdle() const;
  // The bytes of the buffers kept now.
  [[nodiscard]] std::size_t kept_bytes() const;

 private:
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  std::chrono::steady_clock::time_point last_used_{};
};

}  // namespace tarnwell
