#pragma once
// How many connections the listener keeps open at once: at most a fixed number per peer address,
// each address counted apart, and a global cap, beyond which a new connection is closed at once.
// 127.0.0.1, where this computer's own pages, the launcher and its health checks connect, is not
// held to the per-address cap and keeps a reserve beyond the global one, so it is answered while
// other addresses (other loopback addresses included) fill theirs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tavek::http {

struct ConnectionLimits {
  std::size_t per_address = 32;
  std::size_t global = 1024;
  std::size_t local_reserve = 128;
};

class ConnectionCaps {
 public:
  explicit ConnectionCaps(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from the IPv4 address (host byte order); false, counting nothing, when
  // a cap refuses it.
  bool admit(std::uint32_t address);
  // Ends the count of an admitted connection.
  void release(std::uint32_t address);
  std::size_t open() const { return total_.load(); }

 private:
  bool take_total(std::size_t cap);

  ConnectionLimits limits_;
  // The total changes on every connection, most of them from this computer, and is kept off the
  // mutex, which only guards the other addresses' counts.
  std::atomic<std::size_t> total_{0};
  std::mutex m_;
  std::unordered_map<std::uint32_t, std::size_t> per_address_;
};

}  // namespace tavek::http
