#pragma once
// The authority stand-in (tests/fakes/fake_authority) run as a child process for one test: HTTPS
// with the shared test CA's loopback certificate (or plain HTTP), issuing from that CA, with an
// optional scenario of scripted answers per path. The requests it received are read from its log.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/support/test_ca.h"

namespace tavek::testing {

class FakeAuthority {
 public:
  struct Options {
    bool tls = true;
    // Default: the shared test CA's loopback certificate.
    std::optional<CertPair> cert;
    // {"<path>": [answer, ...]}; an answer has status, json | raw | rawBase64, contentType, delayMs,
    // redirect (a Location header), padTo (spaces after the body up to that many bytes) and cut
    // (the headers only, then the connection ends).
    Json scenario = Json::object();
  };

  FakeAuthority() : FakeAuthority(Options{}) {}
  explicit FakeAuthority(Options options);
  ~FakeAuthority();
  FakeAuthority(const FakeAuthority&) = delete;
  FakeAuthority& operator=(const FakeAuthority&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (http without TLS).
  std::string url() const;

  // The logged requests, oldest first: {method, path, headers: [[name, value], ...], body}.
  std::vector<Json> requests() const;
  // Every value of a header in a logged request, the name compared regardless of letter case.
  static std::vector<std::string> header_values(const Json& request, const std::string& name);

 private:
  files::TempDir dir_{"tavek-fake-authority-"};
  bool tls_ = true;
  int port_ = 0;
  std::optional<platform::Child> child_;
};

}  // namespace tavek::testing
