#pragma once
// The content type a file is served with, by the extension of its name: the server's static pages
// and the images of a printed page are answered alike.
#include <filesystem>
#include <string>

namespace tavek::media {

// By the extension in any case; "application/octet-stream" for one not known.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace tavek::media
