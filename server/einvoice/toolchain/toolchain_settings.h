#pragma once
// What the toolchain lookups read: the environment, the SDK folder, where the system keeps its
// JDKs and how long each kind of tool run may take. Read afresh at every call, so a tool installed
// or an SDK unpacked while the server runs is found by the next call.
#include <filesystem>
#include <optional>

#include "platform/process.h"

namespace tavek::einvoice {

struct ToolchainSettings {
  platform::Environment env;      // variables of the lookups and of child runs
  std::filesystem::path sdk_dir;  // ZATCA_SDK in the program folder
  std::filesystem::path system_jdk_dir = "/usr/lib/jvm";
  double java_probe_timeout = 8;
  double sdk_help_timeout = 12;
  double openssl_timeout = 45;
  double sdk_run_timeout = 90;     // each signing or hash run of the SDK
  double qr_openssl_timeout = 20;  // each OpenSSL run of the QR's public key
};

// The installed settings when a test installed some; otherwise built now from the live
// environment and the server configuration.
ToolchainSettings toolchain_settings();
void set_toolchain_settings(std::optional<ToolchainSettings> settings);

namespace detail {
// An environment variable of the settings ("" when unset).
std::string env_value(const ToolchainSettings& s, const std::string& name);
// The local application-data folder of the settings' environment.
std::filesystem::path local_app_data(const ToolchainSettings& s);
// The settings' PATH lookup.
std::optional<std::filesystem::path> find_program(const ToolchainSettings& s, const std::string& name);
// The absolute path with links resolved as far as they exist; no value on an error.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) noexcept;
}  // namespace detail

}  // namespace tavek::einvoice
