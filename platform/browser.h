#pragma once
// Where a Chromium-family browser is found, shared by the PDF renderer and the launcher's app
// window. Each caller keeps its own order of names on top of these pieces.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tavek::platform {

// <folder>/Microsoft/Edge/Application/msedge.exe for PROGRAMFILES(X86), PROGRAMFILES and
// LOCALAPPDATA in this order, each only when set and not empty (blanks around it ignored); only
// executable regular files count, so a folder of that name or a file without execute permission
// is passed over.
std::vector<std::filesystem::path> edge_folder_browsers(const Environment& env);

// The first of microsoft-edge, microsoft-edge-stable, chromium, chromium-browser and google-chrome
// found on the environment's PATH. An empty or missing PATH finds nothing: a browser is never taken
// from the current folder.
std::optional<std::filesystem::path> family_browser_on_path(const Environment& env);

// A name on the environment's PATH, with the same rule for an empty PATH.
std::optional<std::filesystem::path> browser_on_path(const std::string& name, const Environment& env);

// The browser's sandbox refuses to start under root: "--no-sandbox" then, nothing for an ordinary
// user.
std::vector<std::string> browser_sandbox_arguments();

}  // namespace tavek::platform
