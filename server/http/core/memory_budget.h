#pragma once
// One process-wide budget for the memory that requests in flight hold: the bytes of their header
// blocks and bodies while they are read, and the values parsed from their bodies. A request that
// would take the budget past its size is answered 503 before anything of it runs; what a request
// holds is given back when it ends, and memory that a large request made the allocator keep is
// returned to the system then.
#include <atomic>
#include <cstddef>
#include <string_view>

namespace tavek::http {

// The 503 answer's error text.
inline constexpr std::string_view kServerBusy = "الخادم مشغول بطلبات أخرى الآن، يرجى المحاولة بعد قليل";

// The budget's size in bytes (the listener sets it from its options; until then 1 GiB).
void set_request_memory_budget(std::size_t bytes);
// Bytes held now by every request, for tests and benchmarks.
std::size_t request_memory_in_use();

// One request's share of the budget. Not copyable; what it holds goes back when it ends.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  ~MemoryCharge();
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Takes `bytes` more; false, taking nothing, when the budget has not that much left.
  bool grow(std::size_t bytes);
  // The same, throwing ServerBusy (base/errors.h) when it has not.
  void grow_or_throw(std::size_t bytes);
  // Gives back up to `bytes` of what it holds.
  void shrink(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most it ever held: whether the request was a large one.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  // A request is read on an I/O thread and served on a worker, one after the other; atomics keep
  // the hand-over free of data races.
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

// A request that held at least this much is a large one: when it ends, the allocator's free memory
// goes back to the system (return_free_memory).
inline constexpr std::size_t kLargeRequestBytes = std::size_t{8} << 20;

// Gives the allocator's free memory back to the system. Calls that meet one under way leave the work
// to it, which then runs once more, so memory freed while it ran is returned too.
void return_free_memory();

}  // namespace tavek::http
