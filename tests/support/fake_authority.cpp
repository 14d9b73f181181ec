/*
 * Starts the fake authority as a child process and exchanges everything with it through files in a
 * temporary folder: the scenario goes in, and the port and the request log come out. The
 * constructor returns only once it has read a port, so url() can be used straight away. The
 * destructor stops the child.
 */
#include "tests/support/fake_authority.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "tests/support/test_support.h"

namespace tavek::testing {

FakeAuthority::FakeAuthority(Options options) : tls_(options.tls) {
  const auto& dir = dir_.path();
  std::vector<std::string> argv = {fake_path("fake_authority").string(), "--port-file",
                                   (dir / "port").string(), "--log", (dir / "requests.log").string()};
  const TestCa& ca = TestCa::shared();
  // The CA pair is passed with or without TLS; only the server certificate depends on it.
  argv.insert(argv.end(), {"--ca-cert", ca.ca_file.string(), "--ca-key", ca.ca_key.string()});
  if (tls_) {
    const CertPair cert = options.cert.value_or(ca.loopback);
    argv.insert(argv.end(), {"--cert", cert.cert.string(), "--key", cert.key.string()});
  }
  if (!options.scenario.empty()) {
    files::write_in_place(dir / "scenario.json", json::spaced(options.scenario));
    argv.insert(argv.end(), {"--scenario", (dir / "scenario.json").string()});
  }
  platform::ChildOptions o;
  o.argv = argv;
  o.stderr_log = dir / "stderr.log";
  child_.emplace(platform::Child::start(o));
  // The port file appears once the fake listens; a fake that ends first has failed.
  for (int i = 0; i < 1000; ++i) {
    if (auto text = files::read(dir / "port")) {
      // A file that does not hold a number yet counts as not ready, and the loop tries again.
      if (auto n = text::parse_int(*text)) {
        port_ = static_cast<int>(*n);
        return;
      }
    }
    if (child_->poll()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("fake authority did not start: " + files::read(dir / "stderr.log").value_or(""));
}

FakeAuthority::~FakeAuthority() {
  if (!child_) return;
  child_->terminate();
  // kill() is used only when the child has not ended within the first wait.
  if (!child_->wait(5)) {
    child_->kill();
    child_->wait(5);
  }
}

std::string FakeAuthority::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A missing log gives an empty list, blank lines are skipped, and a last line without a line end
// still counts: two records separated by an empty line give two entries.
std::vector<Json> FakeAuthority::requests() const {
  std::vector<Json> out;
  const std::string log = files::read(dir_.path() / "requests.log").value_or("");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (end > start) out.push_back(json::parse(std::string_view(log).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> FakeAuthority::header_values(const Json& request, const std::string& name) {
  std::vector<std::string> out;
  const std::string want = text::ascii_lower(name);
  for (const auto& h : request.at("headers")) {
    if (text::ascii_lower(h.at(0).get<std::string>()) == want) out.push_back(h.at(1).get<std::string>());
  }
  return out;
}

}  // namespace tavek::testing
