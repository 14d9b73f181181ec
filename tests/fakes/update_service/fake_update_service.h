#pragma once
// A stand-in update service on 127.0.0.1 over HTTPS with the tests' own CA: signed manifests per
// channel at /api/update/manifest, packages below /packages/, scripted faults on any path, and a
// record of every request. Beside it, the signing side the real service has and the system never
// holds (RSA keys made at test time, an independent RSA-SHA256 signer) and a builder of update
// packages down to the ZIP bytes, so packages the system must refuse can be made at all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "tests/support/test_ca.h"

namespace tavek::fakes::update_service {

class SigningKey {
 public:
  // A fresh RSA key; slow for large sizes, so tests make theirs once per program.
  static SigningKey generate(int bits = 3072, unsigned long exponent = 65537);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The public key as a JSON Web Key: kty, alg, n, e and (when asked) kid.
  Json jwk(bool with_kid = true) const;
  // The RSASSA-PKCS1-v1_5 SHA-256 signature of the bytes, by OpenSSL's own signer.
  std::string sign(std::string_view payload) const;
  // "TVU1.<payload>.<signature>" of these exact payload bytes.
  std::string token(std::string_view payload) const;
  // The same for the manifest's compact text.
  std::string token_of(const Json& manifest) const;
  int bits() const;

 private:
  SigningKey() = default;
  void* pkey_ = nullptr;
};

// A manifest for the channel with the given release; packageUrl and the package members are the
// caller's to add.
Json manifest(const std::string& channel, const std::string& version, const std::string& build);

struct PackageMember {
  std::string name;  // written exactly as given (backslashes, duplicates and all)
  std::string bytes;
  std::uint32_t mode = 0100644;  // Unix mode in the external attributes
  bool encrypted = false;        // only the flag: the bytes stay as they are
};

struct Package {
  std::string bytes;
  std::string sha256;  // lower-case hex
  std::size_t size = 0;
};

class PackageBuilder {
 public:
  PackageBuilder& file(std::string name, std::string bytes, std::uint32_t mode = 0100644);
  PackageBuilder& folder(std::string name);  // name ending in "/"
  PackageBuilder& link(std::string name, std::string target);
  PackageBuilder& member(PackageMember m);
  // release_manifest.json with product, version and build, and `files` listing every file member
  // added so far with its SHA-256 (or the given files object).
  PackageBuilder& release_manifest(const std::string& version, const std::string& build,
                                   std::optional<Json> files = std::nullopt);
  Package build() const;

 private:
  std::vector<PackageMember> members_;
};

// One scripted answer.
struct Fault {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", ...}
  int delay_ms = 0;                                          // before the status line
  std::size_t close_after = std::string::npos;               // body bytes sent, then the connection drops
  std::size_t stall_after = std::string::npos;               // body bytes sent before a stall...
  int stall_ms = 0;                                          // ...of this long
  std::size_t drip_bytes = 0;                                // the body in pieces of this size...
  int drip_ms = 0;                                           // ...this far apart
  bool endless = false;                                      // after the body, bytes without end
  int times = -1;                                            // requests it applies to; -1: all
};

struct Recorded {
  std::string method;
  std::string target;  // as the request line gave it
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const;
};

class FakeUpdateService {
 public:
  FakeUpdateService();
  explicit FakeUpdateService(std::optional<testing::CertPair> cert);
  ~FakeUpdateService();
  FakeUpdateService(const FakeUpdateService&) = delete;
  FakeUpdateService& operator=(const FakeUpdateService&) = delete;

  int port() const;
  std::string url() const;  // "https://127.0.0.1:<port>"

  // The manifest answer of a channel: {"token": token}, or a raw body exactly as given.
  void set_token(const std::string& channel, const std::string& token);
  void set_manifest_body(const std::string& channel, const std::string& body);
  // A package at /packages/<name>.
  void put_package(const std::string& name, std::string bytes);
  // A fault for a path (without the query).
  void script(const std::string& path, Fault fault);

  std::vector<Recorded> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A bare TCP listener on 127.0.0.1 that records every connection made to it and what arrived,
// standing in for a proxy that must never be used.
class RecordingListener {
 public:
  RecordingListener();
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;
  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::size_t connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavek::fakes::update_service
