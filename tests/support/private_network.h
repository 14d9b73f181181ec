#pragma once
// Tests that bind the launcher's fixed ports, or run the launcher, enter a network namespace of their
// own: the ports are theirs alone, nothing leaves the machine, and no CTest lock is needed. The test
// process also becomes a child subreaper, so that servers a launcher leaves running are its
// descendants and can be ended when the test is over.
#include <string>

namespace tavek::testing {

// Unshares the network namespace (with a user namespace when not root), brings loopback up and
// becomes a subreaper. Must be called while the test process has a single thread. False, with the
// reason, where the machine allows none of it; the test should then skip.
bool enter_private_network(std::string* why);

// Kills every descendant of the test process and reaps them.
void end_descendants();

}  // namespace tavek::testing
