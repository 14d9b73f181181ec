// Another program that has a database open, for the tests of what must not replace a database in use:
//   hold_db open <db> <ready-file>    keeps a connection open until killed
//   hold_db lock <db> <ready-file>    holds an exclusive lock until killed
//   hold_db wal <db> <sql>            runs sql in write-ahead-log mode and ends without closing, so
//                                     what it wrote is only in the -wal file
// The ready file appears (atomically) once the connection or the lock is in place.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/files.h"

namespace {

int fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "hold_db: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hold_db open|lock|wal <db> <ready-file|sql>\n");
    return 2;
  }
  const std::string mode = argv[1];
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail(db, "open");
  sqlite3_busy_timeout(db, 5000);
  if (mode == "wal") {
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, argv[3], nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(db, "write");
    }
    // No close: closing the last connection would copy the log back into the database.
    std::fflush(nullptr);
    _exit(0);
  }
  const char* attach = mode == "lock" ? "BEGIN EXCLUSIVE" : "SELECT COUNT(*) FROM sqlite_master";
  if (mode != "open" && mode != "lock") return fail(nullptr, "unknown mode");
  if (sqlite3_exec(db, attach, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "attach");
  tavek::files::atomic_write(argv[3], "ready\n");
  for (;;) ::pause();
}
