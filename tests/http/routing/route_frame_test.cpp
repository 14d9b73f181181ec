// The frame every route stands on: role gates run by the table, the path-id reader, body members,
// the hand-written full-match matcher, the locked section and the answers to refusals.
#include "server/http/routing/route_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "base/refusal.h"
#include "server/http/core/error_guard.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/router.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using testing::HttpWorld;

std::string error_of(const Reply& r) { return json::parse(r.body())["error"].get<std::string>(); }

class RouteFrame : public HttpWorld {
 protected:
  // Runs one table on a request built in memory; the reply is whatever the table wrote.
  Reply dispatch(const RouteTable& t, const std::string& path, const std::string& token = {},
                 const std::string& body = {}) {
    std::vector<Header> headers = {{"Host", "localhost"}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) headers.push_back({"Content-Length", std::to_string(body.size())});
    Request req = make("POST", path, headers, "127.0.0.1", body);
    Reply reply;
    Handler h(req, reply);
    api_guard(h, [&] { t.dispatch(h, path); });
    return reply;
  }

  std::string tech_token(std::int64_t tenant, const std::string& tech) {
    return security::new_session(security::session_stores().tech_sessions, Json::array({tenant, tech}), 720,
                                 90);
  }
};

TEST_F(RouteFrame, GatesRunBeforeTheHandlerAndBeforeTheId) {
  make_database(3);  // a token unknown in memory is looked for in the technician session table
  std::string seen;
  RouteTable t;
  t.reads_body()
      .exact("/api/client/x", Role::Institution,
             [&](Handler&, const RouteMatch& m) { seen = "tenant " + std::to_string(*m.tenant_id); })
      .exact("/api/client/session", Role::Institution, [&](Handler&, const RouteMatch&) { seen = "session"; })
      .refusal("انتهت جلسة الدخول")
      .prefix("/api/admin/tenants/", Role::Owner,
              [&](Handler&, const RouteMatch& m) {
                seen = "owner " + std::to_string(path_id(m, "معرف المؤسسة غير صحيح"));
              })
      .exact("/api/tech/orders", Role::Technician,
             [&](Handler&, const RouteMatch& m) { seen = "tech " + m.tech->tech_id; });
  const std::string client = client_session(3);
  const std::string owner = owner_session();
  const std::string tech = tech_token(3, "t9");
  struct {
    const char* path;
    std::string token;
    int status;
    std::string outcome;  // the handler's trace, or the refusal text
  } cases[] = {
      {"/api/client/x", client, 200, "tenant 3"},
      {"/api/client/x", "", 401, "الرجاء تسجيل الدخول"},
      {"/api/client/x", owner, 401, "الرجاء تسجيل الدخول"},
      {"/api/client/x", tech, 401, "الرجاء تسجيل الدخول"},
      {"/api/client/session", "", 401, "انتهت جلسة الدخول"},
      {"/api/admin/tenants/7", owner, 200, "owner 7"},
      {"/api/admin/tenants/7", client, 401, "دخول المالك مطلوب"},
      {"/api/admin/tenants/x", "", 401, "دخول المالك مطلوب"},
      {"/api/admin/tenants/x", owner, 400, "معرف المؤسسة غير صحيح"},
      {"/api/admin/tenants/12345678901234567890", owner, 400, "معرف المؤسسة غير صحيح"},
      {"/api/tech/orders", tech, 200, "tech t9"},
      {"/api/tech/orders", client, 401, "الرجاء تسجيل دخول الفني"},
  };
  for (const auto& c : cases) {
    seen.clear();
    Reply r = dispatch(t, c.path, c.token);
    if (c.status == 200) {
      EXPECT_EQ(seen, c.outcome) << c.path;
    } else {
      EXPECT_EQ(seen, "") << c.path;
      EXPECT_EQ(r.status(), c.status) << c.path;
      EXPECT_EQ(r.body(), "{\"error\": \"" + c.outcome + "\"}") << c.path;
    }
  }
}

TEST_F(RouteFrame, TableTextForARole) {
  RouteTable t;
  t.role_refusal(Role::Technician, "انتهت جلسة الفني")
      .exact("/api/tech/session", Role::Technician, [](Handler&, const RouteMatch&) {});
  Reply r = dispatch(t, "/api/tech/session");
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(error_of(r), "انتهت جلسة الفني");
}

TEST_F(RouteFrame, PathIdForms) {
  struct {
    const char* path;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"/api/admin/tenants/42", 42},
      {"/api/admin/tenants/42/x/repair", 42},
      {"//api/admin/tenants/42//", 42},
      {"/api/admin/tenants/+7/repair", 7},
      {"/api/admin/tenants/-3", -3},
      {"/api/admin/tenants/007", 7},
      {"/api/admin/tenants/9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"/api/admin/tenants/-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"/api/admin/tenants/9223372036854775808", std::nullopt},
      {"/api/admin/tenants/12345678901234567890", std::nullopt},
      {"/api/admin/tenants/", std::nullopt},
      {"/api/admin/tenants/repair", std::nullopt},
      {"/api/admin/tenants/+", std::nullopt},
      {"/api/admin/tenants/1.5", std::nullopt},
      {"/api/admin/tenants/ 1", std::nullopt},
      {"/api/admin/tenants/1e3", std::nullopt},
      {"/api/admin/tenants/٣", std::nullopt},
      {"/api/admin/tenants/0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    RouteMatch m;
    m.path = c.path;
    if (c.id) {
      EXPECT_EQ(path_id(m, "bad"), *c.id) << c.path;
    } else {
      try {
        path_id(m, "رقم غير صحيح");
        ADD_FAILURE() << c.path;
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "رقم غير صحيح");
      }
    }
  }
}

TEST_F(RouteFrame, BodyMembersAndTheObjectRule) {
  RouteMatch none;
  EXPECT_EQ(object_body(none), Json::object());
  for (const char* text : {"[1]", "3", "null", "\"x\""}) {
    RouteMatch m;
    m.body = json::parse(text);
    EXPECT_THROW(object_body(m), ValueError) << text;
  }
  const Json body = json::parse(
      R"({"s": " a ", "empty": "", "null": null, "f": false, "t": true, "zero": 0, "n": 12, "d": 1.5,
          "list": [], "obj": {}, "full": [1]})");
  struct {
    const char* name;
    const char* text;
  } cases[] = {{"s", " a "}, {"empty", ""}, {"null", ""}, {"f", ""},   {"t", "True"},   {"zero", ""},
               {"n", "12"},  {"d", "1.5"},  {"list", ""}, {"obj", ""}, {"full", "[1]"}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(body_text(body, c.name), c.text) << c.name;

  // A large member handed on leaves the body; the rest stays readable.
  RouteMatch m;
  m.body = json::parse(R"({"data": {"orders": [1, 2]}, "baseRevision": 4})");
  EXPECT_EQ(take_body_member(m, "data"), json::parse(R"({"orders": [1, 2]})"));
  EXPECT_EQ(body_member(object_body(m), "baseRevision"), 4);
  EXPECT_EQ(take_body_member(m, "missing"), nullptr);
  EXPECT_EQ(take_body_member(none, "data"), nullptr);
}

TEST_F(RouteFrame, FullMatchTakesOnePieceAndSurvivesAVeryLongPath) {
  std::string seen;
  RouteTable t;
  t.full_match("/api/client/orders/", "/assignment-action", Role::None,
               [&](Handler&, const RouteMatch& m) { seen = m.groups.at(0); });
  struct {
    std::string path;
    std::string piece;  // "" for the 404
  } cases[] = {
      {"/api/client/orders/o-1/assignment-action", "o-1"},
      {"/api/client/orders/a/b/assignment-action", ""},
      {"/api/client/orders//assignment-action", ""},
      {"/api/client/orders/assignment-action", ""},
      {"/api/client/orders/x/assignment-action/", ""},
      {"/api/client/orders/" + std::string(60000, 'a') + "/assignment-action", std::string(60000, 'a')},
      {"/api/client/orders/" + std::string(60000, 'a') + "/", ""}};
  for (const auto& c : cases) {
    seen.clear();
    Reply r;
    // A thread of default size: the matcher must not recurse per character.
    std::thread([&] { r = dispatch(t, c.path); }).join();
    EXPECT_EQ(seen, c.piece) << c.path.substr(0, 60);
    if (c.piece.empty()) {
      EXPECT_EQ(r.status(), 404) << c.path.substr(0, 60);
    }
  }
}

TEST_F(RouteFrame, ARefusalIsAnsweredWithItsKindsStatusAndItsMembers) {
  struct {
    RefusalKind kind;
    int status;
  } kinds[] = {{RefusalKind::Invalid, 400},   {RefusalKind::Unauthorized, 401},
               {RefusalKind::Forbidden, 403}, {RefusalKind::NotFound, 404},
               {RefusalKind::Conflict, 409},  {RefusalKind::PreconditionRequired, 428},
               {RefusalKind::TooMany, 429},   {RefusalKind::Failed, 500}};
  for (const auto& k : kinds) {
    RouteTable t;
    t.exact("/api/x", Role::None, [&](Handler& h, const RouteMatch&) {
      h.json(200, Json::object({{"half", "written"}}));
      throw Refusal(k.kind, "مرفوض", Json::object({{"retryAfter", 5}, {"accessState", "withdrawn"}}));
    });
    Reply r = dispatch(t, "/api/x");
    EXPECT_EQ(r.status(), k.status);
    EXPECT_EQ(r.body(), "{\"error\": \"مرفوض\", \"retryAfter\": 5, \"accessState\": \"withdrawn\"}");
  }
}

}  // namespace
}  // namespace tavek::http
