// The outbound HTTP client against a scriptable loopback peer: caps, stalls, refusals, redirects,
// certificate checks, the exact bytes on the wire and the abort flag.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/ports.h"
#include "tests/support/test_ca.h"

namespace tavek::http_client {
namespace {

using fakes::FakeGateway;
using fakes::Fault;
using Ms = std::chrono::milliseconds;

Request get(const FakeGateway& peer, const std::string& path) {
  Request r;
  r.url = peer.url() + path;
  r.ca_file = testing::TestCa::shared().ca_file.string();
  r.connect_timeout_ms = 3000;
  r.idle_timeout_ms = 3000;
  return r;
}

FakeGateway::Options plain() {
  FakeGateway::Options o;
  o.tls = false;
  return o;
}

TEST(HttpClient, BodyCapAtTheBoundary) {
  FakeGateway peer;
  Fault f;
  f.body = std::string(1000, 'x');
  peer.script("/cap", f);
  struct Case {
    std::size_t cap;
    bool cut;
    std::size_t kept;
  } cases[] = {{1000, false, 1000}, {999, true, 999}, {1, true, 1}, {4096, false, 1000}};
  for (const auto& c : cases) {
    Request r = get(peer, "/cap");
    r.body_cap = c.cap;
    Reply reply = perform(r);
    EXPECT_EQ(reply.status, 200) << c.cap;
    EXPECT_EQ(reply.cut, c.cut) << c.cap;
    EXPECT_EQ(reply.body, std::string(c.kept, 'x')) << c.cap;
  }
}

// A peer that never ends its header block is refused, not read into memory without end (libcurl
// holds the headers of one answer to 300 KiB).
TEST(HttpClient, AnAnswerWithoutEndToItsHeadersIsRefused) {
  FakeGateway peer(plain());
  Fault many;
  for (int i = 0; i < 1100; ++i)
    many.headers.push_back({"X-Filler-" + std::to_string(i), std::string(1000, 'h')});
  peer.script("/many", many);
  Fault some;
  for (int i = 0; i < 200; ++i)
    some.headers.push_back({"X-Filler-" + std::to_string(i), std::string(1000, 'h')});
  peer.script("/some", some);
  EXPECT_THROW(perform(get(peer, "/many")), Error);
  EXPECT_EQ(perform(get(peer, "/some")).status, 200);
}

TEST(HttpClient, StallTimeOutOnHeldHeadersAndMidBodyButNotOnASteadyDrip) {
  FakeGateway peer(plain());
  Fault held;
  held.delay_ms = 5000;
  peer.script("/held", held);
  Fault mid;
  mid.body = std::string(200, 'y');
  mid.stall_after = 50;
  mid.stall_ms = 5000;
  peer.script("/mid", mid);
  Fault drip;
  drip.body = std::string(40, 'z');
  drip.drip_bytes = 4;
  drip.drip_ms = 100;  // one second in all, never 300 ms without a byte
  peer.script("/drip", drip);

  for (const char* path : {"/held", "/mid"}) {
    Request r = get(peer, path);
    r.idle_timeout_ms = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(perform(r), Error) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(2500)) << path;
  }
  Request r = get(peer, "/drip");
  r.idle_timeout_ms = 300;
  Reply reply = perform(r);
  EXPECT_EQ(reply.body, std::string(40, 'z'));
}

TEST(HttpClient, RefusedConnectionRaisesCurlsText) {
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(tavek::testing::free_port()) + "/x";  // nothing listens there
  try {
    perform(r);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, ARedirectIsReturnedAndItsTargetNeverContacted) {
  FakeGateway peer;
  Fault f;
  f.status = 302;
  f.headers = {{"Location", peer.url() + "/elsewhere"}};
  peer.script("/from", f);
  Reply reply = perform(get(peer, "/from"));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), peer.url() + "/elsewhere");
  EXPECT_TRUE(peer.requests_to("/elsewhere").empty());
}

TEST(HttpClient, CertificatesAreAlwaysChecked) {
  const auto& ca = testing::TestCa::shared();
  FakeGateway::Options stranger;
  stranger.cert = ca.untrusted;
  FakeGateway::Options wrong_name;
  wrong_name.cert = ca.other_name;
  FakeGateway untrusted(stranger), misnamed(wrong_name), good;

  for (FakeGateway* peer : {&untrusted, &misnamed}) {
    EXPECT_THROW(perform(get(*peer, "/x")), Error) << peer->url();
    EXPECT_TRUE(peer->requests().empty());
  }
  // The system's store does not know the test CA either.
  Request system_store = get(good, "/x");
  system_store.ca_file.clear();
  EXPECT_THROW(perform(system_store), Error);
  EXPECT_EQ(perform(get(good, "/x")).status, 404);
  // localhost is in the certificate too.
  Request by_name = get(good, "/x");
  by_name.url = "https://localhost:" + std::to_string(good.port()) + "/x";
  EXPECT_EQ(perform(by_name).status, 404);
}

TEST(HttpClient, TheWireCarriesExactlyWhatWasAsked) {
  FakeGateway peer;
  Request big = get(peer, "/upload");
  big.method = "POST";
  big.body = std::string(2 * 1024 * 1024, 'b');
  big.headers = {{"X-One", "1"}};
  perform(big);
  Request as_written = get(peer, "/a/../b?q=1");
  perform(as_written);
  Request put = get(peer, "/put");
  put.method = "PUT";
  put.body = std::string();
  perform(put);

  auto upload = peer.requests_to("/upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_FALSE(upload[0].header("Expect"));
  EXPECT_FALSE(upload[0].header("Content-Type"));  // never a form unless asked
  EXPECT_EQ(upload[0].header("Content-Length"), std::to_string(2 * 1024 * 1024));
  EXPECT_EQ(upload[0].header("X-One"), "1");
  EXPECT_EQ(upload[0].body.size(), 2u * 1024 * 1024);
  auto climbed = peer.requests_to("/a/../b");
  ASSERT_EQ(climbed.size(), 1u);
  EXPECT_EQ(climbed[0].target, "/a/../b?q=1");
  auto empty = peer.requests_to("/put");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].method, "PUT");
  EXPECT_EQ(empty[0].header("Content-Length"), "0");
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  FakeGateway peer;
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3)}) {
    Request r = get(peer, "/h");
    r.headers = {{"X-Value", bad}};
    EXPECT_THROW(perform(r), Error);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, AbortEndsAHeldCallWithinASecond) {
  FakeGateway peer(plain());
  Fault held;
  held.delay_ms = 10000;
  peer.script("/held", held);
  std::atomic<bool> abort{false};
  Request r = get(peer, "/held");
  r.idle_timeout_ms = 60000;
  r.abort = &abort;
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(200));
    abort = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(perform(r), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(1200));
  stopper.join();
}

TEST(HttpClient, ProxyFromTheEnvironmentButNeverForLoopback) {
  FakeGateway proxy(plain()), target(plain());
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Request remote = get(target, "/x");
  remote.url = "http://gateway.invalid/x";
  Reply via_proxy = perform(remote);
  Request loopback = get(target, "/direct");
  perform(loopback);
  Request none = remote;
  none.proxy = Proxy::None;
  EXPECT_THROW(perform(none), Error);  // the name resolves nowhere without the proxy
  ::unsetenv("http_proxy");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://gateway.invalid/x");
  EXPECT_EQ(via_proxy.status, 404);
  EXPECT_EQ(target.requests_to("/direct").size(), 1u);
}

TEST(HttpClient, ASinkLearnsTheStatusBeforeTheBodyAndCanStopIt) {
  FakeGateway peer;
  Fault empty;
  empty.status = 204;
  peer.script("/empty", empty);
  Fault long_body;
  long_body.status = 404;
  long_body.body = std::string(300000, 'y');
  peer.script("/long", long_body);
  Fault dripped;
  dripped.body = "abcdefghij";
  dripped.drip_bytes = 3;
  dripped.drip_ms = 10;
  peer.script("/drip", dripped);

  struct Seen {
    std::vector<std::string> events;
    BodySink sink(bool want_body) {
      BodySink s;
      s.on_head = [this, want_body](int status, const std::vector<Header>&) {
        events.push_back("head " + std::to_string(status));
        return want_body;
      };
      s.on_data = [this](std::string_view piece) {
        events.push_back(std::string(piece));
        return true;
      };
      return s;
    }
  };
  {
    Seen seen;
    const Reply r = perform(get(peer, "/empty"), seen.sink(true));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(seen.events, std::vector<std::string>{"head 204"});
  }
  {
    Seen seen;
    const Reply r = perform(get(peer, "/long"), seen.sink(false));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.cut);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(seen.events, std::vector<std::string>{"head 404"});
  }
  {
    Seen seen;
    const Reply r = perform(get(peer, "/drip"), seen.sink(true));
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events.front(), "head 200");
    std::string joined;
    for (std::size_t i = 1; i < seen.events.size(); ++i) joined += seen.events[i];
    EXPECT_EQ(joined, "abcdefghij");
    EXPECT_FALSE(r.cut);
  }
  // A sink's own failure comes out of the call as it was thrown.
  BodySink throwing;
  throwing.on_data = [](std::string_view) -> bool { throw std::logic_error("sink full"); };
  try {
    perform(get(peer, "/drip"), throwing);
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sink full");
  }
}

TEST(HttpClient, SchemeLimitsRefuseBeforeConnecting) {
  FakeGateway tls_peer;
  FakeGateway plain_peer(plain());
  struct Case {
    std::string url;
    Schemes schemes;
    bool allowed;
  } cases[] = {
      {tls_peer.url() + "/ok", Schemes::Https, true},
      {plain_peer.url() + "/ok", Schemes::Https, false},
      {plain_peer.url() + "/ok", Schemes::HttpsOrLoopbackHttp, true},
      {"http://192.0.2.1:9/ok", Schemes::HttpsOrLoopbackHttp, false},
      {"ftp://127.0.0.1/ok", Schemes::HttpsOrLoopbackHttp, false},
      {"file:///etc/hostname", Schemes::Https, false},
  };
  for (const auto& c : cases) {
    Request r = get(tls_peer, "/");
    r.url = c.url;
    r.schemes = c.schemes;
    if (c.allowed) {
      EXPECT_EQ(perform(r).status, 404) << c.url;
    } else {
      EXPECT_THROW(perform(r), Error) << c.url;
    }
  }
  EXPECT_EQ(plain_peer.requests().size(), 1u);
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "10.0.0.1", "127.0.0.1.evil.test", "128.0.0.1", "127.0.0", "127.0.0.256", "::2"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace tavek::http_client
