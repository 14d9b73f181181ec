#pragma once
// The install key: the 32-byte HMAC key with which the server signs its backups and the customer
// documents it must later recognise. It is the SHA-256 of the TAVEK_SECURITY_KEY passphrase
// (trimmed) when one is set, else of the whole key file in the program folder, which the server
// creates with 32 random bytes on first use. Computed once per process.
#include <stdexcept>
#include <string>

namespace tavek::security {

// The key could not be settled (its file is unreadable or a new one cannot be stored). Start-up stops
// on it: carrying on with a key that is lost at the next start would orphan every signature made.
class SecurityKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The install key (32 raw bytes), from the process-wide cache once it has been filled. Thread-safe.
// Throws SecurityKeyError when the key file exists but cannot be read, when a new key file cannot be
// written, or when a short key file cannot be moved aside; nothing is cached then.
std::string security_key();

// Empties the cache so that the next call settles the key again (tests).
void reset_security_key_cache();

}  // namespace tavek::security
