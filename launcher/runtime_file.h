#pragma once
// What carries one run's knowledge to the next: the folder identity, the runtime file naming the port
// of this folder's server, and whether mobile access is on. None of these logs or fails: every file
// problem turns into the fall-back result.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/json_text.h"
#include "launcher/installation.h"

namespace tavek::launcher {

// The identity of the folder (base/instance_id.h: the rule the server applies to the same file).
std::string ensure_instance_id(const fs::path& base);

// Whether the record's version, build and instanceId are those of these program files and this
// folder. Each is read as text: missing as "", a string as it is, an integer in decimal; any other
// type never matches.
bool names_this_installation(const Json& record, const Installation& inst);

// A runtime file's port member as an integer: an integer as it is, a number cut toward zero, text
// holding a whole decimal number; nothing for anything else (a missing member included).
std::optional<long long> runtime_port(const Json& record);

// The parsed runtime file when it was written for this version, build and identity and names a port
// of 8765..8790, with every member as read; otherwise nothing.
std::optional<Json> read_runtime(const Installation& inst);

// The record's exact text: one line, ", " and ": ", non-ASCII escaped, no line end.
std::string runtime_text(const Installation& inst, int port, pid_t pid, double updated);
// Records the port and the started server's id (none and 0 both give 0) through the atomic replace.
void write_runtime(const Installation& inst, int port, std::optional<pid_t> pid) noexcept;

// The server's mobile-access file says `enabled` by its truth value; false when it cannot be read.
bool mobile_access_configured(const Installation& inst) noexcept;

}  // namespace tavek::launcher
