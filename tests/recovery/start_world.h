#pragma once
// The built server started in a program folder beside an earlier installation, for the tests of
// what a start takes over: the banner it prints when serving, the stop, the filler that makes a
// copy slow enough to be caught, and the start killed at a chosen moment of its work.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tests/recovery/recovery_world.h"
#include "tests/support/program_world.h"

namespace tavek::recovery::testing {

inline const char* const kBanner = "Press Ctrl+C to stop the local server.";

inline std::int64_t count(const fs::path& db, const std::string& table) {
  store::Connection c(db);
  return c.query_one("SELECT COUNT(*) AS n FROM " + table)->at("n").get<std::int64_t>();
}

// Fifty rows of one MiB each, in a table named filler.
inline void add_filler(const fs::path& db) {
  run_sql(db,
          "CREATE TABLE filler(i, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
          "i<50) INSERT INTO filler SELECT i, randomblob(1048576) FROM n");
}

// The listener is bound right after the banner.
inline bool serving_soon(std::uint16_t port) {
  bool serving = false;
  for (int i = 0; i < 500 && !(serving = tavek::testing::port_open(port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return serving;
}

inline void stop(tavek::testing::ServerProcess& server) {
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// Starts the server in the folder and kills it once reached() holds; false when it printed its
// banner (or two minutes passed) first. Returns after the killed server was collected.
inline bool start_killed_when(tavek::testing::ProgramFolder& folder, const std::function<bool()>& reached) {
  bool killed = false;
  tavek::testing::ServerProcess server(folder, folder.environment(tavek::testing::free_port()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) {
      server.signal(SIGKILL);
      killed = true;
      break;
    }
    if (server.out().find(kBanner) != std::string::npos) break;
    server.wait_for_output(kBanner, 1);
    std::this_thread::yield();
  }
  server.wait_exit(30000);
  return killed;
}

}  // namespace tavek::recovery::testing
