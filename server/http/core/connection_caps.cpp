#include "server/http/core/connection_caps.h"

namespace tavek::http {

namespace {

constexpr std::uint32_t kThisComputer = 0x7F000001;  // 127.0.0.1

}  // namespace

bool ConnectionCaps::take_total(std::size_t cap) {
  std::size_t now = total_.load();
  do {
    if (now >= cap) return false;
  } while (!total_.compare_exchange_weak(now, now + 1));
  return true;
}

bool ConnectionCaps::admit(std::uint32_t address) {
  if (address == kThisComputer) return take_total(limits_.global + limits_.local_reserve);
  std::lock_guard<std::mutex> l(m_);
  auto it = per_address_.find(address);
  if (it != per_address_.end() && it->second >= limits_.per_address) return false;
  if (limits_.per_address == 0 || !take_total(limits_.global)) return false;
  if (it == per_address_.end()) it = per_address_.emplace(address, 0).first;
  ++it->second;
  return true;
}

void ConnectionCaps::release(std::uint32_t address) {
  if (address != kThisComputer) {
    std::lock_guard<std::mutex> l(m_);
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  --total_;
}

}  // namespace tavek::http
