#pragma once
// What a call refused with: the tests compare the user's message, byte for byte, and for a domain
// refusal its kind and the members its reply carries.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "base/refusal.h"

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

// The same for a call that must refuse: one that returns fails the test.
inline std::string refusal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no refusal";
  return "";
}

// A domain refusal as a test reads it.
struct Refused {
  RefusalKind kind = RefusalKind::Invalid;
  std::string message;
  Json members = Json::object();
  bool keeps_work = false;
  // {"error": message} followed by the members, as the reply carries them.
  Json body() const {
    Json b = Json::object();
    b["error"] = message;
    for (const auto& [name, member] : members.items()) b[name] = member;
    return b;
  }
};

// The refusal the call threw; none when it returned.
inline std::optional<Refused> refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Refusal& r) {
    return Refused{r.kind(), r.what(), r.members(), r.keeps_work()};
  }
  return std::nullopt;
}

}  // namespace tavek::testing
