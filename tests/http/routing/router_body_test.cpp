// A table that reads the body checks it before any path, as ever, but builds its value only for the
// route that reads it, after that route's gate: a caller refused by the gate, a route that never
// reads its body and a path no route holds cost no value, and a value that outgrows its text or the
// memory budget is refused.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/http/core/error_guard.h"
#include "server/http/core/handler.h"
#include "server/http/core/memory_budget.h"
#include "server/http/routing/route_frame.h"
#include "server/http/routing/router.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

class RouterBody : public testing::HttpWorld {
 protected:
  void TearDown() override {
    set_request_memory_budget(std::size_t{1} << 30);
    HttpWorld::TearDown();
  }
  static Reply post(const RouteTable& t, const std::string& path, const std::string& body,
                    const std::string& token) {
    std::vector<Header> headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    Request req = make("POST", path, headers, "127.0.0.1", body);
    Reply reply;
    Handler h(req, reply);
    api_guard(h, [&] { t.dispatch(h, path); });
    return reply;
  }
};

TEST_F(RouterBody, AValueIsBuiltOnlyForTheRouteThatReadsItAfterItsGate) {
  make_database(1);
  const std::string token = client_session(1);
  RouteTable t;
  t.reads_body()
      .exact("/api/client/read", Role::Institution,
             [](Handler& h, RouteMatch& m) {
               h.json(Json{{"members", object_body(m).size()}});
             })
      .exact("/api/client/ignore", Role::None, [](Handler& h, RouteMatch&) {
        h.json(Json{{"ok", true}});
      });
  // A valid body whose value the budget cannot hold.
  const std::string big = R"({"pad": ")" + std::string(100000, 'p') + R"("})";
  set_request_memory_budget(50000);
  const std::string busy = R"({"error": "الخادم مشغول بطلبات أخرى الآن، يرجى المحاولة بعد قليل"})";
  struct {
    const char* name;
    const char* path;
    std::string body;
    bool session;
    int status;
    std::string reply;
  } cases[] = {
      {"refused by the gate", "/api/client/read", big, false, 401, R"({"error": "الرجاء تسجيل الدخول"})"},
      {"passed the gate", "/api/client/read", big, true, 503, busy},
      {"never read", "/api/client/ignore", big, false, 200, R"({"ok": true})"},
      {"unknown path", "/api/client/none", big, false, 404, R"({"error": "API غير موجود"})"},
      {"malformed, still checked first", "/api/client/read", big + "x", false, 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
      {"small enough", "/api/client/read", R"({"a": 1, "b": 2})", true, 200, R"({"members": 2})"},
  };
  for (const auto& c : cases) {
    const Reply r = post(t, c.path, c.body, c.session ? token : "");
    EXPECT_EQ(r.status(), c.status) << c.name;
    EXPECT_EQ(r.body(), c.reply) << c.name;
  }
  EXPECT_EQ(request_memory_in_use(), 0u);
}

TEST_F(RouterBody, AValueThatOutgrowsItsTextIsTooLarge) {
  RouteTable t;
  t.reads_body().exact("/api/client/beacon", Role::None, [](Handler& h, RouteMatch& m) {
    h.json(Json{{"n", object_body(m).size()}});
  });
  std::string lists = "[";
  for (int i = 0; i < 100000; ++i) lists += "[],";
  lists.back() = ']';
  const Reply r = post(t, "/api/client/beacon", lists, "");
  EXPECT_EQ(r.status(), 413);
  EXPECT_EQ(r.body(), R"x({"error": "حجم الطلب يتجاوز الحد المسموح (64 MB)"})x");
}

}  // namespace
}  // namespace tavek::http
