/*
 * Supplies the settings that the lookups read, and the small helpers that apply them. An installed
 * override wins; otherwise each call builds a new record. The helpers take the settings as an
 * argument, so one lookup works on one consistent snapshot.
 */
#include "server/einvoice/toolchain/toolchain_settings.h"

#include <mutex>

#include "platform/app_data.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/program_files.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::optional<ToolchainSettings> g_installed;
}  // namespace

ToolchainSettings toolchain_settings() {
  {
    // The lock covers only the override and its copy; it is released before the environment and
    // configuration are read.
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_installed) return *g_installed;
  }
  ToolchainSettings s;
  s.env = platform::current_environment();
  s.sdk_dir = server::config_installed() ? server::config().ZATCA_SDK_DIR
                                         : platform::program_folder() / server::program_files::ZATCA_SDK;
  return s;
}

void set_toolchain_settings(std::optional<ToolchainSettings> settings) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_installed = std::move(settings);
}

namespace detail {

std::string env_value(const ToolchainSettings& s, const std::string& name) {
  return platform::env_value(s.env, name);
}

fs::path local_app_data(const ToolchainSettings& s) { return platform::local_app_data_dir(s.env); }

std::optional<fs::path> find_program(const ToolchainSettings& s, const std::string& name) {
  const auto it = s.env.find("PATH");
  if (it == s.env.end()) return std::nullopt;
  return platform::find_on_path(name, it->second);
}

std::optional<fs::path> resolved(const fs::path& p) noexcept {
  try {
    std::error_code ec;
    // Made absolute first, because weakly_canonical may leave a relative path relative when its
    // first part does not exist.
    fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
    return out;
  } catch (...) {
    // Path operations can still throw, for example when memory runs out, and an exception leaving
    // a noexcept function would end the process.
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace tavek::einvoice
