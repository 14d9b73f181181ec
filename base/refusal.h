#pragma once
// A domain function's refusal: the request was understood and is turned down, with the system's
// message for the user and, for some refusals, members the reply carries beside it. Domain code
// never sees HTTP: the route frame answers a refusal with the status of its kind. Whatever the work
// wrote before it is rolled back, unless the refusal says the work is kept (a failed sign-in's audit
// row, a first use's default row). ValueError (base/errors.h) is the refusal of the invalid kind.
#include <stdexcept>
#include <string>

#include "base/json_text.h"

namespace tavek {

enum class RefusalKind {
  Invalid,               // the input breaks a rule (400)
  Unauthorized,          // no valid session, or a wrong secret (401)
  Forbidden,             // the caller may not do this, or not from where it asks (403)
  NotFound,              // what the request names does not exist for this caller (404)
  Conflict,              // the stored state does not allow it now (409)
  PreconditionRequired,  // the request must first state the version it saw (428)
  TooMany,               // too many attempts; the caller must wait (429)
  Failed,                // the work could not be completed; the message says so (500)
};

class Refusal : public std::runtime_error {
 public:
  // members: an object whose members follow "error" in the reply, in their order.
  Refusal(RefusalKind kind, const std::string& message, Json members = Json::object());

  RefusalKind kind() const noexcept { return kind_; }
  const Json& members() const noexcept { return members_; }
  bool keeps_work() const noexcept { return keeps_work_; }
  // The same refusal, with the work written before it committed instead of rolled back.
  Refusal keeping_work() const;

 private:
  RefusalKind kind_;
  Json members_;
  bool keeps_work_ = false;
};

}  // namespace tavek
