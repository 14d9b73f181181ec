#include "base/refusal.h"

#include <utility>

namespace tavek {

Refusal::Refusal(RefusalKind kind, const std::string& message, Json members)
    : std::runtime_error(message), kind_(kind), members_(std::move(members)) {}

Refusal Refusal::keeping_work() const {
  Refusal kept = *this;
  kept.keeps_work_ = true;
  return kept;
}

}  // namespace tavek
