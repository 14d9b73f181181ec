#include "tests/support/test_ca.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/process.h"

namespace tavek::testing {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args, const fs::path& cwd) {
  platform::RunOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.merge_output = true;
  o.timeout_seconds = 60;
  auto r = platform::run(o);
  if (!r.ok()) throw std::runtime_error("openssl " + args.front() + " failed: " + r.start_error + r.out);
}

// EC keys: generated in milliseconds, unlike RSA.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};

void make_ca(const fs::path& dir, const std::string& name, const std::string& cn) {
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "3650", "-subj",
                           "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args, dir);
}

CertPair make_leaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& cn,
                   const std::string& san) {
  std::vector<std::string> args = {"req"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
  openssl(args, dir);
  files::write_in_place(dir / (name + ".ext"),
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=" +
                            san + "\n");
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
           "-out", name + ".pem", "-days", "3650", "-extfile", name + ".ext"},
          dir);
  return {dir / (name + ".pem"), dir / (name + ".key")};
}

struct Made {
  files::TempDir dir{"tavek-test-ca-"};
  TestCa ca;
};

}  // namespace

const TestCa& TestCa::shared() {
  static std::mutex m;
  static std::unique_ptr<Made> made;
  std::lock_guard<std::mutex> l(m);
  if (!made) {
    auto fresh = std::make_unique<Made>();
    const fs::path& d = fresh->dir.path();
    make_ca(d, "ca", "Tavek Test CA");
    make_ca(d, "stranger_ca", "Stranger Test CA");
    fresh->ca.ca_file = d / "ca.pem";
    fresh->ca.ca_key = d / "ca.key";
    fresh->ca.loopback = make_leaf(d, "ca", "loopback", "127.0.0.1", "IP:127.0.0.1,DNS:localhost,IP:::1");
    fresh->ca.other_name = make_leaf(d, "ca", "other_name", "other.invalid", "DNS:other.invalid");
    fresh->ca.untrusted = make_leaf(d, "stranger_ca", "untrusted", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    made = std::move(fresh);
  }
  return made->ca;
}

}  // namespace tavek::testing
