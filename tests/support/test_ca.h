#pragma once
// A certificate authority of the tests' own, made with the openssl command line: a trusted CA with a
// server certificate for 127.0.0.1, localhost and ::1, a certificate of the same CA for another
// name, and a second, untrusted CA with a certificate for 127.0.0.1. Fakes serve HTTPS with these
// and clients are pointed at ca_file, so no test ever depends on the system's trust store.
#include <filesystem>

namespace tavek::testing {

struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct TestCa {
  std::filesystem::path ca_file;  // the trusted CA certificate (PEM)
  std::filesystem::path ca_key;   // its private key, for fakes that issue certificates
  CertPair loopback;              // trusted, for 127.0.0.1 / localhost / ::1
  CertPair other_name;            // trusted CA, but only for "other.invalid"
  CertPair untrusted;             // for 127.0.0.1, signed by a CA nobody trusts

  // Made once per test program in a temporary folder that is removed at exit. Throws when openssl
  // is missing or fails.
  static const TestCa& shared();
};

}  // namespace tavek::testing
