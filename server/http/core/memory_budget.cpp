#include "server/http/core/memory_budget.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/errors.h"

namespace tavek::http {

namespace {

std::atomic<std::size_t> g_budget{std::size_t{1} << 30};
std::atomic<std::size_t> g_in_use{0};

std::mutex g_trim_mutex;
std::atomic<bool> g_trim_wanted{false};

}  // namespace

void set_request_memory_budget(std::size_t bytes) { g_budget.store(bytes); }

std::size_t request_memory_in_use() { return g_in_use.load(); }

MemoryCharge::~MemoryCharge() { shrink(held()); }

bool MemoryCharge::grow(std::size_t bytes) {
  if (bytes == 0) return true;
  const std::size_t budget = g_budget.load(std::memory_order_relaxed);
  std::size_t used = g_in_use.load(std::memory_order_relaxed);
  do {
    if (used > budget || bytes > budget - used) return false;
  } while (!g_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  const std::size_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

void MemoryCharge::grow_or_throw(std::size_t bytes) {
  if (!grow(bytes)) throw ServerBusy(std::string(kServerBusy));
}

void MemoryCharge::shrink(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  std::size_t take = 0;
  do {
    take = std::min(bytes, held);
  } while (!held_.compare_exchange_weak(held, held - take, std::memory_order_relaxed));
  g_in_use.fetch_sub(take, std::memory_order_relaxed);
}

void return_free_memory() {
  g_trim_wanted.store(true);
  // A caller that finds the work under way leaves after raising the flag, before the runner lets go
  // of the mutex; the runner looks at the flag again once it has, so no request is lost.
  do {
    std::unique_lock<std::mutex> running(g_trim_mutex, std::try_to_lock);
    if (!running.owns_lock()) return;
    while (g_trim_wanted.exchange(false)) ::malloc_trim(0);
  } while (g_trim_wanted.load());
}

}  // namespace tavek::http
