#pragma once
// A new sandbox key and certificate signing request for a tenant, made by the OpenSSL command line
// in the tenant's workspace from its profile, checked, and stored with the key protected. The work
// files that hold the key in the clear never outlive the call.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/process.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// One OpenSSL run as every request generation makes it: an argument vector after the tool's path,
// the workspace as working folder, standard error merged into the captured output, the settings'
// environment and OpenSSL time-out.
platform::RunResult run_openssl(const std::string& openssl, const std::vector<std::string>& args,
                                const std::filesystem::path& workspace, const ToolchainSettings& settings);

// Why a run did not complete (could not start, or stopped at the time-out); "" when it completed.
std::string run_failure(const platform::RunResult& run, const ToolchainSettings& settings);

// The last n characters of a run's captured output, its bytes read as UTF-8 with replacement, for
// the refusal that quotes it.
std::string output_tail(const std::string& raw_output, std::size_t n);

// Removes the files it holds when it ends, each when it exists, errors ignored.
class WorkFileGuard {
 public:
  explicit WorkFileGuard(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
  WorkFileGuard(const WorkFileGuard&) = delete;
  WorkFileGuard& operator=(const WorkFileGuard&) = delete;
  ~WorkFileGuard() { remove_all(); }
  void remove_all() noexcept;

 private:
  std::vector<std::filesystem::path> files_;
};

// A file that a tool wrote, as ASCII text with CR LF and lone CR made LF and white space at both ends
// removed. A byte outside ASCII throws ValueError naming the file; a file that cannot be read throws
// std::runtime_error.
std::string read_ascii_text(const std::filesystem::path& path);

// Generates the key and request of the tenant's sandbox profile and stores them (request, Base64
// form, template, source and protected key; the compliance and production credentials emptied),
// with one audit row, on the caller's connection without committing. Returns the reply object
// (ok, csrBase64, csrPem, opensslPath, workspace, privateKeyProtected, csrSource, sdkFound,
// sdkVersion, sdkVersionSource). Every refusal throws ValueError before anything is written but the
// default profile row of a tenant's first use.
Json zatca_generate_csr(store::LockedConnection& c, std::int64_t tenant_id,
                        const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
