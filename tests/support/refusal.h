#pragma once
// What a call refused with: the tests compare the user's message, byte for byte.
#include <functional>
#include <string>

#include "base/errors.h"

namespace tavek::testing {

// The message of the ValueError the call threw; "" when it returned.
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace tavek::testing
