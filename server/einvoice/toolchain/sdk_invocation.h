#pragma once
// Everything one run of the SDK needs: its command line, a runtime configuration that points it at
// this computer's copy of its resources and at the certificate in use, and the child's
// environment. Only the child's environment is set; the server's own never changes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/toolchain_settings.h"

namespace tavek::einvoice {

// The command that starts the launcher: batch files through COMSPEC ("/d /s /c"), a suffixless
// script through a ".bat"/".cmd"/".exe" beside it or a Git bash, anything else directly.
std::vector<std::string> zatca_sdk_process_command(const std::string& sdk,
                                                   const std::vector<std::string>& args,
                                                   const ToolchainSettings& settings = toolchain_settings());

struct SdkCommand {
  std::vector<std::string> command;
  bool direct = false;  // the CLI jar run by java
  std::string jar;      // the jar when direct, else ""
};

// The CLI jar run by java whenever both are known; otherwise the launcher command.
SdkCommand zatca_sdk_command(const std::string& sdk, const std::optional<JavaStatus>& java,
                             const std::vector<std::string>& args,
                             const ToolchainSettings& settings = toolchain_settings());

// Writes the runtime configuration for the SDK root (absolute paths of its schemas, rules, PIH
// file and of the certificate and key in cert_folder) into the per-user runtime folder and returns
// its path. An empty cert_folder means the first existing of root/Data/Certificate and
// root/Data/Certificates, else the latter. Throws std::runtime_error when the folder is refused or
// cannot be made, or the file cannot be written.
std::string zatca_sdk_runtime_config(const std::filesystem::path& root,
                                     const std::filesystem::path& cert_folder = {},
                                     const ToolchainSettings& settings = toolchain_settings());

struct SdkExecutionContext {
  std::string launcher;       // the located launcher or its staged copy
  platform::Environment env;  // the child's whole environment
  std::filesystem::path root;
  std::string jar;  // the launcher's CLI jar as found when the context was made; "" when it has none
};

// zatca_sdk_command for a run in ctx, with the jar found when ctx was made: finding it walks the
// whole SDK folder and opens every jar there.
SdkCommand zatca_sdk_command(const SdkExecutionContext& ctx, const std::optional<JavaStatus>& java,
                             const std::vector<std::string>& args,
                             const ToolchainSettings& settings = toolchain_settings());

// Stages the launcher's folder when the SDK has no CLI jar (a failed staging keeps the located
// launcher) and builds the child environment: JAVA_HOME, FATOORA_HOME, TAVEK_ZATCA_SDK_ROOT,
// SDK_CONFIG and PATH. Throws std::invalid_argument without a javaPath and std::runtime_error
// when the runtime configuration cannot be written.
SdkExecutionContext zatca_sdk_execution_context(const std::string& sdk, const JavaStatus& java,
                                                const std::filesystem::path& cert_folder = {},
                                                const ToolchainSettings& settings = toolchain_settings());

namespace detail {
// The per-user runtime folder (local application data / TavekPro / ZatcaSdkRuntime), each part made
// 0700 when missing and refused when it is a link, another user's, or writable by others.
std::filesystem::path zatca_sdk_runtime_dir(const ToolchainSettings& settings);
}  // namespace detail

}  // namespace tavek::einvoice
