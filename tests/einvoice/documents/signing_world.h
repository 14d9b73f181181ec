#pragma once
// A tenant ready to sign: its EC key and credential certificates issued by the EC test CA (and one
// by an RSA CA), unsigned documents built by the document builder, and an SDK tree under the program's
// SDK folder whose CLI jar the fake java runs as the fake SDK. The real openssl is on the PATH of the
// lookups.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/documents/ubl_documents.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

namespace tavek::einvoice::testing {

namespace fs = std::filesystem;

// Keys and certificates made once per test program with the openssl command line.
struct SigningKeys {
  std::string key_pem;         // the tenant's EC private key (SEC1 PEM)
  std::string compliance_pem;  // its compliance certificate, signed by the EC test CA
  std::string production_pem;  // its production certificate, same CA, another serial
  std::string rsa_signed_pem;  // the same key certified by an RSA-2048 CA
  fs::path dir;

  static const SigningKeys& shared() {
    static std::mutex m;
    static std::unique_ptr<files::TempDir> dir;
    static SigningKeys keys;
    std::lock_guard<std::mutex> l(m);
    if (!dir) {
      dir = std::make_unique<files::TempDir>("tavek-signing-keys-");
      const fs::path d = dir->path();
      const auto& ca = tavek::testing::TestCa::shared();
      const auto openssl = [&](std::vector<std::string> args) {
        platform::RunOptions o;
        o.argv = {"openssl"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = d;
        o.merge_output = true;
        o.timeout_seconds = 60;
        const auto r = platform::run(o);
        if (!r.ok()) throw std::runtime_error("openssl " + args.front() + ": " + r.out);
      };
      openssl({"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", "tenant.key"});
      openssl({"req", "-new", "-key", "tenant.key", "-subj", "/CN=EGS-1/O=Tavek Test", "-out", "tenant.csr"});
      for (const auto& [name, serial] : {std::pair{"compliance", "11"}, std::pair{"production", "12"}}) {
        openssl({"x509", "-req", "-in", "tenant.csr", "-CA", ca.ca_file.string(), "-CAkey",
                 ca.ca_key.string(), "-set_serial", serial, "-days", "30", "-sha256", "-out",
                 std::string(name) + ".pem"});
      }
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa_ca.key", "-out", "rsa_ca.pem",
               "-subj", "/CN=RSA Test CA", "-days", "30"});
      openssl({"x509", "-req", "-in", "tenant.csr", "-CA", "rsa_ca.pem", "-CAkey", "rsa_ca.key",
               "-set_serial", "13", "-days", "30", "-sha256", "-out", "rsa_signed.pem"});
      keys.dir = d;
      keys.key_pem = files::read(d / "tenant.key").value();
      keys.compliance_pem = files::read(d / "compliance.pem").value();
      keys.production_pem = files::read(d / "production.pem").value();
      keys.rsa_signed_pem = files::read(d / "rsa_signed.pem").value();
    }
    return keys;
  }

  // The certificate's body: the PEM without its marker lines and line breaks.
  static std::string body(const std::string& pem) {
    std::string out;
    std::size_t start = 0;
    while (start < pem.size()) {
      std::size_t end = pem.find('\n', start);
      if (end == std::string::npos) end = pem.size();
      const std::string line = pem.substr(start, end - start);
      if (line.rfind("-----", 0) != 0) out += line;
      start = end + 1;
    }
    return out;
  }
};

using tavek::testing::message_of;

// Runs a program in a folder and returns its standard output; fails the test when it fails.
inline std::string run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                            const std::string& input = "") {
  platform::RunOptions o;
  o.argv = argv;
  o.cwd = cwd;
  o.stdin_data = input;
  o.timeout_seconds = 60;
  const auto r = platform::run(o);
  EXPECT_TRUE(r.ok()) << argv.front() << ": " << r.start_error << r.err;
  return r.out;
}

class SigningWorld : public ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    keys_ = &SigningKeys::shared();
    tenant_ = add_company("TV-000032", valid_company());
    zatca_profile_row(db(), tenant_);
    set_credentials("compliance", keys_->compliance_pem, "compliance-secret");
    set_credentials("production", keys_->production_pem, "production-secret");
    db().execute("UPDATE zatca_security_profiles SET private_key_protected=? WHERE tenant_id=?",
                 Json::array({platform::protect_local_secret(Json(keys_->key_pem)), tenant_}));
    db().commit();

    fs::create_directories(bin());
    fs::create_symlink("/usr/bin/openssl", bin() / "openssl");
    fs::create_directories(sdk_dir() / "Configuration");
    fs::create_directories(sdk_dir() / "Apps");
    files::atomic_write(sdk_dir() / "Apps" / "fatoora", "#!/bin/sh\n", 0755);
    int err = 0;
    zip_t* z = zip_open(jar_path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    static const char kManifest[] = "Main-Class: a.B\n";
    zip_file_add(z, "META-INF/MANIFEST.MF", zip_source_buffer(z, kManifest, sizeof kManifest - 1, 0),
                 ZIP_FL_OVERWRITE);
    ASSERT_EQ(zip_close(z), 0);
    knobs(Json::object());
    java_ = fake_java("11.0.21");
  }

  // The fake java in a JDK folder of the system's JDK place, reporting this version.
  fs::path fake_java(const std::string& version) {
    const fs::path java = dir_ / "jvm" / "jdk-11" / "bin" / "java";
    fs::create_directories(java.parent_path());
    fs::copy_file(tavek::testing::fake_path("java"), java, fs::copy_options::overwrite_existing);
    files::atomic_write(java.parent_path() / "fake-java-version", version);
    return java;
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path sdk_dir() const { return dir_ / "ZATCA_SDK"; }
  fs::path jar_path() const { return sdk_dir() / "Apps" / "cli-jar-with-dependencies.jar"; }
  fs::path cert_folder() const { return sdk_dir() / "Data" / "Certificate"; }
  fs::path log() const { return dir_ / "sdk-log" / "sdk.log"; }
  fs::path workspace() const {
    return server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_));
  }

  ToolchainSettings settings() const {
    ToolchainSettings s;
    s.env = {{"PATH", bin().string()},
             {"HOME", (dir_ / "home").string()},
             {"LOCALAPPDATA", (dir_ / "local").string()},
             {"TAVEK_FAKE_SDK_LOG", log().string()}};
    s.sdk_dir = sdk_dir();
    s.system_jdk_dir = dir_ / "jvm";
    return s;
  }

  // The fake SDK's knobs for the next runs (its run count starts again).
  void knobs(const Json& values) {
    fs::create_directories(log().parent_path());
    files::atomic_write(jar_path().parent_path() / "fake-sdk.json", json::compact(values));
    std::error_code ignored;
    fs::remove(jar_path().parent_path() / "fake-sdk.count", ignored);
  }

  std::vector<Json> log_lines() const { return tavek::testing::json_lines(log()); }

  void set_credentials(const std::string& scope, const std::string& cert_pem, const std::string& secret) {
    const std::string token = cert_pem.empty() ? "" : encoding::base64_encode(cert_pem);
    db().execute(
        "UPDATE zatca_security_profiles SET " + scope + "_token=?, " + scope + "_secret=? WHERE tenant_id=?",
        Json::array({platform::protect_local_secret(Json(token)),
                     platform::protect_local_secret(Json(secret)), tenant_}));
  }

  // An unsigned document of the tenant on its chain, placed there in a locked section after the
  // fixture's own writes are committed; returns its id.
  std::int64_t add_document(const std::string& mode, std::int64_t tenant = 0) {
    if (tenant == 0) tenant = tenant_;
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      UblInvoiceInput in = mode == "standard" ? standard_credit_note() : simplified_invoice();
      const InvoiceChainState slot = zatca_chain_slot(c, tenant);
      in.icv = slot.next_icv;
      in.previous_hash = slot.previous_invoice_hash;
      in.invoice_number = "DOC-" + std::to_string(slot.next_icv);
      in.invoice_uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + slot.next_icv);
      const UnsignedUblInvoice built = zatca_build_unsigned_xml(in);
      c.execute(
          "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,"
          "previous_invoice_hash,xml_draft,status,created_at,report_mode,qr_base64,draft_sha256) "
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          Json::array({tenant, in.icv, in.invoice_number, in.invoice_uuid,
                       mode == "standard" ? "tax" : "simplified", "manual", in.issue_at, in.previous_hash,
                       built.xml, "draft_unsigned", "2026-01-01T08:00:00", mode, built.qrBase64,
                       built.draftSha256}));
      const std::int64_t id = c.last_insert_rowid();
      zatca_advance_chain(c, tenant, in.icv);
      return id;
    });
  }

  store::Row document(std::int64_t id) {
    return *db().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({id}));
  }

  const SigningKeys* keys_ = nullptr;
  fs::path java_;
  std::int64_t tenant_ = 0;
};

}  // namespace tavek::einvoice::testing
