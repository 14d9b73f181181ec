#include "base/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace tavek::http_client {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop looks at the abort flag and the stall clock.
constexpr int kPollMs = 25;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Transfer {
  CURL* handle = nullptr;
  Reply reply;
  std::size_t cap = 0;
  std::size_t error_cap = 0;
  bool cap_chosen = false;
  bool overflow = false;
  std::uint64_t header_bytes = 0;
  const BodySink* sink = nullptr;
  bool head_told = false;
  // A sink's exception, kept until libcurl has returned (it must not cross libcurl's frames).
  std::exception_ptr failure;
};

long response_code(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Tells the sink the final status once; false when the sink wants no body.
bool tell_head(Transfer* t) {
  if (t->head_told) return true;
  t->head_told = true;
  t->reply.status = static_cast<int>(response_code(t->handle));
  try {
    if (t->sink->on_head && !t->sink->on_head(t->reply.status, t->reply.headers)) {
      t->reply.cut = true;
      t->overflow = true;
      return false;
    }
  } catch (...) {
    t->failure = std::current_exception();
    t->overflow = true;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->sink) {
    if (!tell_head(t)) return 0;
    try {
      if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
        t->reply.cut = true;
        t->overflow = true;
        return 0;
      }
    } catch (...) {
      t->failure = std::current_exception();
      t->overflow = true;
      return 0;
    }
    return n;
  }
  if (!t->cap_chosen) {
    // The status is known by the first body byte.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if ((code < 200 || code > 299) && t->error_cap < t->cap) t->cap = t->error_cap;
    t->cap_chosen = true;
  }
  std::size_t room = t->cap - t->reply.body.size();
  if (n > room) {
    t->reply.body.append(data, room);
    t->reply.cut = true;
    t->overflow = true;
    return 0;  // stops the transfer: what lies beyond the cap is never read
  }
  t->reply.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->header_bytes += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::starts_with(line, "HTTP/")) {
    // A new status line: an interim answer's headers are not the final answer's.
    t->reply.headers.clear();
    return n;
  }
  if (line.empty()) {
    // The end of a header block: the final answer's (not an interim 1xx) goes to a sink at once.
    if (t->sink && response_code(t->handle) >= 200 && !tell_head(t)) return 0;
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header h;
  h.name = std::string(line.substr(0, colon));
  h.value = text::trim(line.substr(colon + 1));
  t->reply.headers.push_back(std::move(h));
  return n;
}

std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
  std::string out = host;
  curl_free(host);
  return out;
}

[[noreturn]] void fail_curl(CURLcode code, const char* errbuf) {
  std::string msg = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  throw Error(msg);
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw Error(std::string(what) + ": " + curl_easy_strerror(code));
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  std::string want = text::ascii_lower(name);
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!text::starts_with(h, "127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part = std::string_view(h).substr(i, dot - i);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

namespace {

std::string url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return "";
  std::string out = text::ascii_lower(scheme);
  curl_free(scheme);
  return out;
}

// The schemes a call may use, as libcurl's list; refuses the address when its own is not among them.
const char* allowed_protocols(const Request& request) {
  if (request.schemes == Schemes::HttpOrHttps) return "http,https";
  const std::string scheme = url_scheme(request.url);
  if (scheme == "https") return "https";
  if (scheme == "http" && request.schemes == Schemes::HttpsOrLoopbackHttp &&
      is_loopback_host(url_host(request.url))) {
    return "http";
  }
  throw Error(
      "address refused: only HTTPS" +
      std::string(request.schemes == Schemes::HttpsOrLoopbackHttp ? " (or HTTP to a loopback host)" : "") +
      " is allowed");
}

// A header or method that could end a line or hold a NUL would let the caller's text write
// request lines of its own.
void refuse_unsendable(const Request& request) {
  for (const auto& h : request.headers) {
    if (has_line_break_or_nul(h.name) || has_line_break_or_nul(h.value) || h.name.empty() ||
        h.name.find(':') != std::string::npos) {
      throw Error("request header refused: line break, NUL or colon in a header");
    }
  }
  if (request.method.empty() || has_line_break_or_nul(request.method) ||
      request.method.find(' ') != std::string::npos) {
    throw Error("request method refused");
  }
}

// Address, schemes, redirects, TLS, time limits, proxy and the callbacks that fill t.
void set_connection_options(CURL* h, const Request& request, const char* protocols, char* errbuf,
                            Transfer* t) {
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf), "error buffer");
  check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()), "URL");
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols), "protocols");
  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
  check(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L), "path");
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "signals");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "TLS peer");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "TLS host");
  if (!request.ca_file.empty()) {
    check(curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()), "CA file");
    // The build's default CA folder would still be trusted beside the file: the file alone is.
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "CA folder");
  }
  check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms)),
        "connect");
  if (request.total_timeout_ms > 0)
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms)), "deadline");
  // Compressed answers are not asked for: a cap must count the bytes the peer sends.
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body");
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, t), "body");
  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "headers");
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, t), "headers");
  if (request.proxy == Proxy::None || is_loopback_host(url_host(request.url))) {
    check(curl_easy_setopt(h, CURLOPT_PROXY, ""), "proxy");
    check(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"), "proxy");
  }
}

// The method and the body; true when a body (perhaps of no bytes) is sent.
bool set_method_and_body(CURL* h, const Request& request) {
  const std::string& m = request.method;
  if (m == "HEAD") {
    check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L), "method");
  } else if (m == "GET" && !request.body) {
    check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "method");
  } else {
    check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()), "method");
  }
  // A method that ordinarily carries a body says it has none, so that no peer waits for one.
  static const std::string kNoBytes;
  const bool empty_body = !request.body && (m == "POST" || m == "PUT" || m == "PATCH");
  const bool sends_body = (request.body && m != "HEAD") || empty_body;
  if (sends_body) {
    const std::string& bytes = request.body ? *request.body : kNoBytes;
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size())), "body");
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data()), "body");
  }
  return sends_body;
}

// The request's header lines, kept until the call ends.
struct HeaderList {
  curl_slist* head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (!next) throw Error("out of memory for request headers");
    head = next;
  }
};

void set_headers(CURL* h, const Request& request, bool sends_body, HeaderList& list) {
  bool has_content_type = false;
  for (const auto& hd : request.headers) {
    if (text::ascii_lower(hd.name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
    list.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  list.add("Expect:");
  // libcurl would otherwise call every body a form.
  if (sends_body && !has_content_type) list.add("Content-Type:");
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.head), "headers");
}

// The stall clock: throws once no byte has moved either way for the idle time-out. It starts once
// connected; before that the connect time-out governs.
class StallWatch {
 public:
  explicit StallWatch(const Request& request)
      : idle_timeout_ms_(request.idle_timeout_ms),
        idle_limit_(std::chrono::milliseconds(request.idle_timeout_ms)) {}

  void watch(CURL* h, std::uint64_t header_bytes) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0 || idle_timeout_ms_ <= 0) return;
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    auto now = SteadyClock::now();
    if (!last_move_ || up != last_up_ || down != last_down_ || header_bytes != last_headers_) {
      last_move_ = now;
      last_up_ = up;
      last_down_ = down;
      last_headers_ = header_bytes;
    } else if (now - *last_move_ >= idle_limit_) {
      throw Error("Operation timed out: no data moved for " + std::to_string(idle_timeout_ms_) +
                  " milliseconds");
    }
  }

 private:
  const std::int64_t idle_timeout_ms_;
  const std::chrono::milliseconds idle_limit_;
  std::optional<SteadyClock::time_point> last_move_;
  curl_off_t last_up_ = -1, last_down_ = -1;
  std::uint64_t last_headers_ = 0;
};

// Drives the transfer until libcurl is done with it, looking at the abort flag and the stall clock
// in between.
void run_transfer(CURLM* multi, CURL* h, const Request& request, const Transfer& t) {
  StallWatch stall(request);
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
    if (running == 0) break;
    if (request.abort && request.abort->load()) throw Error("aborted");
    stall.watch(h, t.header_bytes);
    int numfds = 0;
    mc = curl_multi_poll(multi, nullptr, 0, kPollMs, &numfds);
    if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
  }
}

// The transfer's outcome: the reply, or the failure of libcurl or of the sink.
Reply finish_transfer(CURLM* multi, CURL* h, Transfer& t, const char* errbuf, const BodySink* sink) {
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (t.failure) std::rethrow_exception(t.failure);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.overflow)) fail_curl(result, errbuf);
  // An answer whose header block never reached the sink (none came, or it had no end) still tells
  // the sink its status before the call returns.
  if (sink && !t.head_told && response_code(h) >= 200) {
    tell_head(&t);
    if (t.failure) std::rethrow_exception(t.failure);
  }
  t.reply.status = static_cast<int>(response_code(h));
  return std::move(t.reply);
}

Reply perform_call(const Request& request, const BodySink* sink) {
  refuse_unsendable(request);
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw Error("HTTP client could not be created");
  CURL* h = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.handle = h;
  t.cap = request.body_cap;
  t.error_cap = request.error_body_cap;
  t.sink = sink;
  const char* protocols = allowed_protocols(request);
  set_connection_options(h, request, protocols, errbuf, &t);
  const bool sends_body = set_method_and_body(h, request);
  HeaderList list;
  set_headers(h, request, sends_body, list);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) throw Error("HTTP client could not start the call");
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};
  run_transfer(multi.get(), h, request, t);
  return finish_transfer(multi.get(), h, t, errbuf, sink);
}

}  // namespace

Reply perform(const Request& request) { return perform_call(request, nullptr); }

Reply perform(const Request& request, const BodySink& sink) { return perform_call(request, &sink); }

}  // namespace tavek::http_client
