#pragma once
// Error kinds shared by every program. A ValueError carries a user-facing (Arabic) message and is
// answered 400 by the request guard; RequestTooLarge is answered 413 and is deliberately not a
// ValueError; ServerBusy (the memory that requests in flight may hold is spent) is answered 503.
// Anything else that escapes a route is an internal failure.
#include <stdexcept>
#include <string>

namespace tavek {

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
