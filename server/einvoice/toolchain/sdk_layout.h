#pragma once
// The unpacked SDK tree: which folder is its root, which jar is its command-line jar, and which
// release it is.
#include <filesystem>
#include <optional>
#include <string>

#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/toolchain_settings.h"

namespace tavek::einvoice {

// The nearest folder above the given SDK file that holds both "Apps" and "Configuration"; else the
// folder two levels above the file. Throws std::invalid_argument for an empty path.
std::filesystem::path zatca_sdk_root(const std::filesystem::path& sdk);

// The runnable command-line jar under the SDK root, ranked on its name, its folders and a
// Main-Class manifest line; resolved path text, or "" when none scores above zero. Never throws
// for a broken tree or archive.
std::string zatca_sdk_cli_jar(const std::filesystem::path& sdk);

// The release from the SDK's paths, its root, the SDK folder, then the jar's manifest; "" when
// none of them names one. Either argument may be empty.
std::string zatca_sdk_version(const std::string& sdk, const std::string& jar,
                              const ToolchainSettings& settings = toolchain_settings());

// The release the CLI prints in its help banner ("java -jar <jar> -h", inheriting the settings'
// environment). The jar and the runtime are looked up when not given; "" without either, on a
// failed start, past the time-out or without a banner.
std::string zatca_sdk_runtime_version(const std::string& sdk, const std::string& jar,
                                      const std::optional<JavaStatus>& java,
                                      const ToolchainSettings& settings = toolchain_settings());

struct SdkVersion {
  std::string version;  // "" when unknown
  std::string source;   // "manifest/path", "runtime-banner" or "unknown"
  bool operator==(const SdkVersion&) const = default;
};

// Names and manifest first; the help banner only when they give nothing.
SdkVersion zatca_sdk_detect_version(const std::string& sdk, const std::string& jar,
                                    const std::optional<JavaStatus>& java,
                                    const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
