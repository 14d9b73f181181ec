// The built server refuses what would starve it, with settings that make each refusal take
// seconds: headers past their time-out and bodies below their minimum rate are cut with nothing
// run, an address past its connection cap is closed at once while other addresses (and this
// computer) are answered, a request past the memory budget gets the JSON 503 before its body is
// read, and a body that ends short of its length, or is badly chunked, is answered 400 and never
// served.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/store/open_connection.h"
#include "tests/http/server_program.h"

namespace tavek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kOwnerKey = "owner-key-of-the-test";
const std::string kBusy = R"({"error": "الخادم مشغول بطلبات أخرى الآن، يرجى المحاولة بعد قليل"})";

// What became of a connection within the wait: it sent bytes, it was closed without a reply, or it
// stays open and silent.
enum class Fate { Reply, Closed, Open };

Fate fate_of(RawConnection& c, std::chrono::milliseconds wait) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Fate::Open;
  char byte;
  return ::recv(c.fd(), &byte, 1, MSG_PEEK) > 0 ? Fate::Reply : Fate::Closed;
}

class ListenerGuards : public ::testing::Test {
 protected:
  static std::map<std::string, std::string> env(const ProgramFolder& folder, std::uint16_t port) {
    auto e = folder.environment(port);
    e["TAVEK_ADMIN_KEY"] = kOwnerKey;
    e["TAVEK_HEADER_TIMEOUT_SECONDS"] = "1";
    e["TAVEK_BODY_MIN_BYTES_PER_SECOND"] = "1000";
    e["TAVEK_MAX_CONNECTIONS_PER_ADDRESS"] = "2";
    e["TAVEK_REQUEST_MEMORY_MB"] = "4";
    return e;
  }
  void SetUp() override { ASSERT_TRUE(server_.started()) << files::read(errors_).value_or(""); }
  void TearDown() override {
    server_.process().signal(SIGINT);
    EXPECT_EQ(server_.process().wait_exit(), 0);
  }
  int health(const char* source = nullptr) {
    RawConnection c(port_, "127.0.0.1", source);
    c.send(api_request("GET", "/api/health", ""));
    return parse_reply(c.read_all()).status;
  }
  // An institution and its signed-in session.
  std::string institution() {
    const std::string owner = owner_token(server_, kOwnerKey);
    const Json tenant = create_institution(server_, owner, "مؤسسة الصيانة", "first-code");
    return institution_token(server_, tenant.at("tenantCode").get<std::string>(), "first-code");
  }
  int session_status(const std::string& token) {
    return server_.send(api_request("GET", "/api/client/session", token)).status;
  }

  ProgramFolder folder_;
  const std::uint16_t port_ = free_port();
  const fs::path errors_ = folder_.root() / "server-stderr.txt";
  RunningServer server_{folder_, port_, env(folder_, port_), DetachedConsole{errors_}};
};

TEST_F(ListenerGuards, HeadersPastTheirTimeOutAreCutWhileOthersAreAnswered) {
  RawConnection slow(port_);
  slow.send("GET /api/health HTTP/1.1\r\n");
  Fate fate = Fate::Open;
  const auto start = Clock::now();
  // One header line every 200 ms would go on for ever; the time-out counts from the first byte.
  while (fate == Fate::Open && Clock::now() - start < 15s) {
    slow.send("X-Slow: 1\r\n");
    EXPECT_EQ(health(), 200);
    fate = fate_of(slow, 200ms);
  }
  EXPECT_EQ(fate, Fate::Closed);
}

TEST_F(ListenerGuards, ABodyBelowTheMinimumRateIsCutAndNothingRuns) {
  const std::string token = institution();
  const std::string logout = "POST /api/client/logout HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Length: 100000\r\n\r\n{\"a\": \"";
  RawConnection slow(port_);
  slow.send(logout);
  Fate fate = Fate::Open;
  const auto start = Clock::now();
  while (fate == Fate::Open && Clock::now() - start < 15s) {
    slow.send(std::string(50, 'x'));  // 250 bytes a second, a quarter of the minimum
    fate = fate_of(slow, 200ms);
  }
  EXPECT_EQ(fate, Fate::Closed);
  EXPECT_EQ(session_status(token), 200);  // the sign-out never ran

  // A body that keeps up with the rate arrives, however long it takes in all.
  const std::string body = R"({"pad": ")" + std::string(2900, 'p') + R"("})";
  RawConnection steady(port_);
  steady.send("POST /api/client/logout HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    std::this_thread::sleep_for(400ms);
    steady.send(body.substr(at, 1000));
  }
  EXPECT_EQ(parse_reply(steady.read_all()).status, 200);
  EXPECT_EQ(session_status(token), 401);
}

TEST_F(ListenerGuards, AnAddressPastItsCapIsClosedAtOnceAndOthersAreAnswered) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_, "127.0.0.1", "127.0.0.2"));
    held.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  RawConnection third(port_, "127.0.0.1", "127.0.0.2");
  third.send("GET /api/health HTTP/1.1\r\n");
  EXPECT_EQ(fate_of(third, 900ms), Fate::Closed);
  EXPECT_EQ(health("127.0.0.3"), 200);
  EXPECT_EQ(health(), 200);
  // 127.0.0.1 has no cap of its own.
  std::vector<std::unique_ptr<RawConnection>> local;
  for (int i = 0; i < 3; ++i) {
    local.push_back(std::make_unique<RawConnection>(port_));
    local.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  EXPECT_EQ(health(), 200);

  // The address is answered again once one of its connections has ended.
  held.pop_back();
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    try {
      status = health("127.0.0.2");
    } catch (const std::exception&) {
    }
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ListenerGuards, PastTheMemoryBudgetTheReplyIs503BeforeTheBodyIsRead) {
  const std::string token = institution();
  const auto revision = [&] {
    const RawReply data = server_.send(api_request("GET", "/api/client/data", token));
    EXPECT_EQ(data.status, 200);
    return data.status == 200 ? json::parse(data.body).at("revision") : Json();
  };
  const Json before = revision();
  // A body announced larger than the whole budget: refused on its header block alone.
  RawConnection big(port_);
  big.send("PUT /api/client/data HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 8388608\r\n\r\n");
  const RawReply refused = parse_reply(big.read_all());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kBusy);
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");

  // Header lines that together outgrow the budget.
  std::string head = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 100; ++i)
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'h') + "\r\n";
  RawConnection wide(port_);
  wide.send(head + "\r\n");
  const RawReply wide_reply = parse_reply(wide.read_all());
  EXPECT_EQ(wide_reply.status, 503);
  EXPECT_EQ(wide_reply.body, kBusy);

  EXPECT_EQ(revision(), before);
  EXPECT_EQ(health(), 200);
}

TEST_F(ListenerGuards, ARequestThatDidNotArriveWholeIsNeverServed) {
  const std::string token = institution();
  const std::string head =
      "POST /api/client/logout HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token;
  struct Case {
    const char* name;
    std::string request;
    bool half_close;  // the client ends its side and waits for the reply
    int status;       // 0: closed without one
  };
  const std::vector<Case> cases = {
      {"short body, half-closed", head + "\r\nContent-Length: 50\r\n\r\n{}", true, 400},
      {"short body, closed", head + "\r\nContent-Length: 50\r\n\r\n{}", false, 0},
      {"bad chunk size", head + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false, 400},
      {"chunk without its line end", head + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n", false,
       400},
      {"chunked body cut short", head + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", true, 400},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    conn.send(c.request);
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    if (c.status == 0) {
      conn.close();
    } else {
      const RawReply r = parse_reply(conn.read_all());
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_NE(r.body.find("Bad Request"), std::string::npos) << c.name;
    }
    EXPECT_EQ(session_status(token), 200) << c.name;
  }
  // The same sign-out sent whole runs.
  const RawReply whole = server_.send(head + "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(session_status(token), 401);
}

}  // namespace
}  // namespace tavek::testing
