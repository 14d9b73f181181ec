#include "server/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/instance_id.h"
#include "server/owner_auth_file.h"

namespace tavek::server {
namespace {

namespace fs = std::filesystem;

ServerConfig load_in(const files::TempDir& dir, const platform::Environment& env) {
  return ServerConfig::load(env, dir.path());
}

TEST(ServerConfig, DefaultsWithoutVariables) {
  files::TempDir dir;
  ServerConfig c = load_in(dir, {});
  EXPECT_EQ(c.BASE, dir.path());
  EXPECT_EQ(c.HOST, "127.0.0.1");
  EXPECT_EQ(c.PORT, 8765);
  EXPECT_EQ(c.NETWORK_MODE, "local");
  EXPECT_EQ(c.TAVEK_RUN_PROFILE, "normal");
  EXPECT_EQ(c.DB_PATH, dir.path() / "tavek_v09.db");
  EXPECT_EQ(c.WEB, dir.path() / "web");
  EXPECT_EQ(c.PBKDF2_ITERATIONS, 210000);
  EXPECT_EQ(c.MAX_BODY_BYTES, 67108864);
  EXPECT_EQ(c.LOGIN_MAX_FAILURES, 5);
  EXPECT_EQ(c.LOGIN_WINDOW_SECONDS, 600);
  EXPECT_EQ(c.LOGIN_LOCK_SECONDS, 600);
  EXPECT_EQ(c.TECH_GATEWAY_URL, "");
  EXPECT_EQ(c.TECH_GATEWAY_CA_FILE, "");
  EXPECT_EQ(c.TECH_GATEWAY_POLL_SECONDS, 8);
  EXPECT_EQ(c.TECH_GATEWAY_MAX_INFLIGHT, 24);
  EXPECT_EQ(c.TECH_GATEWAY_LEGACY_ALERT_WAIT, 4);
  EXPECT_TRUE(c.TECH_PUBLIC_PORTAL.starts_with("https://"));
  EXPECT_TRUE(c.TECH_PUBLIC_PORTAL.ends_with("/technician"));
  EXPECT_TRUE(c.INSTITUTION_PUBLIC_PORTAL.ends_with("/institution-mobile"));
  EXPECT_TRUE(c.OWNER_PUBLIC_PORTAL.ends_with("/owner-mobile"));
  EXPECT_EQ(c.ERROR_LOG, dir.path() / "tavek_server_error.log");
  EXPECT_EQ(c.SECURITY_KEY_FILE, dir.path() / ".tavek_security_key");
  EXPECT_EQ(c.ZATCA_SANDBOX_DIR, dir.path() / ".zatca_sandbox");
}

struct SettingCase {
  const char* variable;
  const char* value;
  std::function<void(const ServerConfig&)> check;
};

TEST(ServerConfig, EnvironmentTable) {
  const std::vector<SettingCase> cases = {
      {"TAVEK_RUN_PROFILE", "  Subscription_TEST ",
       [](const ServerConfig& c) {
         EXPECT_EQ(c.TAVEK_RUN_PROFILE, "subscription_test");
         EXPECT_EQ(c.DB_PATH.filename(), "tavek_subscription_test.db");
       }},
      {"TAVEK_RUN_PROFILE", "   ", [](const ServerConfig& c) { EXPECT_EQ(c.TAVEK_RUN_PROFILE, "normal"); }},
      {"TAVEK_RUN_PROFILE", "",
       [](const ServerConfig& c) { EXPECT_EQ(c.DB_PATH.filename(), "tavek_v09.db"); }},
      {"TAVEK_HOST", " \t ", [](const ServerConfig& c) { EXPECT_EQ(c.HOST, "127.0.0.1"); }},
      {"TAVEK_NETWORK_MODE", "LAN", [](const ServerConfig& c) { EXPECT_EQ(c.NETWORK_MODE, "lan"); }},
      {"TAVEK_TECH_PUBLIC_PORTAL", "  ", [](const ServerConfig& c) { EXPECT_EQ(c.TECH_PUBLIC_PORTAL, ""); }},
      {"TAVEK_OWNER_PUBLIC_PORTAL", "", [](const ServerConfig& c) { EXPECT_EQ(c.OWNER_PUBLIC_PORTAL, ""); }},
      {"TAVEK_TECH_GATEWAY_URL", " https://gw.example//  ",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_URL, "https://gw.example"); }},
      {"TAVEK_TECH_GATEWAY_CA_FILE", " /etc/tavek/gw.pem ",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_CA_FILE, "/etc/tavek/gw.pem"); }},
      {"TAVEK_MAX_BODY_BYTES", "1000", [](const ServerConfig& c) { EXPECT_EQ(c.MAX_BODY_BYTES, 1048576); }},
      {"TAVEK_MAX_BODY_BYTES", "100000000",
       [](const ServerConfig& c) { EXPECT_EQ(c.MAX_BODY_BYTES, 100000000); }},
      {"TAVEK_PBKDF2_ITERATIONS", "-1",
       [](const ServerConfig& c) { EXPECT_EQ(c.PBKDF2_ITERATIONS, 120000); }},
      {"TAVEK_LOGIN_MAX_FAILURES", "1", [](const ServerConfig& c) { EXPECT_EQ(c.LOGIN_MAX_FAILURES, 3); }},
      {"TAVEK_LOGIN_WINDOW_SECONDS", "5",
       [](const ServerConfig& c) { EXPECT_EQ(c.LOGIN_WINDOW_SECONDS, 60); }},
      {"TAVEK_LOGIN_LOCK_SECONDS", "59", [](const ServerConfig& c) { EXPECT_EQ(c.LOGIN_LOCK_SECONDS, 60); }},
      {"TAVEK_TECH_GATEWAY_POLL_SECONDS", "100",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_POLL_SECONDS, 20); }},
      {"TAVEK_TECH_GATEWAY_POLL_SECONDS", "0",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_POLL_SECONDS, 4); }},
      {"TAVEK_TECH_GATEWAY_MAX_INFLIGHT", "2",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_MAX_INFLIGHT, 6); }},
      {"TAVEK_TECH_GATEWAY_LEGACY_ALERT_WAIT", "9",
       [](const ServerConfig& c) { EXPECT_EQ(c.TECH_GATEWAY_LEGACY_ALERT_WAIT, 8); }},
      {"TAVEK_PORT", " 8800 ", [](const ServerConfig& c) { EXPECT_EQ(c.PORT, 8800); }},
      {"TAVEK_PORT", "99999", [](const ServerConfig& c) { EXPECT_EQ(c.PORT, 99999); }},
      {"TAVEK_ADMIN_KEY", "  k  ", [](const ServerConfig& c) { EXPECT_EQ(c.ADMIN_KEY, "k"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.variable) + "=" + tc.value);
    files::TempDir dir;
    tc.check(load_in(dir, {{tc.variable, tc.value}}));
  }
}

TEST(ServerConfig, MalformedNumbersStopAndKeepEarlierEffects) {
  for (const char* bad : {"abc", "", "1.5", " ", "1_000", "8765x"}) {
    SCOPED_TRACE(bad);
    files::TempDir dir;
    EXPECT_THROW(load_in(dir, {{"TAVEK_PORT", bad}}), ConfigError);
    // The port is read before the instance id, so nothing was written.
    EXPECT_FALSE(fs::exists(dir / ".tavek_instance_id"));
  }
  files::TempDir dir;
  EXPECT_THROW(load_in(dir, {{"TAVEK_TECH_GATEWAY_POLL_SECONDS", "x"}}), ConfigError);
  EXPECT_TRUE(fs::exists(dir / ".tavek_instance_id"));
}

TEST(ServerConfig, OwnerKeyHashFromEnvironmentSkipsTheFile) {
  files::TempDir dir;
  files::write_in_place(dir / ".tavek_owner_auth", "pbkdf2_sha256$1$aa$bb\n");
  EXPECT_EQ(load_in(dir, {}).initial_admin_key_hash, "pbkdf2_sha256$1$aa$bb");
  EXPECT_EQ(load_in(dir, {{"TAVEK_ADMIN_KEY_HASH", "  plain-value "}}).initial_admin_key_hash, "plain-value");
}

TEST(InstanceId, StoredCreatedAndReplaced) {
  files::TempDir dir;
  const fs::path file = dir / ".tavek_instance_id";
  const std::string made = instance_id::current_instance_id(file);
  EXPECT_EQ(made.size(), 40u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*files::read(file), made);
  EXPECT_EQ(instance_id::current_instance_id(file), made);

  struct Case {
    std::string stored;
    bool kept;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  abcdefghijklmnopqrstuvwx \n", true, "abcdefghijklmnopqrstuvwx"},  // 24 characters
      {"abcdefghijklmnopqrstuvw", false, ""},                               // 23 characters
      {std::string("\xff\xfe", 2) + std::string(30, 'a'), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    files::write_in_place(file, c.stored);
    const std::string id = instance_id::current_instance_id(file);
    if (c.kept) {
      EXPECT_EQ(id, c.expected);
      EXPECT_EQ(*files::read(file), c.stored);
    } else {
      EXPECT_EQ(id.size(), 40u);
      EXPECT_EQ(*files::read(file), id);
    }
  }
}

TEST(OwnerAuthFile, OnlyHashedSecretsCount) {
  files::TempDir dir;
  const fs::path file = dir / ".tavek_owner_auth";
  EXPECT_EQ(read_owner_auth_hash(file), "");
  files::write_in_place(file, "pbkdf2_sha256$210000$ab$cd\r\n");
  EXPECT_EQ(read_owner_auth_hash(file), "pbkdf2_sha256$210000$ab$cd");
  files::write_in_place(file, "my-password");
  EXPECT_EQ(read_owner_auth_hash(file), "");
  files::write_in_place(file, std::string("pbkdf2_sha256$\xff", 15));
  EXPECT_EQ(read_owner_auth_hash(file), "");
}

TEST(ServerConfig, SandboxAddressTakesOnlyHttpsOrPlainHttpToThisComputer) {
  const std::string published = "https://gw-fatoora.zatca.gov.sa/e-invoicing/developer-portal";
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"https://authority.test/api/", "https://authority.test/api"},
      {"http://127.0.0.1:8443//", "http://127.0.0.1:8443"},
      {"http://localhost:9000/base", "http://localhost:9000/base"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.1.evil.test", published},
      {"http://127.0.0.1@evil.test", published},
      {"http://example.test", published},
      {"ftp://127.0.0.1", published},
      {"", published},
  };
  for (const auto& c : cases) {
    files::TempDir dir;
    EXPECT_EQ(load_in(dir, {{"TAVEK_ZATCA_SANDBOX_BASE", c.value}}).ZATCA_SANDBOX_BASE, c.expected)
        << c.value;
  }
  files::TempDir dir;
  const ServerConfig plain = load_in(dir, {});
  EXPECT_EQ(plain.ZATCA_SANDBOX_BASE, published);
  EXPECT_EQ(plain.ZATCA_CA_FILE, "");
  EXPECT_EQ(load_in(dir, {{"TAVEK_ZATCA_CA_FILE", "/tmp/ca.pem"}}).ZATCA_CA_FILE, "/tmp/ca.pem");
}

}  // namespace
}  // namespace tavek::server
