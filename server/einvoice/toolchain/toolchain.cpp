/*
 * Finds the SDK launcher and the OpenSSL tool by building lists of candidate paths and taking the
 * first one that passes a file test and resolves. The order in which candidates are appended is
 * the precedence, so a new source belongs at the place of its rank. The SDK search ranks jars only
 * after no launcher candidate held. zatca_sdk_status joins both lookups with the Java one into a
 * record, which to_json flattens into a single object. An empty string means not found, and the
 * status derives its flags from that.
 */
#include "server/einvoice/toolchain/toolchain.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/toolchain/sdk_layout.h"
#include "server/einvoice/toolchain/tool_scan.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLauncherHits = 8;
constexpr std::array<const char*, 4> kPathLaunchers = {"fatoora", "fatoora.bat", "fatoora.cmd",
                                                       "fatoora.exe"};
// The suffixed Windows forms rank before the bare name here, while the PATH order above starts
// with the bare name. The index in this array is also the index of the hit list in
// folder_launchers.
constexpr std::array<const char*, 4> kFolderLaunchers = {"fatoora.bat", "fatoora.cmd", "fatoora.exe",
                                                         "fatoora"};

// Launchers of the four names anywhere in the folder, every hit of one name before any of the
// next, at most eight of each, in walk order. One walk serves the four names.
std::vector<fs::path> folder_launchers(const fs::path& dir) {
  std::array<std::vector<fs::path>, kFolderLaunchers.size()> hits;
  // The visitor returns true even when the lists are full, so the walk covers the whole tree. Hits
  // are matched by name alone and may be folders; zatca_sdk_executable tests them later.
  walk_tree(dir, [&](const fs::directory_entry& e) {
    const std::string name = detail::lower_name(e.path().filename());
    for (std::size_t k = 0; k < kFolderLaunchers.size(); ++k) {
      if (name == kFolderLaunchers[k] && hits[k].size() < kLauncherHits) hits[k].push_back(e.path());
    }
    return true;
  });
  std::vector<fs::path> out;
  for (auto& h : hits) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// Ranks a jar by its name, which must already be in lower case. The exact name collects all three
// bonuses, 1000 + 200 + 160 = 1360, while "cli-with-dependencies-sources.jar" ends at 200 + 160 -
// 500 = -140 and so cannot be chosen.
int jar_score(const std::string& lower_name) {
  int score = 0;
  if (lower_name == "cli-jar-with-dependencies.jar") score += 1000;
  if (lower_name.find("cli") != std::string::npos) score += 200;
  if (lower_name.find("with-dependencies") != std::string::npos) score += 160;
  if (lower_name.find("source") != std::string::npos || lower_name.find("javadoc") != std::string::npos)
    score -= 500;
  return score;
}

std::string best_folder_jar(const fs::path& dir) {
  struct Ranked {
    int score;
    std::size_t length;
    fs::path path;
  };
  std::vector<Ranked> jars;
  walk_tree(dir, [&](const fs::directory_entry& e) {
    const std::string name = detail::lower_name(e.path().filename());
    if (text::ends_with(name, ".jar") && detail::is_regular(e.path()))
      jars.push_back({jar_score(name), text::length(e.path().string()), e.path()});
    return true;
  });
  // Highest score first, then the shorter path, which favours a jar nearer the top of the folder.
  // The stable sort leaves full ties in walk order.
  std::stable_sort(jars.begin(), jars.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.length < b.length;
  });
  // A score of 0 means that nothing in the name points to the command-line tool, so a folder of
  // unrelated library jars gives "" rather than an arbitrary jar.
  if (jars.empty() || jars.front().score <= 0) return {};
  const auto r = detail::resolved(jars.front().path);
  return r ? r->string() : std::string();
}

// Names given with ".exe" stand for the same program without the suffix here.
std::vector<fs::path> install_path(const fs::path& base, std::initializer_list<const char*> parts) {
  fs::path p = base;
  for (const char* part : parts) p /= part;
  fs::path bare = p;
  bare.replace_extension();
  return {bare, p};
}

}  // namespace

std::string zatca_sdk_executable(const ToolchainSettings& s) {
  std::vector<fs::path> candidates;
  const std::string override_path = text::trim(detail::env_value(s, "TAVEK_ZATCA_SDK"));
  if (!override_path.empty()) candidates.emplace_back(override_path);
  for (const char* name : kPathLaunchers)
    if (auto hit = detail::find_program(s, name)) candidates.push_back(*hit);
  const bool have_dir = detail::is_folder(s.sdk_dir);
  if (have_dir) {
    for (auto& p : folder_launchers(s.sdk_dir)) candidates.push_back(std::move(p));
  }
  // An override that is not a regular file is passed over without an error, and the search goes on
  // with PATH and the SDK folder.
  for (const fs::path& c : candidates) {
    if (!detail::is_regular(c)) continue;
    if (auto r = detail::resolved(c)) return r->string();
  }
  return have_dir ? best_folder_jar(s.sdk_dir) : std::string();
}

std::string zatca_openssl_executable(const ToolchainSettings& s) {
  std::vector<fs::path> candidates;
  // The ".exe" name is looked up only when the bare name is not on PATH.
  if (auto hit = detail::find_program(s, "openssl"))
    candidates.push_back(*hit);
  else if (auto exe = detail::find_program(s, "openssl.exe"))
    candidates.push_back(*exe);
  std::vector<fs::path> bases;
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"})
    if (std::string v = detail::env_value(s, var); !v.empty()) bases.emplace_back(v);
  // A failure to determine this folder costs only its own candidates; PATH and the program folders
  // are still searched.
  try {
    bases.push_back(detail::local_app_data(s));
  } catch (const std::exception&) {
  }
  for (const fs::path& base : bases) {
    for (auto parts : {std::initializer_list<const char*>{"Git", "usr", "bin", "openssl.exe"},
                       std::initializer_list<const char*>{"OpenSSL-Win64", "bin", "openssl.exe"},
                       std::initializer_list<const char*>{"OpenSSL-Win32", "bin", "openssl.exe"}}) {
      for (auto& p : install_path(base, parts)) candidates.push_back(std::move(p));
    }
  }
  for (const fs::path& c : candidates) {
    // The error_code overload makes a path that cannot be examined count as missing instead of
    // throwing.
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    if (auto r = detail::resolved(c)) return r->string();
  }
  return {};
}

Json ToolchainStatus::to_json() const {
  Json out = Json::object();
  out["sdkFound"] = sdkFound;
  out["sdkPath"] = sdkPath;
  out["sdkJarPath"] = sdkJarPath;
  out["sdkVersion"] = sdkVersion;
  out["sdkVersionKnown"] = sdkVersionKnown;
  out["sdkVersionSource"] = sdkVersionSource;
  out["sdkCsrCompatible"] = sdkCsrCompatible ? Json(*sdkCsrCompatible) : Json(nullptr);
  out["sdkCsrGenerator"] = sdkCsrGenerator;
  out["csrGenerator"] = csrGenerator;
  out["sdkDirectJava"] = sdkDirectJava;
  out["opensslFound"] = opensslFound;
  out["opensslPath"] = opensslPath;
  out["sdkFolder"] = sdkFolder;
  const Json java_json = java.to_json();
  // The Java keys are merged into the same object, not nested, so a Java key that matched one
  // above would overwrite its value.
  for (const auto& [key, value] : java_json.items()) out[key] = value;
  return out;
}

ToolchainStatus zatca_sdk_status(const ToolchainSettings& s) {
  ToolchainStatus st;
  st.sdkPath = zatca_sdk_executable(s);
  st.opensslPath = zatca_openssl_executable(s);
  // Java is looked up before the version because zatca_sdk_detect_version takes the Java status as
  // an input.
  st.java = zatca_java_status(s);
  st.sdkFound = !st.sdkPath.empty();
  if (st.sdkFound) {
    st.sdkJarPath = zatca_sdk_cli_jar(st.sdkPath);
    const SdkVersion v = zatca_sdk_detect_version(st.sdkPath, st.sdkJarPath, st.java, s);
    st.sdkVersion = v.version;
    st.sdkVersionSource = v.source;
    st.sdkCsrCompatible = true;
  }
  // Known means that the version text parses into a non-empty tuple, whatever source it came from.
  st.sdkVersionKnown = !zatca_version_tuple(Json(st.sdkVersion)).empty();
  // Without an SDK the jar path stays empty, so this is false even when a supported Java exists.
  st.sdkDirectJava = !st.sdkJarPath.empty() && st.java.javaSupported;
  st.opensslFound = !st.opensslPath.empty();
  st.sdkFolder = s.sdk_dir.string();
  return st;
}

}  // namespace tavek::einvoice
