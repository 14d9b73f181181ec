#pragma once
// A configuration of a temporary program folder for the security tests, with a cheap hash cost and a
// fresh install key cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/files.h"
#include "server/config.h"
#include "server/security/install_key.h"

namespace tavek::security::testing {

inline constexpr std::int64_t kTestIterations = 1000;

class SecurityWorld : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  void TearDown() override { reset_security_key_cache(); }

  // Installs the configuration of the temporary program folder; passphrase "" means none.
  void install(const std::string& passphrase = "", std::int64_t iterations = kTestIterations) {
    server::ServerConfig c;
    c.BASE = dir_.path();
    c.DB_PATH = dir_ / "tavek_v09.db";
    c.SECURITY_KEY_FILE = dir_ / ".tavek_security_key";
    c.ZATCA_SANDBOX_DIR = dir_ / ".zatca_sandbox";
    c.ZATCA_PRODUCTION_DIR = dir_ / ".zatca_production";
    c.PBKDF2_ITERATIONS = iterations;
    if (!passphrase.empty()) c.env["TAVEK_SECURITY_KEY"] = passphrase;
    server::install_config(std::move(c));
    reset_security_key_cache();
  }

  const std::filesystem::path& key_file() const { return server::config().SECURITY_KEY_FILE; }

  files::TempDir dir_{"tavek-security-"};
};

}  // namespace tavek::security::testing
