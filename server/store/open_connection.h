#pragma once
// Opening a connection on the database is the store's own. The rest of the server reaches the
// database through the sections of unit_of_work.h, which open the connection and say by its type
// whether the work holds the process-wide lock; scripts/check-layers keeps this header out of every
// library but the store. Tests and benchmarks include it to build their data.
#include <filesystem>

#include "server/store/db.h"

namespace tavek::store {

// A handle kept idle (see open_keepalive_connection in db.h) when there is one, a new one
// otherwise, with the standard settings.
Connection conn();  // on config().DB_PATH
Connection conn(const std::filesystem::path& db_path);

}  // namespace tavek::store
