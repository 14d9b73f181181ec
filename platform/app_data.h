#pragma once
// The per-user application-data folder (the local one, not roamed): where programs keep what
// belongs to one user of the computer and to no installation in particular.
#include <filesystem>

#include "platform/process.h"

namespace tavek::platform {

// LOCALAPPDATA when set and not empty, else $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (HOME, else the account's home folder). Reads only the given environment for the
// variables; throws std::runtime_error when no home folder is known at all.
std::filesystem::path local_app_data_dir(const Environment& env);

}  // namespace tavek::platform
