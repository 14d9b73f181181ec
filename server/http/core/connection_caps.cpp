#include "server/http/core/connection_caps.h"

namespace tavek::http {

namespace {

constexpr std::uint32_t kThisComputer = 0x7F000001;  // 127.0.0.1

}  // namespace

bool ConnectionCaps::admit(std::uint32_t address) {
  std::lock_guard<std::mutex> l(m_);
  if (address == kThisComputer) {
    if (total_ >= limits_.global + limits_.local_reserve) return false;
    ++total_;
    return true;
  }
  if (total_ >= limits_.global) return false;
  std::size_t& mine = per_address_[address];
  if (mine >= limits_.per_address) {
    if (mine == 0) per_address_.erase(address);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void ConnectionCaps::release(std::uint32_t address) {
  std::lock_guard<std::mutex> l(m_);
  --total_;
  if (address == kThisComputer) return;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard<std::mutex> l(m_);
  return total_;
}

}  // namespace tavek::http
