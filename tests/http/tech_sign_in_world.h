/*
 * Plants tenants, technicians and accounts straight into the store, then lets a test sign in and
 * out through posted requests and check the outcome from the inside. A test normally starts from
 * the token a sign-in returns and hands it to the session lookup, the in-memory check or the
 * sign-out. The sessions and login guards are process-wide state, so the helpers that read them
 * directly take the process lock first. The security key setting and the key cache are also
 * shared, which is why both ends of a test reset the cache.
 */
#pragma once
// Institutions 1 and 2 with tenant 1's technicians and their accounts hashed cheaply (see
// plant_technicians), with the technician's sign-in and sign-out through the whole handler and what
// the tests read of sessions, login guards and accounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_text.h"
#include "server/config.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/request_view.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/sign_in.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/account_world.h"

namespace tavek::http::testing {

// The 120 repeated letters and the 8 characters of the tail make up the length, so a change to
// either part changes what t6's account is tested with.
inline const std::string kLong = std::string(120, 'k') + "long-128";  // 128 characters

class TechSignInWorld : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    // The setting comes before the cache reset, so that a key cached under an earlier setting is
    // not carried into this test.
    configure({{"TAVEK_SECURITY_KEY", "tech-sign-in-test"}});
    security::reset_security_key_cache();
    server::reset_run_time_state();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    // Tenant 2 gets no technicians here; a test that needs them there calls plant_technicians(2)
    // itself.
    plant_technicians(1);
  }
  void TearDown() override {
    // The hook outlives the fixture, so one left set would run in the next test, possibly with
    // captures that are gone.
    technicians::set_between_tech_sign_in_sections(nullptr);
    security::reset_security_key_cache();
    AccountWorld::TearDown();
  }

  static Reply tech_login(const Json& body, const std::string& peer = "127.0.0.1") {
    return post({"/api/tech/login", body, "", peer});
  }
  // The technician signs in with the number 00042, while the account is stored under the id 101. A
  // wrong password can be passed to make the sign-in fail.
  static Json salem(const std::string& password = "pass-42") {
    return {{"subscriber_id", "TV-000001"}, {"technician_id", "00042"}, {"password", password}};
  }
  // A refused sign-in marks the test as failed but does not stop it; a reply object without a
  // token gives an empty string.
  static std::string signed_in(const std::string& password = "pass-42") {
    Reply r = tech_login(salem(password));
    EXPECT_EQ(r.status(), 200) << r.body();
    return reply_json(r).value("token", std::string());
  }
  static Reply tech_logout(const std::string& token) {
    return post({"/api/tech/logout", Json::object(), token});
  }

  static std::optional<technicians::TechSession> session_of(const std::string& token) {
    security::RequestView view;
    // Answers the exact name Authorization and gives an empty string for other headers, as if they
    // had not been sent.
    view.header = [token](std::string_view name) {
      return name == "Authorization" ? "Bearer " + token : std::string();
    };
    return technicians::tech_session(view);
  }
  // Looks at the map itself instead of going through tech_session as session_of does.
  static bool in_memory(const std::string& token) {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    return security::session_stores().tech_sessions.count(token) > 0;
  }
  static void exec(const std::string& sql, const Json& args = Json::array()) {
    store::Connection c = store::conn();
    c.execute(sql, args);
    c.commit();
  }
  // The query must return a row and should select a single integer column, as a COUNT does,
  // because the optional is dereferenced unchecked.
  static std::int64_t rows(const std::string& sql, const Json& args = Json::array()) {
    return store::conn().query_one(sql, args)->begin()->get<std::int64_t>();
  }
  // Returns the stored hash, not the password. The technician must have an account, so t4 cannot
  // be asked for.
  static std::string account_code(const std::string& tech) {
    return store::conn()
        .query_one("SELECT access_code FROM technician_accounts WHERE tenant_id=1 AND tech_id=?",
                   Json::array({tech}))
        ->at("access_code")
        .get<std::string>();
  }
  // A key without a guard counts as 0 failures.
  static std::size_t failures(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    const auto& all = security::login_guards();
    const auto it = all.find(key);
    return it == all.end() ? 0 : it->second.failures.size();
  }

  // Tenant 1's technicians: 101 (00042) active, t2 paused, t3 without status, t4 without account, t5
  // with a disabled account, t6 with a password of 128 characters. Nobody has number 00099.
  static void plant_technicians(std::int64_t tenant, Json extra_assets = Json::array()) {
    Json data = store::empty_data("شركة الاختبار");
    data["company"]["city"] = "جدة";
    // Id 101 is a number here and the others are text; the account rows below use the text "101"
    // for it.
    data["techs"] = Json::array({
        {{"id", 101}, {"techNumber", "00042"}, {"name", "سالم"}, {"status", "active"}},
        {{"id", "t2"}, {"techNumber", "00007"}, {"name", "ماجد"}, {"status", "paused"}},
        {{"id", "t3"}, {"techNumber", "00008"}, {"name", "فهد"}},
        {{"id", "t4"}, {"techNumber", "00009"}, {"name", "علي"}, {"status", "active"}},
        {{"id", "t5"}, {"techNumber", "00010"}, {"name", "خالد"}, {"status", "active"}},
        {{"id", "t6"}, {"techNumber", "00011"}, {"name", "نواف"}, {"status", "active"}},
    });
    data["assets"] = std::move(extra_assets);
    store::Connection c = store::conn();
    store::persist_normalized_data(c, tenant, data);
    for (const auto& [tech, code, enabled] :
         std::vector<std::tuple<std::string, std::string, int>>{{"101", "pass-42", 1},
                                                                {"t2", "pass-7", 1},
                                                                {"t3", "pass-8", 1},
                                                                {"t5", "pass-10", 0},
                                                                {"t6", kLong, 1}}) {
      c.execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(?,?,?,?,?)",
          Json::array({tenant, tech, cheap_hash(code), enabled, "2026-01-01T08:00:00"}));
    }
    c.commit();
  }
};

}  // namespace tavek::http::testing
