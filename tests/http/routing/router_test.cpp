// The route table's matching on requests built in memory: the first route that matches answers, an
// unknown path gets the JSON 404, and a table that reads the body reads it before any path.
#include "server/http/routing/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/http/core/error_guard.h"
#include "server/http/core/handler.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using RouterTest = testing::HttpWorld;

TEST_F(RouterTest, RouteTableFirstMatchWinsAndUnknownPathsGetTheJson404) {
  std::string hit;
  RouteTable t;
  t.full_match("/api/tech/orders/", "/access", Role::None,
               [&](Handler&, const RouteMatch& m) { hit = "access:" + m.groups.at(0); })
      .prefix("/api/tech/orders/", Role::None,
              [&](Handler&, const RouteMatch& m) { hit = "order:" + m.last_segment(); })
      .prefix_suffix("/api/admin/tenants/", "/diagnostics", Role::None,
                     [&](Handler&, const RouteMatch& m) { hit = "diag:" + m.segment(3); })
      .exact("/api/health", Role::None, [&](Handler&, const RouteMatch&) { hit = "health"; });
  struct {
    const char* path;
    const char* hit;
  } cases[] = {{"/api/tech/orders/7/access", "access:7"},
               {"/api/tech/orders/a/b/access", "order:access"},
               {"/api/tech/orders//access", "order:access"},
               {"/api/tech/orders/a/b", "order:b"},
               {"/api/tech/orders/", "order:orders"},
               {"/api/admin/tenants/12/diagnostics", "diag:12"},
               {"/api/health", "health"},
               {"/api/health/", ""}};
  for (const auto& c : cases) {
    hit.clear();
    Request req = make("GET", c.path);
    Reply reply;
    Handler h(req, reply);
    t.dispatch(h, c.path);
    EXPECT_EQ(hit, c.hit) << c.path;
    if (std::string(c.hit).empty()) {
      EXPECT_EQ(reply.status(), 404);
      EXPECT_EQ(reply.body(), "{\"error\": \"API غير موجود\"}");
    }
  }
}

TEST_F(RouterTest, TablesThatReadTheBodyFirstRefuseABadBodyOnAnUnknownPath) {
  Request req =
      make("PUT", "/api/unknown", {{"Host", "localhost"}, {"Content-Length", "3"}}, "127.0.0.1", "{x}");
  Reply r = run(req);
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(json::parse(r.body())["error"], "صيغة JSON غير صحيحة");
}

TEST_F(RouterTest, ARouteThatReadsItsOwnBodyRunsItsGateFirst) {
  make_database(1);
  RouteTable t;
  t.reads_body()
      .exact("/api/client/own", Role::Institution, [](Handler& h, RouteMatch& m) { m.body = h.body(); })
      .own_body()
      .exact("/api/client/read", Role::Institution, [](Handler&, const RouteMatch&) {});
  struct {
    const char* path;
    int status;
    const char* error;
  } cases[] = {{"/api/client/own", 401, "الرجاء تسجيل الدخول"},
               {"/api/client/read", 400, "صيغة JSON غير صحيحة"},
               {"/api/client/other", 400, "صيغة JSON غير صحيحة"}};
  for (const auto& c : cases) {
    Request req = make("POST", c.path, {{"Host", "localhost"}, {"Content-Length", "3"}}, "127.0.0.1", "{x}");
    Reply reply;
    Handler h(req, reply);
    api_guard(h, [&] { t.dispatch(h, c.path); });
    EXPECT_EQ(reply.status(), c.status) << c.path;
    EXPECT_EQ(json::parse(reply.body())["error"], c.error) << c.path;
  }
}

}  // namespace
}  // namespace tavek::http
