#pragma once
// The guard's operator command line, for a program folder whose programs are closed:
//   check    prints both databases' summaries and the guard's verdict; exit 3 when it blocks, else 0
//   promote  makes the isolated test database the normal database, after refusals, a typed
//            confirmation (or --yes), backups of both and checks before and after the replacement
// All output goes to `out`; the only input is the confirmation line.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace tavek::recovery {

// args: the arguments after the program name. Parser errors print the usage and
// "TavekProProfileGuard: error: ..." to err and give 2; a failure of promote before its guarded
// steps (the backup folder cannot be made) prints its message to err and gives 1.
int profile_guard_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err);

// 0, or 3 when the guard blocks. Writes nothing.
int check_profiles(const std::filesystem::path& base, std::ostream& out);

// 0 promoted, 1 not confirmed, 2 test database missing, unsound or without tenants, 4 the normal
// database holds real data, 5 a tenant of the normal database is missing from the test database,
// 7 a failure while copying, checking, replacing or recording. Throws when the backup folder cannot
// be prepared (nothing written then).
int promote_test_to_normal(const std::filesystem::path& base, bool assume_yes, std::istream& in,
                           std::ostream& out);

namespace detail {
// The report block of one summary, headed "=== label ===".
void print_summary(const std::string& label, const Json& summary, std::ostream& out);
}  // namespace detail

}  // namespace tavek::recovery
