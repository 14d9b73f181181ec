/*
 * Hands out one recursive mutex, which its holder may lock again.
 */
#include "server/security/process_lock.h"

namespace tavek::security {

std::recursive_mutex& process_lock() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace tavek::security
