#pragma once
// Fetching the package that a verified manifest announces and proving, before anything is installed,
// that the file on disk is exactly the signed package and that its content matches the release
// manifest packed inside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text.h"

namespace tavek::update {

namespace fs = std::filesystem;

// No package (and the state) when nothing newer is offered; else the verified package file.
std::pair<std::optional<fs::path>, Json> download_latest(const std::string& channel = "stable");

// True when every test passes; raises otherwise (UpdateError for what it detects itself).
bool verify_package_zip(const fs::path& path, const Json& manifest);

// Packages whose signed manifest gives no size stop here instead of filling the disk.
inline constexpr std::uint64_t kUnsizedDownloadLimit = std::uint64_t(1) << 30;

// Streams the address into dest + ".part", then moves it to dest. expected_size 0: no size given.
// Returns the SHA-256 (lower-case hex) of the bytes received and their count.
std::pair<std::string, std::uint64_t> download(const std::string& url, const fs::path& dest,
                                               std::uint64_t expected_size = 0,
                                               std::uint64_t unsized_limit = kUnsizedDownloadLimit);

// A member name that cannot leave the folder it is unpacked into.
bool safe_member(std::string_view name);

// The package file's name: the address's last path segment when it is a plain file name, else
// TavekPro_Update_<version>_<build>.zip.
std::string package_file_name(const std::string& url, const Json& manifest);

// packageSize as a byte count (0 when blank); no value when it is not a whole number.
std::optional<std::uint64_t> package_size(const Json& manifest);

}  // namespace tavek::update
