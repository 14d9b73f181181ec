#pragma once
// A temporary program folder with its configuration and a network probe the test sets, for the
// network settings and what is built on them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"

namespace tavek::network::testing {

class FakeProbe : public NetworkProbe {
 public:
  std::vector<std::string> names;
  std::optional<std::string> route;
  std::vector<std::string> host_name_addresses() override { return names; }
  std::optional<std::string> default_route_address() override { return route; }
};

class NetworkWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<FakeProbe>();
    probe_->route = "192.168.1.20";
    set_network_probe(probe_);
    install({});
  }
  void TearDown() override {
    store::close_keepalive_connection();
    set_network_probe(nullptr);
  }

  void install(platform::Environment env) {
    env.emplace("TAVEK_PORT", "8765");
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  const server::ServerConfig& cfg() const { return server::config(); }

  // A database with the schema and the given tenants (ids 1..n).
  void make_database(int tenants = 1) {
    store::init_db();
    store::Connection c = store::conn();
    for (int i = 1; i <= tenants; ++i) {
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
          Json::array({i, "T" + std::to_string(i), "Tenant " + std::to_string(i), "2026-01-01T00:00:00"}));
    }
    c.commit();
  }

  files::TempDir dir_{"tavek-network-"};
  std::shared_ptr<FakeProbe> probe_;
};

}  // namespace tavek::network::testing
