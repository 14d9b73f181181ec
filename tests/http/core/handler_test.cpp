// JSON replies, the body reader and the error guard, on requests built in memory.
#include "server/http/core/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/json_text.h"
#include "server/http/core/error_guard.h"
#include "server/http/core/error_log.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using testing::HttpWorld;

class HandlerTest : public HttpWorld {
 protected:
  // The body reader's verdict on one request: the parsed value, or the guard's status and message.
  struct Outcome {
    int status = 200;
    std::string error;
    Json value;
  };
  Outcome read_body(const std::string& path, std::vector<Header> headers, std::string body = {}) {
    headers.insert(headers.begin(), {"Host", "localhost"});
    Request req = make("POST", path, headers, "127.0.0.1", std::move(body));
    Reply reply;
    Handler h(req, reply);
    Outcome out;
    api_guard(h, [&] { out.value = h.body(); });
    if (reply.started()) {
      out.status = reply.status();
      out.error = json::parse(reply.body())["error"].get<std::string>();
    }
    return out;
  }
};

TEST_F(HandlerTest, JsonReplyForm) {
  Request req = make("GET", "/api/x");
  for (const Json& empty : {Json(nullptr), Json::array(), Json::object(), Json(0), Json(""), Json(false)}) {
    Reply r;
    Handler(req, r).json(200, empty);
    EXPECT_EQ(r.body(), "{}");
    EXPECT_EQ(r.header("Content-Length"), "2");
  }
  Reply r;
  Json payload = Json::object();
  payload["error"] = "خطأ";
  payload["n"] = 1;
  Handler(req, r).json(409, payload);
  EXPECT_EQ(r.status(), 409);
  EXPECT_EQ(r.reason(), "Conflict");
  EXPECT_EQ(r.body(), "{\"error\": \"خطأ\", \"n\": 1}");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body().size()));
  ASSERT_EQ(r.headers().size(), 13u);
  EXPECT_EQ(r.headers()[0].name, "Server");
  EXPECT_EQ(r.headers()[0].value, "TavekProV110/1.1.0");
  EXPECT_EQ(r.headers()[1].name, "Date");
  EXPECT_EQ(r.headers()[2].value, "application/json; charset=utf-8");
  EXPECT_EQ(r.headers()[4].name, "Cache-Control");
  EXPECT_EQ(r.headers()[4].value, "no-store");
  EXPECT_EQ(r.headers()[5].name, "Cache-Control");
  EXPECT_EQ(r.headers()[5].value, "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(r.headers()[12].name, "Content-Security-Policy");
}

TEST_F(HandlerTest, BodyLimitsByPath) {
  struct Case {
    const char* path;
    const char* length;
    int status;
    const char* error;
  } cases[] = {
      {"/api/client/login", "524288", 200, ""},
      {"/api/client/login", "524289", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/tech/logout", "524289", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/admin/tenants", "524289", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/client/legal/accept", "524289", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/tech/session", "524289", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/tech/orders/5", "20971520", 200, ""},
      {"/api/tech/orders/5", "20971521", 413, "حجم الطلب يتجاوز الحد المسموح (20 MB)"},
      {"/api/client/data", "67108865", 413, "حجم الطلب يتجاوز الحد المسموح (64 MB)"},
      {"/api/client/data", "-1", 413, "حجم الطلب يتجاوز الحد المسموح (64 MB)"},
      {"/api/client/login", "-1", 413, "حجم الطلب يتجاوز الحد المسموح (1 MB)"},
      {"/api/client/data", "abc", 400, "طول الطلب غير صحيح"},
      {"/api/client/data", "99999999999999999999999", 413, "حجم الطلب يتجاوز الحد المسموح (64 MB)"},
      {"/api/client/data", "1.5", 400, "طول الطلب غير صحيح"},
      {"/api/client/data", " 2 ", 200, ""},
  };
  for (const auto& c : cases) {
    // Bodies of the accepted sizes are not sent: the reader must refuse or accept on the length alone,
    // and a short body is simply what the client sent before closing.
    auto out = read_body(c.path, {{"Content-Length", c.length}}, "{}");
    EXPECT_EQ(out.status, c.status) << c.path << " " << c.length;
    EXPECT_EQ(out.error, c.error) << c.path << " " << c.length;
  }
  install({{"TAVEK_MAX_BODY_BYTES", "1048576"}});
  auto lowered = read_body("/api/tech/orders/5", {{"Content-Length", "1048577"}});
  EXPECT_EQ(lowered.status, 413);
  EXPECT_EQ(lowered.error, "حجم الطلب يتجاوز الحد المسموح (1 MB)");
}

TEST_F(HandlerTest, BodyContent) {
  EXPECT_EQ(read_body("/api/client/login", {}).value, Json::object());
  EXPECT_EQ(read_body("/api/client/login", {{"Content-Length", ""}}).value, Json::object());
  EXPECT_EQ(read_body("/api/x", {{"Content-Length", "7"}}, "[1,\"a\"]").value, Json::parse("[1,\"a\"]"));
  EXPECT_TRUE(read_body("/api/x", {{"Content-Length", "4"}}, "null").value.is_null());
  EXPECT_EQ(read_body("/api/x", {{"Content-Length", "15"}}, "{\"a\":1,\"a\":2} ").value["a"], 2);
  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"}, {"invalid UTF-8", "{\"a\":\"\xC3\"}"}, {"not JSON", "{a}"}};
  for (const auto& b : bad) {
    auto out = read_body("/api/x", {{"Content-Length", std::to_string(b.body.size())}}, b.body);
    EXPECT_EQ(out.status, 400) << b.name;
    EXPECT_EQ(out.error, "صيغة JSON غير صحيحة") << b.name;
  }
}

TEST_F(HandlerTest, GuardAnswersFailuresAndLogsInternalOnes) {
  files::write_in_place(cfg().ERROR_LOG, "[2026-01-01T00:00:00] earlier start-up line\n");
  auto guarded = [&](const std::string& target, std::function<void(Handler&)> route) {
    Request req = make("GET", target, {{"Host", "localhost"}}, "127.0.0.1");
    Reply reply;
    Handler h(req, reply);
    api_guard(h, [&] { route(h); });
    return reply;
  };
  Reply value_error = guarded("/api/x", [](Handler&) { throw ValueError("قيمة غير صحيحة"); });
  EXPECT_EQ(value_error.status(), 400);
  EXPECT_EQ(value_error.body(), "{\"error\": \"قيمة غير صحيحة\"}");
  Reply too_large = guarded("/api/x", [](Handler&) { throw RequestTooLarge("كبير"); });
  EXPECT_EQ(too_large.status(), 413);

  // A failure after the route started its reply still answers 500, and only that.
  Reply first = guarded("/api/a?x=1", [](Handler& h) {
    h.json(200, Json::object({{"ok", true}}));
    throw std::runtime_error("commit failed");
  });
  Reply second = guarded("/api/b", [](Handler&) { throw std::logic_error("it's broken"); });
  std::smatch m1, m2;
  std::string b1 = first.body(), b2 = second.body();
  ASSERT_TRUE(std::regex_match(
      b1, m1, std::regex(R"re(\{"error": "حدث خطأ داخلي. رقم التتبع: ([0-9a-f]{10})"\})re")));
  ASSERT_TRUE(std::regex_match(
      b2, m2, std::regex(R"re(\{"error": "حدث خطأ داخلي. رقم التتبع: ([0-9a-f]{10})"\})re")));
  EXPECT_EQ(first.status(), 500);
  EXPECT_NE(m1[1].str(), m2[1].str());

  std::string log = *files::read(cfg().ERROR_LOG);
  EXPECT_EQ(log.rfind("[2026-01-01T00:00:00] earlier start-up line\n[", 0), 0u);
  std::size_t e1 = log.find("] request=" + m1[1].str() +
                            " ip=127.0.0.1 path=/api/a?x=1 error=std::runtime_error('commit failed')\n");
  std::size_t e2 = log.find("] request=" + m2[1].str() +
                            " ip=127.0.0.1 path=/api/b error=std::logic_error(\"it's broken\")\n");
  ASSERT_NE(e1, std::string::npos);
  ASSERT_NE(e2, std::string::npos);
  EXPECT_LT(e1, e2);
  // Each entry ends with its stack text and an empty line.
  std::string entry1 = log.substr(e1, e2 - e1);
  EXPECT_NE(entry1.find("\nstd::runtime_error('commit failed')\n\n["), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

TEST_F(HandlerTest, GuardSaysUnknownWhenTheLogCannotBeWritten) {
  std::filesystem::create_directories(cfg().ERROR_LOG);  // a folder where the file should be
  Request req = make("GET", "/api/x");
  Reply reply;
  Handler h(req, reply);
  api_guard(h, [] { throw std::runtime_error("x"); });
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(reply.body(), "{\"error\": \"حدث خطأ داخلي. رقم التتبع: unknown\"}");
}

TEST_F(HandlerTest, MethodsAndFrameworkErrors) {
  Reply r = run(make("DELETE", "/client"));
  EXPECT_EQ(r.status(), 501);
  EXPECT_EQ(r.header("Connection"), "close");
  Reply head = run(make("HEAD", "/client"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("<html>client.html</html>").size()));
  EXPECT_EQ(head.body(), "");
  Reply head_api = run(make("HEAD", "/api/health"));
  EXPECT_EQ(head_api.status(), 404);  // HEAD never reaches the API
  EXPECT_EQ(head_api.body(), "");
  Reply missing = run(make("GET", "/nothing-here.html"));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.reason(), "File not found");
  EXPECT_NE(missing.body().find("404"), std::string::npos);
  EXPECT_EQ(missing.headers().back().name, "Content-Security-Policy");
}

}  // namespace
}  // namespace tavek::http
