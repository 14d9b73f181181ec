// The health probe against peers that answer well, badly, slowly or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "launcher/health.h"
#include "tests/launcher/fake_peer.h"

namespace tavek::launcher {
namespace {

using testing::FakePeer;

const Installation kInst{"/nonexistent", "0123456789abcdef0123456789abcdef01234567"};
const std::string kReport = R"({"ok": true, "version": "1.1.0", "build": "RC2.11.16", "instanceId": ")" +
                            kInst.INSTANCE_ID + R"(", "runProfile": "normal", "note": "تافك"})";

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A port nothing listens on (the system's choice, closed again).
int dead_port() {
  FakePeer p("");
  return p.port();
}

TEST(HealthProbe, OnlyAPlain200JsonAnswerCounts) {
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> answer;  // the JSON text expected back, or no answer
  } cases[] = {
      {"match", FakePeer::http(200, kReport, "OK"), kReport},
      {"empty object", FakePeer::http(200, "{}"), "{}"},
      {"array", FakePeer::http(200, "[1]"), "[1]"},
      {"404", FakePeer::http(404, kReport), std::nullopt},
      {"500", FakePeer::http(500, kReport), std::nullopt},
      {"201", FakePeer::http(201, kReport), std::nullopt},
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", std::nullopt},
      {"301", "HTTP/1.0 301 Moved\r\nLocation: /api/health2\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"not JSON", FakePeer::http(200, "<html>ok</html>"), std::nullopt},
      {"invalid UTF-8", FakePeer::http(200, "{\"version\": \"\xff\"}"), std::nullopt},
      {"byte-order mark", FakePeer::http(200, "\xEF\xBB\xBF" + kReport), std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.reply);
    auto h = get_health(peer.port());
    ASSERT_EQ(h.has_value(), c.answer.has_value());
    if (h) {
      EXPECT_EQ(json::spaced(*h), *c.answer);
    }
    EXPECT_EQ(health_is_current_instance(h, kInst), std::string(c.name) == "match");
  }
}

TEST(HealthProbe, PeersThatDoNotAnswerGiveNoAnswerInBoundedTime) {
  {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_health(dead_port()));
    EXPECT_LT(seconds_since(t), 0.5);
  }
  {
    FakePeer silent("", FakePeer::Mode::Silent);
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_health(silent.port(), 0.18));
    EXPECT_LT(seconds_since(t), 0.9);  // about one time-out, not the one-second cap
    EXPECT_EQ(silent.connections(), 1);
  }
  // A peer that sends a byte every 100 ms never stalls a single wait, and a 2 MiB body never ends
  // within the cap: both are cut off by the bounds of the whole exchange.
  FakePeer trickle(FakePeer::http(200, kReport), FakePeer::Mode::Trickle);
  FakePeer huge(FakePeer::http(200, "[" + std::string(2 * 1024 * 1024, ' ') + "1]"));
  for (const FakePeer* p : {&trickle, &huge}) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_health(p->port()));
    EXPECT_LT(seconds_since(t), 1.5);
    if (p == &trickle) {
      EXPECT_GE(seconds_since(t), 0.9);  // ended by the bound of the whole exchange
    }
  }
}

TEST(HealthProbe, ProxySettingsAreNeverConsulted) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, dead.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  FakePeer peer(FakePeer::http(200, kReport));
  EXPECT_TRUE(health_is_current_instance(get_health(peer.port()), kInst));
  for (const char* n : names) ::unsetenv(n);
  ::unsetenv("no_proxy");
}

platform::Child child(std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  return platform::Child::start(o);
}

TEST(WaitHealth, EndsOnAMatchTheChildsEndOrTheDeadline) {
  FakePeer peer(FakePeer::http(200, kReport));
  platform::Child running = child({"sleep", "30"});

  EXPECT_FALSE(wait_health(kInst, running, peer.port(), 0));
  EXPECT_FALSE(wait_health(kInst, running, peer.port(), -1));
  EXPECT_EQ(peer.connections(), 0);  // no probe at all

  auto h = wait_health(kInst, running, peer.port(), 30);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at("note"), "تافك");
  EXPECT_EQ(peer.connections(), 1);  // the first match, at once

  FakePeer foreign(FakePeer::http(200, R"({"version": "1.1.0"})"));
  const auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_health(kInst, running, foreign.port(), 0.5));
  EXPECT_GE(seconds_since(t), 0.5);
  EXPECT_GE(foreign.connections(), 2);

  platform::Child ending = child({"true"});
  ASSERT_TRUE(ending.wait(30));
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_health(kInst, ending, dead_port(), 30));
  EXPECT_LT(seconds_since(t2), 5.0);  // long before the deadline
  running.kill();
  running.wait(30);
}

}  // namespace
}  // namespace tavek::launcher
