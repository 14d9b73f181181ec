// One compliance step of a simplified document (map "0100") through the driver, rolled back after
// each round, against the same outside work done directly in the same run: the Java version probe
// of the signing, the stand-in SDK's sign run and its hash run after the QR swap, both through the
// fake java, the two openssl runs of the QR rebuild and one HTTPS POST of the signed request to the
// authority stand-in. Likewise one test-production step of a second tenant (a standard document
// made, hashed and cleared), rolled back after each round, against its Java probe, the SDK's hash
// run and one HTTPS POST to the clearance service.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/rolled_back.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/sdk_material.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/einvoice/onboarding/compliance_csid.h"
#include "server/einvoice/onboarding/compliance_step.h"
#include "server/einvoice/onboarding/production_csid.h"
#include "server/einvoice/onboarding/test_production.h"
#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/sdk_invocation.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/support/fake_authority.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;

// Must stay equal to the literal id 1 in the tenant INSERT of build(), since the stored company
// data, the profile update and each compliance step refer to that row by this constant.
constexpr std::int64_t kTenant = 1;
// The test-production tenant: its compliance checks are planted as passed, which would leave the
// first tenant's compliance step nothing to do.
constexpr std::int64_t kTestProductionTenant = 2;

using bench::rolled_back;

struct World {
  files::TempDir dir{"tavek-onboarding-bench-"};
  std::unique_ptr<testing::FakeAuthority> fake;
  // Empty when the whole build succeeded. Otherwise the members set after the failing step still
  // hold their defaults, so a caller has to check this before it runs a step or the outside work.
  std::string error;
  // The reference's inputs, taken from one step rolled back.
  std::string key_body;
  // The key and certificate paths come from the SDK material of the captured step, while the other
  // four lie together under `ref`. Of those, build() writes only the unsigned document; the signed
  // file, the PEM key and the DER key are just names until same_outside_work() runs.
  fs::path key_file, unsigned_file, signed_file, cert_file, pub_file, der_file;
  std::string sdk, openssl;
  einvoice::JavaStatus java;
  einvoice::SdkExecutionContext context;
  Json signed_request;
  einvoice::AuthorityCredentials pair;
  fs::path standard_file;
  Json standard_request;
  einvoice::AuthorityCredentials production_pair;

  // The exception is kept as text because World is a function-local static: if its constructor
  // threw, the static would stay uninitialised and the next world() call would start the whole
  // build again.
  World() {
    try {
      build();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  // The order is fixed by what each stage reads: the fake authority's address goes into the
  // configuration, the configuration gives the database and SDK paths, the toolchain settings
  // precede the first e-invoicing call, and the captured step needs the tenant's credentials.
  void build() {
    const auto found = platform::find_on_path("openssl");
    if (!found) throw std::runtime_error("needs the openssl command line");
    // Started before the configuration is loaded, because url() is put into it as the sandbox
    // base. It is held by pointer so that it can be created here, after the openssl check, and
    // still live as long as World.
    fake = std::make_unique<testing::FakeAuthority>();
    server::install_config(
        server::ServerConfig::load({{"TAVEK_ZATCA_SANDBOX_BASE", fake->url()},
                                    {"TAVEK_ZATCA_CA_FILE", testing::TestCa::shared().ca_file.string()}},
                                   dir.path() / "program"));
    const server::ServerConfig& cfg = server::config();
    fs::create_directories(cfg.DB_PATH.parent_path());
    store::init_db();
    // As the server does at its start: each round's connection is then an idle handle with its
    // statements, not a new one that parses the schema again.
    store::open_keepalive_connection();
    // Set before the CSR and CSID calls, so that the secrets they store and the later
    // unprotect_local_secret() calls work with the same key directory, one inside the temporary
    // tree.
    platform::set_local_secret_key_dir(dir.path() / "user-config" / "tavekpro");

    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The toolchain's PATH below consists of this directory alone, so a link to the openssl found
    // on the real PATH is what makes that one command reachable there.
    fs::create_symlink(*found, bin / "openssl");
    const fs::path apps = cfg.ZATCA_SDK_DIR / "Apps";
    fs::create_directories(cfg.ZATCA_SDK_DIR / "Configuration");
    fs::create_directories(apps);
    // A script with only its interpreter line does nothing and exits with 0. Mode 0755 makes it
    // executable.
    files::atomic_write(apps / "fatoora", "#!/bin/sh\n", 0755);
    int err = 0;
    zip_t* z = zip_open((apps / "cli-jar-with-dependencies.jar").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip keeps a pointer to this buffer and reads it only in zip_close(), so the bytes must
    // still exist then. The length passed leaves out the terminating NUL: the array has 17 bytes,
    // the manifest entry gets 16.
    static const char kManifest[] = "Main-Class: a.B\n";
    zip_file_add(z, "META-INF/MANIFEST.MF", zip_source_buffer(z, kManifest, sizeof kManifest - 1, 0),
                 ZIP_FL_OVERWRITE);
    // libzip writes the archive only here, so a failure to add the entry's data or to create the
    // file on disk shows up in this result.
    if (zip_close(z) != 0) throw std::runtime_error("jar");
    const fs::path jdk_bin = dir.path() / "jvm" / "jdk-11" / "bin";
    fs::create_directories(jdk_bin);
    fs::copy_file(testing::fake_path("java"), jdk_bin / "java");
    files::atomic_write(jdk_bin / "fake-java-version", "11.0.21");
    // These settings replace the machine's environment with three variables and point the JDK
    // search at the `jvm` directory, so the lookups start from the temporary tree and not from
    // what the machine has installed.
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin.string()},
             {"HOME", (dir.path() / "home").string()},
             {"LOCALAPPDATA", (dir.path() / "local").string()}};
    s.sdk_dir = cfg.ZATCA_SDK_DIR;
    s.system_jdk_dir = dir.path() / "jvm";
    einvoice::set_toolchain_settings(s);

    store::Connection c = store::conn();
    c.execute("INSERT INTO tenants(id,tenant_code,name,phone,created_at,access_code) VALUES(1,?,?,?,?,?)",
              Json::array({"TV-000001", "مؤسسة", "0500000000", "2026-01-01T08:00:00", "x"}));
    Json data = store::empty_data("");
    data["company"] =
        Json{{"name", "شركة الصيانة"}, {"vatRegistered", true}, {"vatNumber", "300000000000003"}};
    store::persist_normalized_data(c, kTenant, data);
    // Committed before the locked section starts, so that the tenant and its company data are
    // visible there whichever connection it works on.
    c.commit();
    // The CSR comes first because the compliance CSID is requested with it. Unlike the step
    // further down, this work is not rolled back: every later round starts from the profile left
    // here.
    store::locked_section([](store::LockedConnection& locked) {
      einvoice::zatca_generate_csr(locked, kTenant);
      einvoice::zatca_request_compliance_csid(locked, kTenant, Json("123456"));
      locked.execute("UPDATE zatca_security_profiles SET functionality_map='0100' WHERE tenant_id=?",
                     Json::array({kTenant}));
    });

    // One step, rolled back, gives the signed request and the unsigned document of the reference.
    rolled_back([&](store::LockedConnection& once) {
      const Json step = einvoice::zatca_next_compliance_step(once, kTenant);
      if (step.value("ok", false) != true) throw std::runtime_error("step: " + json::spaced(step));
      // The row exists only until the rollback, so whatever the reference needs is copied out now,
      // into members and files. The rollback covers the database alone; files written inside the
      // callback stay.
      const store::Row row = *once.query_one("SELECT * FROM zatca_invoices WHERE id=?",
                                             Json::array({step["step"]["invoiceId"]}));
      signed_request = einvoice::zatca_signed_request(row);
      unsigned_file = dir.path() / "ref" / "unsigned.xml";
      fs::create_directories(unsigned_file.parent_path());
      files::atomic_write(unsigned_file, row.at("xml_draft").get<std::string>());
      const store::Row profile =
          *once.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", Json::array({kTenant}));
      const std::string token = platform::unprotect_local_secret(profile.at("compliance_token"));
      pair = {Json(token), Json(platform::unprotect_local_secret(profile.at("compliance_secret")))};
      const einvoice::SdkMaterial material = einvoice::zatca_prepare_sdk_material(once, kTenant, token, true);
      key_file = fs::path(material.sdkCertificateFolder) / "ec-secp256k1-priv-key.pem";
      // The key text is kept in memory as well as its path, because same_outside_work() writes the
      // file again in each round before it signs.
      key_body = files::read(key_file).value_or("");
      cert_file = material.certificatePath;
    });
    // Has to come after the step above, which creates the `ref` directory that the standard
    // document is written to.
    build_test_production();
    signed_file = unsigned_file.parent_path() / "signed.xml";
    pub_file = unsigned_file.parent_path() / "pub.pem";
    der_file = unsigned_file.parent_path() / "pub.der";
    // The executables, the Java status and the execution context are resolved once here, so a
    // reference round pays for running the tools but not for finding them.
    sdk = einvoice::zatca_sdk_executable();
    openssl = einvoice::zatca_openssl_executable();
    java = einvoice::zatca_java_status();
    context = einvoice::zatca_sdk_execution_context(sdk, java, key_file.parent_path());
  }

  // Relies on the configuration, fake authority and toolchain that build() has set up, and takes a
  // second tenant through to production credentials before it captures its reference step.
  void build_test_production() {
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,phone,created_at,access_code) VALUES(?,?,?,?,?,?)",
        Json::array({kTestProductionTenant, "TV-000002", "مؤسسة", "0500000001", "2026-01-01T08:00:00", "x"}));
    Json data = store::empty_data("");
    data["company"] =
        Json{{"name", "شركة الصيانة"}, {"vatRegistered", true}, {"vatNumber", "300000000000003"}};
    store::persist_normalized_data(c, kTestProductionTenant, data);
    c.commit();
    store::locked_section([](store::LockedConnection& locked) {
      einvoice::zatca_generate_csr(locked, kTestProductionTenant);
      const Json issued =
          einvoice::zatca_request_compliance_csid(locked, kTestProductionTenant, Json("123456"));
      locked.execute("UPDATE zatca_security_profiles SET functionality_map='0100' WHERE tenant_id=?",
                     Json::array({kTestProductionTenant}));
      // The counter is raised before use, so the three planted rows get 901, 902 and 903, with
      // numbers C-901 to C-903 and uuids c-901 to c-903. Each carries the request id of the CSID
      // just issued, which ties it to that compliance request.
      int icv = 900;
      for (const char* kind : {"invoice", "credit", "debit"}) {
        ++icv;
        locked.execute(
            "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,"
            "created_at,status,report_mode,document_kind,compliance_request_id) VALUES(?,?,?,?,'simplified',"
            "'zatca_compliance_fixture','','','compliance_pass','simplified',?,?)",
            Json::array({kTestProductionTenant, icv, "C-" + std::to_string(icv), "c-" + std::to_string(icv),
                         kind, issued["requestId"]}));
      }
      // Comes after the planted rows, which stand for the passed compliance checks that a
      // production CSID depends on.
      einvoice::zatca_request_production_csid(locked, kTestProductionTenant);
    });

    // One step, rolled back, gives the standard document and its request of the reference.
    rolled_back([&](store::LockedConnection& once) {
      const Json step = einvoice::zatca_run_test_production_step(once, kTestProductionTenant);
      if (step.value("ok", false) != true)
        throw std::runtime_error("test-production step: " + json::spaced(step));
      // This step returns the invoice id at the top level of its result, whereas the compliance
      // step nests it under "step".
      const store::Row row =
          *once.query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({step["invoiceId"]}));
      standard_request = einvoice::zatca_signed_request(row);
      standard_file = dir.path() / "ref" / "standard.xml";
      files::atomic_write(standard_file, row.at("xml_draft").get<std::string>());
      const store::Row profile = *once.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?",
                                                 Json::array({kTestProductionTenant}));
      production_pair = {Json(platform::unprotect_local_secret(profile.at("production_token"))),
                         Json(platform::unprotect_local_secret(profile.at("production_secret")))};
    });
  }

  // Builds the command with the same zatca_sdk_command() helper and captured context for each SDK
  // call, and starts it in the launcher's own directory. A run is limited to 90 seconds.
  platform::RunResult sdk_run(const std::vector<std::string>& args) const {
    platform::RunOptions o;
    o.argv = einvoice::zatca_sdk_command(context.launcher, java, args).command;
    o.cwd = fs::path(context.launcher).parent_path();
    o.env = context.env;
    o.merge_output = true;
    o.timeout_seconds = 90;
    return platform::run(o);
  }
  // The arguments follow the resolved executable, so {"x509", "-pubkey"} runs as openssl x509
  // -pubkey. It works in the `ref` directory, and its limit is 20 seconds.
  platform::RunResult openssl_run(const std::vector<std::string>& args) const {
    platform::RunOptions o;
    o.argv = {openssl};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = unsigned_file.parent_path();
    o.merge_output = true;
    o.timeout_seconds = 20;
    return platform::run(o);
  }
};

// The first call builds everything, which takes several tool runs and requests, so it must happen
// outside a timed region. Later calls return the same object.
World& world() {
  static World w;
  return w;
}

bool compliance_step() {
  bool ok = false;
  // Rolled back: every round is the first step again.
  rolled_back([&](store::LockedConnection& c) {
    ok = einvoice::zatca_next_compliance_step(c, kTenant).value("ok", false) == true;
  });
  return ok;
}

// The runs feed one another: the sign run writes the signed file that the hash run reads, and the
// output of x509 becomes the PEM file that pkey converts to DER. The POST does not use them; it
// sends the request captured in build(), so its body is the same in each round.
bool same_outside_work() {
  World& w = world();
  platform::RunOptions probe;
  probe.argv = {w.java.javaPath, "-version"};
  probe.merge_output = true;
  probe.timeout_seconds = 20;
  const auto version = platform::run(probe);
  // The execution context was made for this file's folder, so the key must be there when the sign
  // run starts. Writing it here makes the round independent of what an earlier step left behind.
  files::atomic_write(w.key_file, w.key_body, 0600);
  const auto signed_run = w.sdk_run(
      {"-sign", "-qr", "-invoice", w.unsigned_file.string(), "-signedinvoice", w.signed_file.string()});
  const auto pub = w.openssl_run({"x509", "-pubkey", "-noout", "-in", w.cert_file.string()});
  files::atomic_write(w.pub_file, pub.out);
  const auto der = w.openssl_run(
      {"pkey", "-pubin", "-in", w.pub_file.string(), "-outform", "DER", "-out", w.der_file.string()});
  const auto hash_run = w.sdk_run({"-generateHash", "-invoice", w.signed_file.string()});
  const einvoice::AuthorityReply reply = einvoice::zatca_http_json(
      server::config().ZATCA_SANDBOX_BASE + "/compliance/invoices", w.signed_request, nullptr, w.pair);
  return version.ok() && signed_run.ok() && der.ok() && hash_run.ok() && reply.status == 200;
}

bool test_production_step() {
  bool ok = false;
  // Rolled back: every round clears the first standard document again.
  rolled_back([&](store::LockedConnection& c) {
    ok = einvoice::zatca_run_test_production_step(c, kTestProductionTenant).value("ok", false) == true;
  });
  return ok;
}

// Shorter than the compliance reference: there is no sign run and no openssl, since the captured
// standard document is only hashed and its request posted. The call uses the production
// credentials and passes clearance headers, where the compliance call passes none.
bool test_production_outside_work() {
  World& w = world();
  platform::RunOptions probe;
  probe.argv = {w.java.javaPath, "-version"};
  probe.merge_output = true;
  probe.timeout_seconds = 20;
  const auto version = platform::run(probe);
  const auto hash_run = w.sdk_run({"-generateHash", "-invoice", w.standard_file.string()});
  const Json headers = {{"Clearance-Status", "1"}, {"accept-version", "V2"}, {"Accept-Language", "en"}};
  const einvoice::AuthorityReply reply =
      einvoice::zatca_http_json(server::config().ZATCA_SANDBOX_BASE + "/invoices/clearance/single",
                                w.standard_request, headers, w.production_pair);
  return version.ok() && hash_run.ok() && reply.status == 200;
}

void BM_ComplianceStep(benchmark::State& state) {
  // This first use of world() also keeps the build out of the measurement, because timing starts
  // with the loop. After SkipWithError the function has to leave the loop itself, hence the return
  // here and in the loop.
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    if (!compliance_step()) return state.SkipWithError("the step did not pass");
  }
}

void BM_SameOutsideWork(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    if (!same_outside_work()) return state.SkipWithError("the outside work failed");
  }
}

void BM_TestProductionStep(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    if (!test_production_step()) return state.SkipWithError("the step did not clear");
  }
}

void BM_TestProductionOutsideWork(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    if (!test_production_outside_work()) return state.SkipWithError("the outside work failed");
  }
}

// Both measured round by round, in turns, so that a change of the machine's load meets both alike:
// each one's median round.
void paired_rounds(tavek::bench::RatioReporter& reporter, int rounds, bool (*work)(), bool (*reference)(),
                   const std::string& work_name, const std::string& reference_name) {
  // Besides skipping a failed setup, in which case neither name is recorded, this call builds the
  // world before the first timed round if no benchmark has done so, for example because a filter
  // left them all out.
  if (!world().error.empty()) return;
  std::vector<double> step, outside;
  const auto timed = [](bool (*f)(), std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    f();
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  for (int i = 0; i < rounds; ++i) {
    // Even rounds run the step first and odd rounds the reference, so neither always profits from
    // caches the other has just warmed. With 41 rounds the step leads 21 times and the reference
    // 20 times.
    if (i % 2 == 0) {
      timed(work, step);
      timed(reference, outside);
    } else {
      timed(reference, outside);
      timed(work, step);
    }
  }
  // Takes the vector by value, so sorting leaves the caller's order alone. For 41 rounds it
  // returns index 20, the true middle; for an even count such as 4 it returns index 2, the upper
  // of the two middle values. At least one round is required, as an empty vector has no element to
  // return.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Both medians are in seconds, so their ratio needs no conversion. The names are the keys that
  // main() passes to print_ratio(), and they must match exactly.
  reporter.record(work_name, median(step));
  reporter.record(reference_name, median(outside));
}

// Real time is essential here: much of the work happens in child processes and in waiting for
// replies, which the benchmark thread's own CPU time would not include.
BENCHMARK(BM_ComplianceStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3);
BENCHMARK(BM_SameOutsideWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3);
BENCHMARK(BM_TestProductionStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3);
BENCHMARK(BM_TestProductionOutsideWork)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // Runs after the registered benchmarks and reuses their world. An odd number of rounds gives the
  // median a single middle value.
  paired_rounds(reporter, 41, compliance_step, same_outside_work, "paired step", "paired outside work");
  reporter.print_ratio("compliance step against its outside work, in turns", "paired step",
                       "paired outside work");
  paired_rounds(reporter, 41, test_production_step, test_production_outside_work,
                "paired test-production step", "paired clearance outside work");
  reporter.print_ratio("test-production step against its outside work, in turns",
                       "paired test-production step", "paired clearance outside work");
  return 0;
}
