#pragma once
// The page in a browser window of its own: a Chromium-family browser started as an app window on a
// profile folder that belongs to the page alone, with password saving, autofill and the
// default-browser prompt switched off there. Without such a browser, or when it cannot start, the
// address goes to the desktop's default browser.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/installation.h"
#include "platform/process.h"

namespace tavek::launcher::detail {

// "msedge" on PATH, else "msedge.exe" on PATH; then msedge.exe under PROGRAMFILES(X86),
// PROGRAMFILES and LOCALAPPDATA; only when none of these exists, the family names on PATH.
std::optional<fs::path> edge_executable(const platform::Environment& env);

// The page's profile folder: <root>/TavekPro/BrowserProfiles/<name>, root being the user's local
// application-data folder (BASE when none is known). "client" (and any page that is not
// "technician" or "owner") is "client-subscription-test" under the run profile subscription_test.
// Creates <folder>/Default and writes its Preferences with the forced values; a failure there is
// logged ("browser profile preference setup skipped: ...") and the folder is returned all the same.
fs::path tavek_browser_profile(const Installation& inst, const std::string& page,
                               const platform::Environment& env);

// The Preferences text with the six forced values set to false; throws std::runtime_error when the
// document or one of its containers ("profile", "autofill", "browser") is not an object. `existing`
// is the file's content when there is one; text that is not JSON counts as an empty document.
std::string forced_preferences(const std::optional<std::string>& existing);

// The browser's command: the executable, the app address, the profile, the seven fixed switches,
// then "--no-sandbox" when running as root.
std::vector<std::string> browser_arguments(const fs::path& browser, const std::string& url,
                                           const fs::path& profile);

}  // namespace tavek::launcher::detail
