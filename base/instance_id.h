#pragma once
// The identity of one unpacked program folder, shared by every program that runs from it: the
// server reports it in its health answer and the launcher reuses only a server that reports its own.
#include <filesystem>
#include <string>

namespace tavek::instance_id {

// The stored identity (any text of at least 24 characters after trimming, kept unchanged), or a new
// one of 40 lower-case hex digits from 20 random bytes, stored without a line end through the atomic
// replace. When the new one cannot be stored, the file is read once more, so that a valid identity
// another program stored meanwhile is used; otherwise the new one serves this run only. Never fails
// on file errors.
std::string current_instance_id(const std::filesystem::path& instance_file);

}  // namespace tavek::instance_id
