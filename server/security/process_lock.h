#pragma once
// The process-wide lock. It guards every change of the session stores, the login-throttle table and
// every read-modify-write of the database. It lives here, beside the session and throttle stores
// that take it themselves, because the data store that takes it for its sections is built on this
// library. Everything else reaches it only through a section of the unit of work
// (server/store/unit_of_work.h): a step that needs it takes the locked connection those sections
// make, so the requirement is in its signature.
#include <mutex>

namespace tavek::security {

std::recursive_mutex& process_lock();

}  // namespace tavek::security
