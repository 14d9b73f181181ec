#pragma once
// The longest request line (method, target, version) that the listener reads; a longer one is
// answered 414. The listener takes it as its default, and the gateway relay, which lies below the
// HTTP layer, holds what it relays to the same length, so the value lives where both read it.
#include <cstddef>

namespace tavek::server {

inline constexpr std::size_t MAX_REQUEST_LINE = 65536;

}  // namespace tavek::server
