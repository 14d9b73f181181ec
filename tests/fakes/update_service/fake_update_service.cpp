/*
 * Supplies what an update client needs to be tested against: RSA keys that sign manifests into
 * tokens, zip packages written byte by byte, and an HTTPS server on the loopback address that
 * hands both out. A test signs a manifest, stores the token under a channel and the package under
 * a name; State::serve records each request it gets, then plays a scripted fault or looks the
 * content up. Test and connection threads share that state under one mutex. A separate listener
 * only accepts, counts and closes connections.
 */
#include "tests/fakes/update_service/fake_update_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "tests/fakes/thread_per_connection.h"

namespace tavek::fakes::update_service {

namespace {

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// Big-endian without leading zero bytes, the form a JWK wants before base64url: 65537 gives the
// three bytes 01 00 01. OpenSSL allocates the number because bn starts as null, so it is freed
// here.
std::string bn_bytes(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("RSA parameter missing");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::uint32_t crc32(std::string_view data) {
  // Built once, on the first call. Each entry is the result of eight bit steps for one byte value,
  // so the loop below needs one lookup per byte.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Start value and final inversion are part of the zip checksum. They cancel out for empty data,
  // so a folder's checksum is 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Little-endian, as zip wants its numbers; bits above the low 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with "PK".
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

// ---- Signing ----

SigningKey SigningKey::generate(int bits, unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* pkey = nullptr;
  // Stops at the first step that fails. The context takes its own copy of the exponent, so both
  // helpers are freed below on success and failure alike; the free functions accept null.
  bool ok = ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RSA key generation failed");
  SigningKey k;
  // From here k owns the key and its destructor frees it.
  k.pkey_ = pkey;
  return k;
}

SigningKey::~SigningKey() { EVP_PKEY_free(as_pkey(pkey_)); }
// The source is left with null, which the destructor may pass to EVP_PKEY_free.
SigningKey::SigningKey(SigningKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  // The old key moves into o and is freed when o is destroyed; moving a key onto itself changes
  // nothing.
  std::swap(pkey_, o.pkey_);
  return *this;
}

int SigningKey::bits() const { return EVP_PKEY_get_bits(as_pkey(pkey_)); }

Json SigningKey::jwk(bool with_kid) const {
  Json k = Json::object();
  k["kty"] = "RSA";
  k["alg"] = "RS256";
  k["n"] = encoding::base64url_encode(bn_bytes(as_pkey(pkey_), OSSL_PKEY_PARAM_RSA_N));
  k["e"] = encoding::base64url_encode(bn_bytes(as_pkey(pkey_), OSSL_PKEY_PARAM_RSA_E));
  if (with_kid) {
    // The key id as the service computes it, written out here rather than borrowed from the client.
    const std::string text = "{\"e\":\"" + k["e"].get<std::string>() + "\",\"kty\":\"RSA\",\"n\":\"" +
                             k["n"].get<std::string>() + "\"}";
    // The hash covers exactly this text: members in the order e, kty, n, no spaces, no alg. Any
    // change there gives another id. 24 hex digits are the first 12 bytes of the digest.
    k["kid"] = crypto::sha256_hex(text).substr(0, 24);
  }
  return k;
}

std::string SigningKey::sign(std::string_view payload) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign has no output buffer and only reports the size needed; the second one
  // signs. With an RSA key the default padding is PKCS#1 v1.5, which together with SHA-256 is what
  // RS256 means.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, as_pkey(pkey_)) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    // The second call sets len to the bytes really written. A 2048-bit key gives 256.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RSA signing failed");
  return sig;
}

std::string SigningKey::token(std::string_view payload) const {
  // Three parts joined by dots. The signature covers the raw payload bytes, not their base64url
  // text, and the payload need not be JSON, so a test can sign anything.
  return "TVU1." + encoding::base64url_encode(payload) + "." + encoding::base64url_encode(sign(payload));
}

std::string SigningKey::token_of(const Json& manifest) const { return token(json::compact(manifest)); }

Json manifest(const std::string& channel, const std::string& version, const std::string& build) {
  Json m = Json::object();
  m["schema"] = "TVU1";
  m["product"] = "TavekPro";
  m["channel"] = channel;
  m["version"] = version;
  m["build"] = build;
  return m;
}

// ---- Packages ----

PackageBuilder& PackageBuilder::file(std::string name, std::string bytes, std::uint32_t mode) {
  return member({std::move(name), std::move(bytes), mode, false});
}

PackageBuilder& PackageBuilder::folder(std::string name) {
  // The name is taken as given; no trailing slash is added. 040755 is the folder type together
  // with permissions 0755.
  return member({std::move(name), "", 040755, false});
}

PackageBuilder& PackageBuilder::link(std::string name, std::string target) {
  // A link's target is stored as the member's content, the way Unix zip tools do it; the mode
  // alone marks it as a link.
  return member({std::move(name), std::move(target), 0120777, false});
}

PackageBuilder& PackageBuilder::member(PackageMember m) {
  // Nothing is checked or sorted: duplicate or odd names go into the archive as given, in the
  // order of the calls.
  members_.push_back(std::move(m));
  return *this;
}

PackageBuilder& PackageBuilder::release_manifest(const std::string& version, const std::string& build,
                                                 std::optional<Json> files) {
  Json rm = Json::object();
  rm["product"] = "TavekPro";
  rm["version"] = version;
  rm["build"] = build;
  // A caller's own list is written unchanged, so it may disagree with the members.
  if (files) {
    rm["files"] = *files;
  } else {
    // Covers the members added so far, so call this after the files it should list. The manifest
    // itself is added last and is not in its own list.
    Json f = Json::object();
    for (const auto& m : members_) {
      // The mask keeps the file type bits: 0100644 gives 0100000 and is listed, a link's 0120777
      // gives 0120000 and is not. A mode without type bits is left out too.
      if ((m.mode & 0170000) == 0100000) f[m.name] = crypto::sha256_hex(m.bytes);
    }
    rm["files"] = f;
  }
  return file("release_manifest.json", json::indented(rm));
}

Package PackageBuilder::build() const {
  // Two buffers grow side by side: out takes each member's local header and data, central the
  // matching directory entry, which goes after all the data. Dates are fixed, so the same members
  // give the same bytes and hash.
  std::string out, central;
  for (const auto& m : members_) {
    // Taken before the local header is written, because the directory entry must point at the
    // header's start. Offsets and sizes are 32 bits and the member count 16; no zip64 records are
    // written.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(m.bytes);
    const auto size = static_cast<std::uint32_t>(m.bytes.size());
    // Only sets the flag that declares the member encrypted; its bytes are stored as they are.
    const std::uint32_t flags = m.encrypted ? 1 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, 0);     // stored
    put16(out, 0);     // time
    // Day in the low five bits, month above them, years since 1980 on top: 1 + (1 << 5) = 0x21.
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    // Compressed and uncompressed size, equal because the data is stored.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += m.bytes;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20);  // made on Unix
    put16(central, 20);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    // Four empty fields: extra length, comment length, disk number and internal attributes.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper 16 bits, the DOS attributes in the low byte, where 0x10
    // means directory. A folder with 040755 gives 0x41ED0010.
    put32(central, (m.mode << 16) | ((m.mode & 0170000) == 040000 ? 0x10 : 0));
    put32(central, offset);
    central += m.name;
  }
  // Must be read before central is appended: the end record needs the position where the directory
  // begins.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then in total; the same in a single-file archive.
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  Package p;
  // Hash and size are taken before out is moved away.
  p.sha256 = crypto::sha256_hex(out);
  p.size = out.size();
  p.bytes = std::move(out);
  return p;
}

// ---- The service ----

std::optional<std::string> Recorded::header(const std::string& name) const {
  const std::string want = text::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (text::ascii_lower(k) == want) return v;
  }
  return std::nullopt;
}

struct FakeUpdateService::State {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;

  // Guards the members below it. pause, running and take_fault lock it themselves, so their
  // callers must not hold it.
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Recorded> recorded;
  std::map<std::string, std::string> manifest_bodies;
  // Shared and constant, so a package can be replaced while an answer still reads the old bytes.
  std::map<std::string, std::shared_ptr<const std::string>> packages;
  std::vector<std::pair<std::string, Fault>> scripts;

  void pause(int ms) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  bool running() {
    std::lock_guard<std::mutex> l(m);
    return !stopping;
  }

  std::optional<Fault> take_fault(const std::string& path) {
    std::lock_guard<std::mutex> l(m);
    for (auto& [p, f] : scripts) {
      if (p != path || f.times == 0) continue;
      // Counted down under the lock; a negative count is left alone and never runs out.
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  void answer(httplib::Response& res, const Fault& f) {
    if (f.delay_ms > 0) pause(f.delay_ms);
    res.status = f.status;
    for (const auto& [k, v] : f.headers) res.set_header(k, v);
    const bool plain = f.close_after == std::string::npos && f.stall_after == std::string::npos &&
                       f.drip_bytes == 0 && !f.endless;
    if (plain) {
      res.set_content(f.body, f.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(f.body);
    // Used for both kinds of body below. It runs after serve has returned, hence the shared body
    // and the copied fault.
    auto provider = [this, body, f](std::size_t offset, httplib::DataSink& sink) {
      if (!running()) return false;
      // Past the scripted body an endless answer goes on with 64 KiB blocks until the client
      // leaves or the service stops. An empty body starts with them at once.
      if (offset >= body->size()) {
        if (!f.endless) return false;
        static const std::string filler(64 * 1024, 'x');
        return sink.write(filler.data(), filler.size());
      }
      std::size_t end = body->size();
      // Cuts the piece at the nearest limit still ahead. With a body of 100, stall_after 40 and
      // close_after 70, the first call sends 40 bytes and stalls, the second sends 30, and the
      // third returns false, which drops the connection.
      for (std::size_t limit : {f.close_after, f.stall_after}) {
        if (limit != std::string::npos && offset < limit) end = std::min(end, limit);
      }
      if (f.drip_bytes > 0) end = std::min(end, offset + f.drip_bytes);
      if (f.close_after != std::string::npos && offset >= f.close_after) return false;
      if (end > offset && !sink.write(body->data() + offset, end - offset)) return false;
      if (f.stall_after != std::string::npos && end == f.stall_after) pause(f.stall_ms);
      // A piece that ends at the stall point while dripping waits for both pauses, one after the
      // other.
      if (f.drip_bytes > 0 && end < body->size()) pause(f.drip_ms);
      return true;
    };
    if (f.endless) {
      // The chunked provider's offset is the count of bytes written so far.
      res.set_chunked_content_provider(
          f.content_type,
          [provider](std::size_t offset, httplib::DataSink& sink) { return provider(offset, sink); });
      return;
    }
    // The full size is announced even when close_after cuts the body short, so the client can tell
    // that bytes are missing.
    res.set_content_provider(body->size(), f.content_type,
                             [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return provider(offset, sink);
                             });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    {
      Recorded r;
      r.method = req.method;
      r.target = req.target;
      r.path = req.path;
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      // Held only to the end of this block: the steps below lock the mutex again, and a fault may
      // pause for long.
      std::lock_guard<std::mutex> l(m);
      recorded.push_back(std::move(r));
    }
    // Scripts name the path as the client sent it (not decoded), or as decoded.
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    std::optional<Fault> f = take_fault(raw_path);
    // Tried only if decoding changed the path, so an ordinary path is not looked up twice. A
    // request for "/packages/a%20b" matches a script for that text first, then one for
    // "/packages/a b".
    if (!f && raw_path != req.path) f = take_fault(req.path);
    if (f) {
      answer(res, *f);
      return;
    }
    if (req.path == "/api/update/manifest") {
      std::lock_guard<std::mutex> l(m);
      // A request without the parameter looks up the empty channel name.
      auto it = manifest_bodies.find(req.get_param_value("channel"));
      if (it == manifest_bodies.end()) {
        res.status = 404;
        res.set_content("{\"error\": \"no release\"}", "application/json");
        return;
      }
      res.set_content(it->second, "application/json");
      return;
    }
    if (text::starts_with(req.path, "/packages/")) {
      std::shared_ptr<const std::string> bytes;
      {
        std::lock_guard<std::mutex> l(m);
        // 10 is the length of "/packages/". Only the pointer is copied under the lock; the bytes
        // are copied into the answer after it is released. An unknown name falls through to the
        // 404 at the end.
        auto it = packages.find(req.path.substr(10));
        if (it != packages.end()) bytes = it->second;
      }
      if (bytes) {
        res.set_content(*bytes, "application/zip");
        return;
      }
    }
    res.status = 404;
    res.set_content("{\"error\": \"not found\"}", "application/json");
  }
};

FakeUpdateService::FakeUpdateService() : FakeUpdateService(std::nullopt) {}

FakeUpdateService::FakeUpdateService(std::optional<testing::CertPair> cert)
    : state_(std::make_shared<State>()) {
  State* s = state_.get();
  const testing::CertPair leaf = cert.value_or(testing::TestCa::shared().loopback);
  s->server = std::make_unique<httplib::SSLServer>(leaf.cert.c_str(), leaf.key.c_str());
  if (!s->server->is_valid()) throw std::runtime_error("fake update service: server could not be set up");
  // A stalled or endless answer keeps its thread busy, so each connection has its own.
  s->server->new_task_queue = [] { return new fakes::ThreadPerConnection(); };
  s->server->set_keep_alive_max_count(1);
  s->server->set_read_timeout(30, 0);
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); };
  s->server->Get(".*", handler);
  s->server->Post(".*", handler);
  s->port = s->server->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) throw std::runtime_error("fake update service: no port");
  // The wait below matters to the destructor: stop() has no effect until the listen loop is
  // running.
  s->listener = std::thread([s] { s->server->listen_after_bind(); });
  while (!s->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateService::~FakeUpdateService() {
  {
    // Set under the lock, so a pausing thread cannot check the flag, miss the notification and
    // then sleep its full time. Paused answers must be woken before the join, which waits for the
    // connection threads.
    std::lock_guard<std::mutex> l(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int FakeUpdateService::port() const { return state_->port; }

std::string FakeUpdateService::url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

void FakeUpdateService::set_token(const std::string& channel, const std::string& token) {
  Json body = Json::object();
  body["token"] = token;
  // Wraps the token as {"token": ...}; use set_manifest_body for an answer of another shape.
  set_manifest_body(channel, json::spaced(body));
}

void FakeUpdateService::set_manifest_body(const std::string& channel, const std::string& body) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->manifest_bodies[channel] = body;
}

void FakeUpdateService::put_package(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->packages[name] = std::make_shared<const std::string>(std::move(bytes));
}

void FakeUpdateService::script(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->scripts.emplace_back(path, std::move(fault));
}

std::vector<Recorded> FakeUpdateService::requests() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->recorded;
}

// ---- Recording listener ----

struct RecordingListener::State {
  int fd = -1;
  int port = 0;
  std::thread thread;
  // Atomic because the accepting thread and the test use these two without a lock.
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
};

RecordingListener::RecordingListener() : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks one and getsockname reads it back into the
  // same structure.
  if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->fd, 16) != 0 || ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("recording listener: no port");
  }
  s->port = ntohs(a.sin_port);
  s->thread = std::thread([s] {
    while (!s->stopping) {
      const int c = ::accept(s->fd, nullptr, nullptr);
      // A failed accept only leads back to the loop condition, which is how the thread ends once
      // the destructor has set stopping.
      if (c < 0) continue;
      // Counted after accept, so a client's connect can succeed a moment before the number rises.
      // Nothing is read or answered.
      if (!s->stopping) ++s->connections;
      ::close(c);
    }
  });
}

RecordingListener::~RecordingListener() {
  // Set before the shutdown that wakes the blocked accept; otherwise the thread could find the
  // flag still clear and go on looping.
  state_->stopping = true;
  ::shutdown(state_->fd, SHUT_RDWR);
  ::close(state_->fd);
  if (state_->thread.joinable()) state_->thread.join();
}

int RecordingListener::port() const { return state_->port; }
std::string RecordingListener::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::size_t RecordingListener::connections() const { return state_->connections; }

}  // namespace tavek::fakes::update_service
