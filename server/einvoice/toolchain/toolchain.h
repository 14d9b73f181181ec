#pragma once
// Finding the e-invoicing tools on this computer (the authority's SDK, OpenSSL) and the one-record
// report of the whole toolchain. Nothing is installed, cached or changed: every call looks again.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/toolchain_settings.h"

namespace tavek::einvoice {

// The SDK launcher ("fatoora" in one of its forms) or, failing that, its best command-line jar:
// TAVEK_ZATCA_SDK (a file), launchers on PATH, launchers anywhere in the SDK folder, then the jar.
// The absolute path with links resolved, or "" when none is found.
std::string zatca_sdk_executable(const ToolchainSettings& settings = toolchain_settings());

// The OpenSSL command-line tool: PATH, then the install folders under PROGRAMFILES,
// PROGRAMFILES(X86) and the local application-data folder. Resolved path, or "".
std::string zatca_openssl_executable(const ToolchainSettings& settings = toolchain_settings());

struct ToolchainStatus {
  bool sdkFound = false;
  std::string sdkPath;
  std::string sdkJarPath;
  std::string sdkVersion;
  bool sdkVersionKnown = false;
  std::string sdkVersionSource = "unknown";
  std::optional<bool> sdkCsrCompatible;  // true with an SDK, null without (never false)
  bool sdkCsrGenerator = false;
  std::string csrGenerator = "openssl";
  bool sdkDirectJava = false;
  bool opensslFound = false;
  std::string opensslPath;
  std::string sdkFolder;
  JavaStatus java;

  // The 21 keys in their fixed order, the Java status's eight last.
  Json to_json() const;
};

// SDK, OpenSSL and Java looked up in that order; the SDK's jar and version only when an SDK exists.
ToolchainStatus zatca_sdk_status(const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
