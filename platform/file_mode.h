#pragma once
// Owner-only data on a computer shared by several users. The data folder of an installation holds
// the institutions' customers, contracts, receipts, hashed codes and protected credentials; on its
// home platform the per-user folder keeps them from other accounts. Here every program of the
// installation creates its files owner-only, and the server narrows what an earlier version left
// readable by others.
#include <filesystem>
#include <string>

namespace tavek::platform {

// Sets the file-creation mask to 077 for this process and the children it starts: files come out
// 0600 and folders 0700 at the most. Called first thing in every program's main.
void restrict_new_files();

enum class NarrowResult {
  narrowed,   // group and other bits were removed
  unchanged,  // already owner-only
  skipped,    // missing, a symbolic link, another user's, or not a file or folder
  failed,     // the mode could not be changed; `error` says why
};

// Removes the group and other permission bits of one file or folder. Never follows a symbolic link
// (the path itself may not be one) and never touches what another user owns.
NarrowResult narrow_to_owner(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace tavek::platform
