#pragma once
// Error kinds shared by every program. A ValueError carries a user-facing (Arabic) message: it is
// the invalid kind of Refusal (base/refusal.h), answered 400 like every refusal of that kind.
// RequestTooLarge is answered 413 and is deliberately not a refusal; ServerBusy (the memory that
// requests in flight may hold is spent) is answered 503. Anything else that escapes a route is an
// internal failure.
#include <stdexcept>
#include <string>

#include "base/refusal.h"

namespace tavek {

class ValueError : public Refusal {
 public:
  explicit ValueError(const std::string& message) : Refusal(RefusalKind::Invalid, message) {}
};

class RequestTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServerBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Result of the validators that answer with a pair instead of raising.
struct Check {
  bool ok = true;
  std::string message;
  static Check pass() { return {true, {}}; }
  static Check fail(std::string m) { return {false, std::move(m)}; }
};

}  // namespace tavek
