// Request generation against its floor in the same run: the whole operation on a temporary
// database (rolled back each round; no SDK and no java to report) against the same three OpenSSL
// runs through the process runner, in a folder holding the same configuration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "bench/rolled_back.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/credentials/csr_config.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;

// The setup both benchmarks share: a configured server with one stored tenant, and a floor folder
// with the OpenSSL configuration. An empty openssl string means that construction stopped early
// and nothing after that point exists.
struct World {
  files::TempDir dir{"tavek-csr-bench-"};
  einvoice::ToolchainSettings settings;
  std::string openssl;
  fs::path floor_dir;
  std::int64_t tenant = 1;

  World() {
    server::ServerConfig c;
    c.BASE = dir.path();
    c.DB_PATH = dir / "tavek.db";
    c.SECURITY_KEY_FILE = dir / ".tavek_security_key";
    c.ZATCA_SANDBOX_DIR = dir / ".zatca_sandbox";
    c.INSTANCE_ID = "0123456789abcdef0123456789abcdef4a5b6c7d8e";
    server::install_config(std::move(c));
    platform::set_local_secret_key_dir(dir / "user-config");

    const auto found = platform::find_on_path("openssl");
    // Without the tool there is no database and no floor folder; both benchmarks test openssl
    // first and skip before they use either.
    if (!found) return;
    fs::create_directories(dir / "bin");
    // The link is the sole entry in the folder that becomes PATH, so a search there finds openssl
    // and no java. The floor gets the canonical path instead, with links already resolved.
    fs::create_symlink(*found, dir / "bin" / "openssl");
    openssl = fs::canonical(*found).string();
    settings.env = {{"PATH", (dir / "bin").string()}, {"HOME", (dir / "home").string()}};
    settings.sdk_dir = dir / "ZATCA_SDK";
    settings.system_jdk_dir = dir / "no-jvm";

    store::Connection db = store::conn();
    store::create_schema(db);
    db.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) "
        "VALUES(1,'TV-000001','مؤسسة','2026-01-01T08:00:00')");
    Json data = store::empty_data("شركة الصيانة");
    data["company"]["vatNumber"] = "300000000000003";
    store::persist_normalized_data(db, tenant, data);
    // The result is dropped; coming before the commit, anything the call stores is kept for the
    // second call below.
    einvoice::zatca_profile_row(db, tenant);
    db.commit();

    floor_dir = dir / "floor";
    fs::create_directories(floor_dir);
    // Built from the same profile row and company data that the tenant holds, so both sides work
    // from one identity.
    files::atomic_write(
        floor_dir / "csr-config.cnf",
        einvoice::zatca_csr_config_text(
            einvoice::zatca_profile_identity(einvoice::zatca_profile_row(db, tenant)), data["company"]),
        0600);
  }
};

// Built on the first call, which each benchmark makes in its check before the loop, so the setup
// stays out of the timings.
World& world() {
  static World w;
  return w;
}

void BM_GenerateCsr(benchmark::State& state) {
  if (world().openssl.empty()) return state.SkipWithError("needs the openssl command line");
  for (auto _ : state) {
    // The rollback falls inside the timed round, and the next round starts from the committed
    // tenant again.
    tavek::bench::rolled_back([](store::LockedConnection& c) {
      benchmark::DoNotOptimize(einvoice::zatca_generate_csr(c, world().tenant, world().settings));
    });
  }
}

void BM_ThreeOpensslRuns(benchmark::State& state) {
  if (world().openssl.empty()) return state.SkipWithError("needs the openssl command line");
  const fs::path& ws = world().floor_dir;
  const std::string cfg = (ws / "csr-config.cnf").string();
  const std::string key = (ws / "openssl-private-key.pem").string();
  const std::string csr = (ws / "openssl-taxpayer.csr").string();
  // The order matters: the second run signs with the key the first one wrote, and the third checks
  // the signature of the request the second one wrote.
  const std::vector<std::vector<std::string>> runs = {
      {"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", key},
      {"req", "-new", "-sha256", "-key", key, "-extensions", "v3_req", "-config", cfg, "-out", csr},
      {"req", "-in", csr, "-noout", "-verify"}};
  for (auto _ : state) {
    for (const auto& args : runs) {
      const platform::RunResult r = einvoice::run_openssl(world().openssl, args, ws, world().settings);
      if (!r.ok()) state.SkipWithError("openssl failed");
    }
    // Each round has to write both files anew. Removing a file that a failed run never wrote is no
    // error.
    fs::remove(key);
    fs::remove(csr);
  }
}

BENCHMARK(BM_GenerateCsr)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_ThreeOpensslRuns)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // The names must match the registered functions. For example, 60 ms against 40 ms is a ratio of
  // 1.5.
  reporter.print_ratio("request generation / its three openssl runs", "BM_GenerateCsr",
                       "BM_ThreeOpensslRuns");
  return 0;
}
