#pragma once
// The static pages of the web folder: the page names the system answers under, a path that cannot
// leave the folder, and conditional GET by modification time.
#include <filesystem>
#include <string_view>

namespace tavek::http {

class Handler;

// The file a request target names under the web folder: "/" and "/client" the client page,
// "/owner", "/technician" ("/tech"), "/institution-mobile" and "/legal" their pages, any other path
// the file of that name. A path that would leave the folder, is absolute or cannot be named by the
// file system gives a name that does not exist.
std::filesystem::path translate_path(std::string_view target);

// Answers with the file of the request's target, or 404 "File not found"; 304 without a body when
// If-Modified-Since is not older than the file and no If-None-Match is sent. Without with_body the
// headers are the same and the body is left out (HEAD).
void send_static(Handler& handler, bool with_body);

}  // namespace tavek::http
