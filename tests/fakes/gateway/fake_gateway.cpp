/*
 * Runs an in-process HTTP or HTTPS server whose requests all pass through State::serve: it records
 * the request, plays a scripted fault if one matches the path, and otherwise answers by the relay
 * protocol. A relayed request travels from submit through the queue to a poll, and the posted
 * response comes back through the promise kept under its requestId. The test's thread and the
 * connection threads share State under one mutex, and one condition variable serves every wait, so
 * a change that someone may wait for must be followed by notify_all. On destruction the waits are
 * woken before the server is stopped and joined.
 */
#include "tests/fakes/gateway/fake_gateway.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/value.h"
#include "tests/fakes/thread_per_connection.h"

namespace tavek::fakes {

namespace {

using Clock = std::chrono::steady_clock;

// Drops the server side of a connection before any answer is written: the client sees the
// connection close without a status line.
void shutdown_peer(const std::string& addr, int port) {
  // The handler is given no socket, only the peer's address and port, so the process's own
  // descriptors are searched for the connection with that peer. The scan starts after the three
  // standard streams; descriptors that are not connected sockets fail getpeername and are passed
  // over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    int p = -1;
    if (ss.ss_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
      p = ntohs(s->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
      p = ntohs(s->sin6_port);
    } else {
      continue;
    }
    // Shut down but not closed: the descriptor still belongs to httplib, and closing it here would
    // let its number be reused while httplib holds it.
    if (p == port && addr == text) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> Recorded::header(const std::string& name) const {
  std::string want = text::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (text::ascii_lower(k) == want) return v;
  }
  return std::nullopt;
}

struct FakeGateway::State {
  // Set before the listener starts and not changed afterwards, so serve reads it without the lock.
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;

  // Guards the members below it. It is not recursive: pause and take_fault lock it themselves and
  // must be called without it.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<Recorded> recorded;
  // In the order they were added. The first one for the path with uses left wins, so an unlimited
  // one hides later ones for the same path.
  std::vector<std::pair<std::string, Fault>> scripts;
  std::vector<std::string> tokens;
  std::vector<std::string> revoked;
  std::deque<Json> queue;
  // Promises by requestId, from submit until the matching respond or the destructor.
  std::map<std::string, std::promise<Json>> waiting;
  std::vector<Json> notes;
  // Passes left at each gate. They may be granted before a request arrives and are kept until
  // used.
  std::map<std::string, int> released;
  std::uint64_t poll_round = 0;
  std::map<std::string, int> holding;

  // Sleeps, but ends early when the gateway stops.
  void pause(int ms) {
    // The wait gives up the mutex, so other requests go on meanwhile; the predicate keeps
    // unrelated notifications from cutting the sleep short.
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  // Picks and counts down under one lock, so two parallel requests cannot both take the last use.
  // With times = 2 the count goes 2, 1, 0 and the third request moves on to a later script or the
  // ordinary answer; -1 is never counted down. The caller gets a copy.
  std::optional<Fault> take_fault(const std::string& path) {
    std::lock_guard<std::mutex> l(m);
    for (auto& [p, f] : scripts) {
      if (p != path || f.times == 0) continue;
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  // The fault's hold and delay.
  void wait_fault(const Fault& f) {
    if (!f.hold.empty()) {
      std::unique_lock<std::mutex> l(m);
      ++holding[f.hold];
      // Wakes wait_held, which watches this count.
      cv.notify_all();
      cv.wait(l, [&] { return stopping || released[f.hold] > 0; });
      // Each request uses up one pass: after release(gate, 2) two waiting requests go on and a
      // third stays. On stopping they all go on and no pass is taken.
      if (!stopping) --released[f.hold];
      --holding[f.hold];
    }
    if (f.delay_ms > 0) pause(f.delay_ms);
  }

  void answer_fault(const httplib::Request& req, httplib::Response& res, const Fault& f) {
    // Comes first because status, headers and body have no meaning once the connection is gone.
    if (f.close_without_reply) {
      shutdown_peer(req.remote_addr, req.remote_port);
      return;
    }
    res.status = f.status;
    for (const auto& [k, v] : f.headers) res.set_header(k, v);
    if (f.stall_after == std::string::npos && f.drip_bytes == 0) {
      res.set_content(f.body, f.content_type);
      return;
    }
    // httplib calls the provider after the handler has returned, so the body is shared and the
    // fault copied instead of referring to the caller's objects.
    auto body = std::make_shared<std::string>(f.body);
    res.set_content_provider(
        body->size(), f.content_type,
        [this, body, f](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          std::size_t end = body->size();
          // Each call sends one piece, up to the nearer of stall point and drip size. With a body
          // of 10, stall_after 4 and drip_bytes 3 the pieces end at 3, 4, 7 and 10: a drip pause
          // after 3 and 7, the stall after 4, nothing after 10.
          if (f.stall_after != std::string::npos && offset < f.stall_after) {
            end = std::min(end, f.stall_after);
          }
          if (f.drip_bytes > 0) end = std::min(end, offset + f.drip_bytes);
          if (end > offset && !sink.write(body->data() + offset, end - offset)) return false;
          if (f.stall_after != std::string::npos && end == f.stall_after && offset < end) {
            pause(f.stall_ms);
          } else if (f.drip_bytes > 0 && end < body->size()) {
            pause(f.drip_ms);
          }
          // False makes httplib give up the rest of the body, so a slow drip does not hold up the
          // destructor.
          std::lock_guard<std::mutex> l(m);
          return !stopping;
        });
  }

  std::string bearer(const httplib::Request& req) {
    std::string a = req.get_header_value("Authorization");
    // 7 is the length of "Bearer ". A missing header or another scheme gives an empty string,
    // which token_ok refuses.
    return text::starts_with(a, "Bearer ") ? a.substr(7) : std::string();
  }

  bool token_ok(const std::string& t) {
    std::lock_guard<std::mutex> l(m);
    return !t.empty() && std::find(tokens.begin(), tokens.end(), t) != tokens.end() &&
           std::find(revoked.begin(), revoked.end(), t) == revoked.end();
  }

  static void json_reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json::spaced(body), "application/json");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    // Cut from the raw target and not decoded, so scripts match what the client sent. Without a
    // '?' find gives npos and the whole target is kept.
    r.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.headers) {
      // httplib adds the peer's address as a header of its own; it was never sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.at = Clock::now();
    {
      // Recorded before any fault is played, so wait_for sees a request that is still held at a
      // gate.
      std::lock_guard<std::mutex> l(m);
      recorded.push_back(r);
    }
    cv.notify_all();
    if (auto f = take_fault(r.path)) {
      wait_fault(*f);
      if (!f->then_serve) return answer_fault(req, res, *f);
    }
    const std::string& base = options.base_path;
    // With base "/relay/v1", "/relay/v1/bridge/poll" becomes "/bridge/poll". A path outside the
    // base leaves p empty and ends in the 404 below.
    std::string p = text::starts_with(r.path, base) ? r.path.substr(base.size()) : std::string();
    if (p == "/bridge/register" && req.method == "POST") {
      if (bearer(req) != options.credential)
        return json_reply(res, 401, {{"error", "unknown gateway credential"}});
      std::string token;
      {
        // Number and insertion share one lock, so parallel registrations get different tokens; the
        // first is "bridge-token-1".
        std::lock_guard<std::mutex> l(m);
        token = "bridge-token-" + std::to_string(tokens.size() + 1);
        tokens.push_back(token);
      }
      return json_reply(res, 200, {{"bridgeToken", token}});
    }
    bool bridge_path = p == "/bridge/poll" || p == "/bridge/respond" || p == "/bridge/notify";
    if (!bridge_path) return json_reply(res, 404, {{"error", "no such path"}});
    if (!token_ok(bearer(req))) return json_reply(res, 401, {{"error", "bridge token not accepted"}});
    if (p == "/bridge/poll") {
      double wait = 0;
      // In seconds, fractions allowed: 2.5 becomes 2500 ms. Missing or unreadable counts as 0,
      // which answers at once.
      if (req.has_param("wait")) wait = text::parse_decimal(req.get_param_value("wait")).value_or(0);
      auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(wait * 1000));
      std::unique_lock<std::mutex> l(m);
      // Read under the same lock the wait uses, so an end_polls from here on is noticed.
      const std::uint64_t round = poll_round;
      cv.wait_until(l, deadline, [&] { return stopping || !queue.empty() || poll_round != round; });
      // A poll ended by end_polls leaves the queue alone even if a request has come in, so the
      // next poll gets it.
      if (queue.empty() || poll_round != round) {
        l.unlock();
        return json_reply(res, 200, Json::object());
      }
      Json item = queue.front();
      queue.pop_front();
      l.unlock();
      return json_reply(res, 200, {{"request", item}});
    }
    auto parsed = json::try_parse(req.body);
    if (p == "/bridge/respond") {
      std::string id = parsed ? value::text_form(value::member(*parsed, "requestId")) : std::string();
      std::lock_guard<std::mutex> l(m);
      auto it = waiting.find(id);
      // An id nobody waits for, or a second response to the same one, is ignored and still
      // answered with ok. The entry is erased because a promise can be fulfilled only once.
      if (it != waiting.end()) {
        it->second.set_value(parsed ? *parsed : Json());
        waiting.erase(it);
      }
    } else {
      std::lock_guard<std::mutex> l(m);
      notes.push_back(parsed ? *parsed : Json());
    }
    return json_reply(res, 200, {{"ok", true}});
  }
};

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The handler and the listener keep a plain pointer: a shared_ptr in the handler would make
  // State own itself through the server. It stays valid because the destructor joins the listener
  // before State goes.
  State* s = state_.get();
  if (s->options.tls) {
    testing::CertPair cert = s->options.cert.value_or(testing::TestCa::shared().loopback);
    s->server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  } else {
    s->server = std::make_unique<httplib::Server>();
  }
  if (!s->server->is_valid()) throw std::runtime_error("fake gateway: server could not be set up");
  // Without it every answer waits for the client's delayed acknowledgement.
  s->server->set_tcp_nodelay(true);
  s->server->new_task_queue = [] { return new fakes::ThreadPerConnection(); };
  // One request per connection, so a connection's thread ends with its answer.
  s->server->set_keep_alive_max_count(1);
  s->server->set_read_timeout(30, 0);
  s->server->set_payload_max_length(64u * 1024 * 1024);
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); };
  s->server->Get(".*", handler);
  s->server->Post(".*", handler);
  s->server->Put(".*", handler);
  s->server->Delete(".*", handler);
  s->server->Patch(".*", handler);
  if (s->options.port > 0) {
    // Bound before the listener thread starts, so port() and url() are valid as soon as the
    // constructor returns.
    if (!s->server->bind_to_port("127.0.0.1", s->options.port))
      throw std::runtime_error("fake gateway: port taken");
    s->port = s->options.port;
  } else {
    s->port = s->server->bind_to_any_port("127.0.0.1");
  }
  if (s->port <= 0) throw std::runtime_error("fake gateway: no port");
  s->listener = std::thread([s] { s->server->listen_after_bind(); });
  // stop() does nothing before the loop runs, so the loop must be running before anyone can stop it.
  while (!s->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard<std::mutex> l(state_->m);
    state_->stopping = true;
    // Fulfilled with an empty Json, so a test still holding the future gets a value instead of a
    // broken_promise exception.
    for (auto& [id, p] : state_->waiting) p.set_value(Json());
    state_->waiting.clear();
  }
  // Must come before stop and join: the listen loop ends by joining the connection threads, and
  // one still waiting at a gate would block that forever.
  state_->cv.notify_all();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int FakeGateway::port() const { return state_->port; }

std::string FakeGateway::url() const {
  return std::string(state_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port) + state_->options.base_path;
}

void FakeGateway::script(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->scripts.emplace_back(path, std::move(fault));
}

void FakeGateway::clear_scripts() {
  // Faults already taken are copies, so a request held at a gate stays held and still needs its
  // release.
  std::lock_guard<std::mutex> l(state_->m);
  state_->scripts.clear();
}

void FakeGateway::release(const std::string& gate, int count) {
  {
    std::lock_guard<std::mutex> l(state_->m);
    state_->released[gate] += count;
  }
  state_->cv.notify_all();
}

bool FakeGateway::wait_held(const std::string& gate, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->m);
  return state_->cv.wait_for(l, timeout, [&] { return state_->holding[gate] >= count; });
}

void FakeGateway::revoke(const std::string& bridge_token) {
  std::lock_guard<std::mutex> l(state_->m);
  // Checked when a request arrives: a poll already waiting has passed the check and can still be
  // handed a request.
  state_->revoked.push_back(bridge_token);
}

std::vector<std::string> FakeGateway::issued_tokens() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->tokens;
}

std::vector<Recorded> FakeGateway::requests() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->recorded;
}

std::vector<Recorded> FakeGateway::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeGateway::wait_for(const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->m);
  return state_->cv.wait_for(l, timeout, [&] {
    // Counts from the gateway's start, not from this call, so earlier requests to the path are
    // included.
    std::size_t n = 0;
    for (const auto& r : state_->recorded) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

void FakeGateway::end_polls() {
  {
    std::lock_guard<std::mutex> l(state_->m);
    // Polls waiting now hold the old number and return; a poll that arrives later reads the new
    // one and waits as usual.
    ++state_->poll_round;
  }
  state_->cv.notify_all();
}

std::future<Json> FakeGateway::submit(Json relay_request) {
  std::string id = value::text_form(value::member(relay_request, "requestId"));
  std::future<Json> f;
  {
    // Promise and queue entry go in under one lock, so no poll can hand the request out before its
    // response has somewhere to go.
    std::lock_guard<std::mutex> l(state_->m);
    std::promise<Json> p;
    f = p.get_future();
    // Ids must differ among requests still waiting: a second one replaces the first promise, whose
    // future then throws broken_promise.
    state_->waiting[id] = std::move(p);
    state_->queue.push_back(std::move(relay_request));
  }
  state_->cv.notify_all();
  return f;
}

std::vector<Json> FakeGateway::notifications() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->notes;
}

}  // namespace tavek::fakes
