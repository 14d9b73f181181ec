#pragma once
// A stand-in technician gateway on 127.0.0.1, HTTPS with the tests' own CA or plain HTTP, one thread
// per connection. It speaks the relay protocol (register, long poll, respond, notify), lets a test
// play the phone side (submit a relayed request, get the server's answer), records every request it
// receives, and can be told to misbehave on any path (scripted faults). Tests that need nothing but
// a scriptable HTTP peer use it too.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "tests/support/test_ca.h"

namespace tavek::fakes {

struct Recorded {
  std::string method;
  std::string target;  // exactly as the request line gave it
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // First header of that name regardless of letter case; none when absent.
  std::optional<std::string> header(const std::string& name) const;
};

// One scripted answer. Unset members keep the ordinary answer's behaviour where there is one.
struct Fault {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", ...}
  int delay_ms = 0;                                          // before anything is sent back
  std::size_t stall_after = std::string::npos;               // body bytes sent before a stall...
  int stall_ms = 0;                                          // ...of this long (then the rest)
  std::size_t drip_bytes = 0;                                // send the body in pieces of this size...
  int drip_ms = 0;                                           // ...this far apart
  bool close_without_reply = false;  // drop the connection before any byte of an answer
  int times = -1;                    // requests it applies to; -1: every one
  // Before anything else, wait until the test lets one request through this gate (release).
  std::string hold;
  // After the hold and the delay, answer as the gateway ordinarily would (the rest is unused).
  bool then_serve = false;
};

class FakeGateway {
 public:
  struct Options {
    bool tls = true;
    // Default: the shared test CA's loopback certificate.
    std::optional<testing::CertPair> cert;
    std::string credential = "gateway-credential-1";
    // Served below this path ("" or e.g. "/relay/v1").
    std::string base_path;
    // 0: a port of the system's choice.
    int port = 0;
  };

  FakeGateway();
  explicit FakeGateway(Options options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" (or http) followed by the base path.
  std::string url() const;

  // A fault for a path (as the client sends it, base path included; the query is not part of it).
  void script(const std::string& path, Fault fault);
  void clear_scripts();
  // Lets `count` requests waiting at (or yet to reach) the gate through.
  void release(const std::string& gate, int count = 1);
  // Waits until `count` requests wait at the gate at once.
  bool wait_held(const std::string& gate, int count, std::chrono::milliseconds timeout) const;
  // A bridge token the gateway no longer accepts.
  void revoke(const std::string& bridge_token);
  std::vector<std::string> issued_tokens() const;

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  // Waits until at least `count` requests reached the path.
  bool wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

  // Answers every poll waiting now without a request. A poller that gave up (its call aborted) leaves
  // its poll waiting here, and that poll would take the next request with it.
  void end_polls();

  // Phone side: queues a relayed request for the next poll; the future gets the RelayResponse
  // that the server posts with the same requestId (text form; "" when the request has none).
  std::future<Json> submit(Json relay_request);
  // Bodies of /bridge/notify, parsed.
  std::vector<Json> notifications() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavek::fakes
