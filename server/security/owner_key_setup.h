#pragma once
// The first owner key of a new installation, set from the server program's command line
// (TavekProServer --set-owner-key): the key is read twice from standard input and stored hashed as
// the owner key file, under the same rules as the owner's key change. No key ever comes from a
// file the program ships with, and start-up never writes the file itself, so a plain key given in
// the environment later still takes effect while no file exists.
#include <iosfwd>

namespace tavek::security {

// Reads the key and its confirmation (one line each), refuses while TAVEK_ADMIN_KEY_HASH is set or
// when the key breaks the rules, else stores it. Messages go to out and err. Returns the exit
// status: 0 stored, 1 refused or failed.
int set_owner_key_command(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tavek::security
