#pragma once
// Finding a Java runtime that the SDK can run on (major 11 to 14) without touching PATH, JAVA_HOME
// or the server's own environment: candidates from TAVEK_ZATCA_JAVA, JAVA_HOME, PATH and the usual
// JDK folders, each asked for its version.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"

namespace tavek::einvoice {

struct JavaStatus {
  bool javaFound = false;
  std::string javaPath;     // resolved
  std::string javaVersion;  // "11.0.21", or the first 120 characters of an unreadable output
  std::int64_t javaMajor = 0;
  bool javaSupported = false;     // 11 <= javaMajor <= 14
  std::string javaSource;         // TAVEK_ZATCA_JAVA, JAVA_HOME, PATH, auto-scan or detected
  bool javaAutoSelected = false;  // PATH has a java and another one was chosen
  std::string javaHome;           // two levels above javaPath

  // The eight keys in their fixed order.
  Json to_json() const;
};

// Runs "<java_path> -version" (the checked file itself, never a PATH lookup) and reads its
// version. No value when the path is blank, not a regular file, cannot be started or does not
// finish in time. The result carries the first six keys.
std::optional<JavaStatus> zatca_probe_java(const std::string& java_path, const std::string& source = "",
                                           const ToolchainSettings& settings = toolchain_settings());

// The chosen runtime: a supported override first, else the lowest supported major (then the
// smaller path); else the first runtime that ran; else the empty status.
JavaStatus zatca_java_status(const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
