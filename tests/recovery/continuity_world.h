#pragma once
// A private root with a program folder two levels below it (<root>/inst/TavekPro) and the user's
// folders beside it, with the server's configuration installed on it: the world of the anchor, the
// search for earlier installations and the recovery at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/config.h"
#include "server/store/db.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery::testing {

class ContinuityWorld : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(base());
    install({});
  }
  void TearDown() override { store::close_keepalive_connection(); }

  fs::path root() const { return root_.path(); }
  fs::path base() const { return root_ / "inst" / "TavekPro"; }
  fs::path local() const { return root_ / "home" / "local"; }
  fs::path anchor() const { return local() / "TavekPro" / "production_data_anchor.json"; }
  fs::path db() const { return base() / "tavek_v09.db"; }

  // The configuration of the program folder; the user's folders unless env names others.
  void install(platform::Environment env, bool user_folders = true) {
    if (user_folders) {
      env.emplace("HOME", (root_ / "home").string());
      env.emplace("LOCALAPPDATA", local().string());
    }
    env.emplace("TAVEK_PORT", "8765");
    server::install_config(server::ServerConfig::load(env, base()));
  }

  // A database of another installation with a marker beside it; made below the root.
  fs::path earlier(const fs::path& relative_folder, const std::vector<std::string>& codes = {"A1"},
                   bool with_clients = true, const char* marker = "VERSION.txt") {
    const fs::path dir = root_ / relative_folder;
    fs::create_directories(dir);
    if (marker) files::atomic_write(dir / marker, "");
    tenant_shell(dir / "tavek_v09.db", codes);
    if (with_clients) add_clients(dir / "tavek_v09.db");
    return dir / "tavek_v09.db";
  }

  void write_anchor(const std::string& db_path_json) {
    fs::create_directories(anchor().parent_path());
    files::atomic_write(anchor(), "{\"dbPath\": " + db_path_json + "}");
  }

  clock::FixedClock clock_{1772356502};
  files::TempDir root_{"tavek-continuity-"};
};

}  // namespace tavek::recovery::testing
