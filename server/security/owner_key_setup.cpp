/*
 * Stores an owner key taken from two lines of input. The environment is checked before anything is
 * read; then both lines are normalised, held to the owner key rules, hashed, stored and verified.
 * Each early return gives 1 after a message on err.
 */
#include "server/security/owner_key_setup.h"

#include <exception>
#include <istream>
#include <ostream>
#include <string>

#include "server/config.h"
#include "server/security/owner_key.h"
#include "server/security/secrets.h"

namespace tavek::security {

namespace {

// A line ended by CR LF keeps its CR after getline, so one is removed. An empty line still counts
// as read and is left to the key rules to refuse.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

int set_owner_key_command(std::istream& in, std::ostream& out, std::ostream& err) {
  const auto& cfg = server::config();
  if (!cfg.ADMIN_KEY_HASH_ENV.empty()) {
    err << "TAVEK_ADMIN_KEY_HASH is set: the owner key comes from it, so no owner key file is written.\n";
    return 1;
  }
  std::string typed;
  std::string again;
  if (!read_line(in, typed) || !read_line(in, again)) {
    err << "The owner key and its confirmation are read from standard input, one line each.\n";
    return 1;
  }
  const std::string key = normalize_access_code(typed);
  const std::string confirm = normalize_access_code(again);
  if (std::string refusal = new_owner_key_refusal(key, confirm); !refusal.empty()) {
    err << refusal << "\n";
    return 1;
  }
  try {
    write_owner_auth_hash(hash_secret(key));
    // No environment hash is set at this point, so verification reads the file back.
    if (!admin_key_ok(key)) {
      err << "The owner key file was written but does not verify: " << cfg.OWNER_AUTH_FILE.string() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    err << "The owner key could not be stored: " << e.what() << "\n";
    return 1;
  }
  out << "Owner key stored in " << cfg.OWNER_AUTH_FILE.string() << "\n";
  if (!cfg.ADMIN_KEY.empty()) out << "It takes the place of TAVEK_ADMIN_KEY from now on.\n";
  return 0;
}

}  // namespace tavek::security
