#pragma once
// A program folder with a database for the sign-in and account routes: cheap hashes, planted
// tenants, POST requests run through the whole handler in memory, and the audit rows to look at.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/security/process_lock.h"
#include "server/security/secrets.h"
#include "server/security/throttle.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "tests/http/http_world.h"

namespace tavek::http::testing {

inline constexpr std::int64_t kCheapIterations = 1000;

class AccountWorld : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    configure({});
    store::init_db();
  }

  // The configuration of the test folder with the given settings, hashing cheaply.
  void configure(platform::Environment env) {
    env.emplace("TAVEK_PORT", "8765");
    server::ServerConfig c = server::ServerConfig::load(env, dir_.path());
    c.PBKDF2_ITERATIONS = kCheapIterations;
    server::install_config(std::move(c));
  }

  static std::string cheap_hash(const std::string& secret) {
    return security::hash_secret(secret, kCheapIterations);
  }

  void plant_tenant(std::int64_t id, const std::string& code, const std::string& access_code,
                    bool hashed = true) {
    store::Connection c = store::conn();
    c.execute("INSERT INTO tenants(id,tenant_code,name,phone,created_at,access_code) VALUES(?,?,?,?,?,?)",
              Json::array({id, code, "مؤسسة " + std::to_string(id), "0500000000", "2026-01-01T08:00:00",
                           hashed ? cheap_hash(access_code) : access_code}));
    c.commit();
  }

  struct Post {
    std::string path;
    Json body = Json::object();
    std::string token;
    std::string peer = "127.0.0.1";
  };
  // The whole handler (admission, body, table) on a POST built in memory.
  static Reply post(const Post& p) { return post_raw(p, json::spaced(p.body)); }
  static Reply post_raw(const Post& p, const std::string& raw, bool with_length = true) {
    std::vector<Header> headers;
    headers.push_back({"Host", p.peer == "127.0.0.1" ? "localhost" : "192.168.1.20:8765"});
    if (!p.token.empty()) headers.push_back({"Authorization", "Bearer " + p.token});
    if (with_length) headers.push_back({"Content-Length", std::to_string(raw.size())});
    return run(make("POST", p.path, headers, p.peer, raw));
  }
  static Json reply_json(const Reply& r) { return json::parse(r.body()); }
  static std::string error_of(const Reply& r) { return reply_json(r).value("error", std::string()); }

  // Audit rows as "actor action tenant detail", oldest first.
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    for (const auto& row : store::conn().query("SELECT * FROM audit ORDER BY id")) {
      out.push_back(row["actor"].get<std::string>() + " " + row["action"].get<std::string>() + " " +
                    (row["tenant_id"].is_null() ? std::string("-")
                                                : std::to_string(row["tenant_id"].get<std::int64_t>())) +
                    " " + row["detail"].get<std::string>());
    }
    return out;
  }

  static std::size_t guards() {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    return security::login_guards().size();
  }
};

}  // namespace tavek::http::testing
