#pragma once
// The updater program's command line: a check of the channel, or the installation of its newest
// update with the health wait and the rollback, printed as one JSON line.
#include <iosfwd>
#include <string>
#include <vector>

namespace tavek::update {

// args: the arguments after the program name. Returns the exit status: 0 when the operation
// returned, 2 for a failed operation (its JSON error line) or arguments that are not understood
// (usage on err, nothing on out). The configuration must be installed.
int run_updater(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavek::update
