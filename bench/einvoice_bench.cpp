// Invoice drafts and the owner's e-invoicing status against their floors in the same run.
//
// Drafts: 1,000 per repetition on a tenant of 300 clients, 2,000 orders and 5,000 signed documents,
// each committed and then signed by the stand-in, against the same rows written by plain prepared
// statements after the same document load and document build, with the same commits. What the draft
// adds on top is its checks, the chain and pending reads and the public view of the stored row.
//
// Owner status: 200 tenants in mixed states (20 verified linked backups, 40 sealed credential pairs)
// over 1,000,000 audit rows, against the same queries run raw through the connection with the same
// unprotect and verify calls; and the same view over 1,000 audit rows, which shows whether the newest
// e-invoicing audit row is found without a walk through a tenant's whole trail.
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/value.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/chain/drafts.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/production/owner_status.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/chain/sign_like_signing.h"
#include "tests/einvoice/production/seller_data.h"

namespace {

using namespace tavek;
namespace fs = std::filesystem;

const char* const kValidation =
    R"({"xmlWellFormed": true, "sellerReady": true, "buyerReady": true, "totalsMatch": true, )"
    R"("ublFoundation": true, "securityComplete": false, "qrTagsPresent": [1, 2, 3, 4, 5], )"
    R"("qrTagsMissing": [6, 7, 8, 9], "note": "مسودة UBL 2.1 محلية غير موقعة؛ لا ترسل إلى ZATCA قبل مرحلة CSID والتوقيع."})";

struct Folder {
  files::TempDir dir{"tavek-einvoice-bench-"};
  Folder() {
    server::install_config(
        server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench-passphrase"}}, dir.path()));
    security::reset_security_key_cache();
    platform::set_local_secret_key_dir(dir / "user-config");
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// ---- drafts ----

constexpr int kClients = 300;
constexpr int kSignedBefore = 5000;

std::string hash_of(std::int64_t icv) { return "aGFzaC0" + std::to_string(icv) + "=="; }

std::unique_ptr<store::Connection> draft_database(const fs::path& path) {
  auto c = std::make_unique<store::Connection>(path);
  store::create_schema(*c);
  c->execute(
      "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
  bench::Sizes n;
  n.orders = 2000;
  n.clients = kClients;
  n.assets = 200;
  n.contracts = 0;
  n.receipts = 0;
  n.events = 0;
  Json data = bench::make_tenant(n);
  data["company"] = einvoice::testing::ready_company("شركة تافك للصيانة والتشغيل");
  store::persist_normalized_data(*c, 1, data);
  // The tenant has invoiced for a while: its signed documents already lie on the chain, each with
  // its whole XML, so that a draft whose checks walk the chain shows here.
  einvoice::UblInvoiceInput in;
  in.company = data["company"];
  in.buyer = data["clients"][0];
  in.invoice_number = "INV-TV-000001-000001";
  in.invoice_uuid = crypto::uuid4();
  in.icv = 1;
  in.previous_hash = store::ZATCA_INITIAL_PIH;
  in.mode = "simplified";
  in.kind = "invoice";
  in.description = "صيانة دورية لأجهزة التكييف";
  in.base_amount = 100;
  in.tax_rate = 15;
  const std::string xml = einvoice::zatca_build_unsigned_xml(in).xml;
  SQLite::Statement signed_doc(
      c->raw(),
      "INSERT INTO "
      "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,subtotal,tax_amount,"
      "total,tax_rate,previous_invoice_hash,invoice_hash,xml_draft,status,created_at,report_mode,buyer_id) "
      "VALUES(1,?,?,?,'simplified','2025-06-01T10:00:00+03:00',100,15,115,15,?,?,?,'signed_sandbox',"
      "'2025-06-01T10:00:00','simplified','c0')");
  for (int icv = 1; icv <= kSignedBefore; ++icv) {
    signed_doc.bind(1, icv);
    signed_doc.bind(2, "INV-TV-000001-" + std::to_string(icv));
    signed_doc.bind(3, crypto::uuid4());
    signed_doc.bind(4, icv == 1 ? std::string(store::ZATCA_INITIAL_PIH) : hash_of(icv - 1));
    signed_doc.bind(5, hash_of(icv));
    signed_doc.bind(6, xml);
    signed_doc.exec();
    signed_doc.reset();
  }
  c->execute(
      "INSERT INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash,updated_at) VALUES(1,?,?,?)",
      Json::array({kSignedBefore + 1, hash_of(kSignedBefore), "2025-06-01T10:00:00"}));
  c->commit();
  return c;
}

Json draft_request(int i) {
  return {{"clientId", "c" + std::to_string(i % kClients)},
          {"baseAmount", 100 + i % 50},
          {"description", "صيانة دورية لأجهزة التكييف"}};
}

// The drafts lie in the server's database, whose sections make them as the route does: each on an
// idle handle with its statements, kept while the held connection is open. Commits checkpoint the
// log themselves, as the floor's do.
struct Drafts {
  std::unique_ptr<store::Connection> c = draft_database(server::config().DB_PATH);
  int made = 0;
  Drafts() {
    store::open_keepalive_connection();
    store::stop_log_checkpointer();
  }
};

Drafts& drafts() {
  static Drafts d;
  return d;
}

void BM_Draft(benchmark::State& state) {
  Drafts& d = drafts();
  for (auto _ : state) {
    const Json request = draft_request(d.made++);
    const Json view = store::locked_section(
        [&](store::LockedConnection& c) { return einvoice::zatca_create_draft(c, 1, request); });
    einvoice::testing::sign_like_signing(*d.c, 1, view["id"].get<std::int64_t>(),
                                         hash_of(view["icv"].get<std::int64_t>()));
    d.c->commit();
  }
}

// The same rows, written by prepared statements: the counter value and the cited hash are kept in
// memory, the buyer found by a plain walk of the loaded clients.
struct Reference {
  std::unique_ptr<store::Connection> c = draft_database(folder().dir / "reference.db");
  SQLite::Statement insert{
      c->raw(),
      "INSERT INTO "
      "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,source_id,issue_at,"
      "currency,subtotal,tax_amount,total,tax_rate,previous_invoice_hash,invoice_hash,xml_draft,status,"
      "zatca_response,created_at,document_kind,report_mode,document_code,subtype_code,buyer_id,buyer_name,"
      "buyer_vat,reference_invoice_id,reference_uuid,qr_base64,draft_sha256,validation_json) "
      "VALUES(1,?,?,?,'simplified','manual','',?,'SAR',?,?,?,?,?,'',?,'draft_unsigned','',?,'invoice',"
      "'simplified',?,?,?,?,'',NULL,'',?,?,?)"};
  SQLite::Statement chain{
      c->raw(),
      "INSERT INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash,updated_at) "
      "VALUES(1,?,?,?) ON CONFLICT(tenant_id) DO UPDATE SET next_icv=excluded.next_icv, "
      "updated_at=excluded.updated_at"};
  SQLite::Statement audit{
      c->raw(), "INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,1,'tenant','zatca_draft',?)"};
  std::int64_t icv = kSignedBefore;
  std::string pih = hash_of(kSignedBefore);
  int made = 0;
};

Reference& reference() {
  static Reference r;
  return r;
}

void BM_DraftByHand(benchmark::State& state) {
  Reference& r = reference();
  for (auto _ : state) {
    const Json request = draft_request(r.made++);
    const store::TenantDocument doc = store::load_normalized_data(*r.c, 1);
    const Json* buyer = nullptr;
    const std::string client_id = request["clientId"];
    for (const Json& client : doc.data["clients"]) {
      if (client.value("id", "") == client_id) {
        buyer = &client;
        break;
      }
    }
    const std::int64_t icv = ++r.icv;
    char tail[32];
    std::snprintf(tail, sizeof tail, "%06lld", static_cast<long long>(icv));
    einvoice::UblInvoiceInput in;
    in.company = doc.data["company"];
    in.buyer = *buyer;
    in.invoice_number = std::string("INV-TV-000001-") + tail;
    in.invoice_uuid = crypto::uuid4();
    in.icv = icv;
    in.previous_hash = r.pih;
    in.issue_at = server::now_iso_offset();
    in.mode = "simplified";
    in.kind = "invoice";
    in.description = request["description"];
    in.base_amount = request["baseAmount"];
    in.tax_rate = "15.00";
    const einvoice::UnsignedUblInvoice built = einvoice::zatca_build_unsigned_xml(in);

    r.c->raw().exec("BEGIN");
    SQLite::Statement& s = r.insert;
    s.bind(1, icv);
    s.bind(2, in.invoice_number);
    s.bind(3, in.invoice_uuid);
    s.bind(4, in.issue_at);
    s.bind(5, built.base);
    s.bind(6, built.tax);
    s.bind(7, built.total);
    s.bind(8, built.rate);
    s.bind(9, r.pih);
    s.bind(10, built.xml);
    s.bind(11, server::now_iso());
    s.bind(12, built.documentCode);
    s.bind(13, built.subtype);
    s.bind(14, client_id);
    s.bind(15, buyer->value("name", ""));
    s.bind(16, built.qrBase64);
    s.bind(17, built.draftSha256);
    s.bind(18, kValidation);
    s.exec();
    s.reset();
    const std::int64_t id = r.c->last_insert_rowid();
    r.chain.bind(1, icv + 1);
    r.chain.bind(2, r.pih);
    r.chain.bind(3, server::now_iso());
    r.chain.exec();
    r.chain.reset();
    r.audit.bind(1, server::now_iso());
    r.audit.bind(2, "تم إنشاء مسودة UBL غير موقعة " + in.invoice_number + " — ICV " + std::to_string(icv) +
                        " — simplified");
    r.audit.exec();
    r.audit.reset();
    r.c->raw().exec("COMMIT");
    r.pih = hash_of(icv);
    einvoice::testing::sign_like_signing(*r.c, 1, id, r.pih);
    r.c->commit();
  }
}

// The floor must write what the draft writes, or its time means nothing.
void check_same_drafts() {
  if (drafts().made == 0 || reference().made == 0) return;
  const char* sql =
      "SELECT icv,invoice_number,invoice_type,source_kind,subtotal,tax_amount,total,tax_rate,"
      "previous_invoice_hash,invoice_hash,status,document_kind,report_mode,document_code,subtype_code,"
      "buyer_id,buyer_name,buyer_vat,reference_invoice_id,validation_json,length(xml_draft) AS xml_length,"
      "(SELECT next_icv FROM zatca_invoice_chain) AS next_icv,(SELECT count(*) FROM audit WHERE "
      "action='zatca_draft') AS audits FROM zatca_invoices WHERE icv=?";
  const Json icv = Json::array({kSignedBefore + std::min(drafts().made, reference().made)});
  const auto a = drafts().c->query_one(sql, icv);
  const auto b = reference().c->query_one(sql, icv);
  if (!a || !b || *a != *b) {
    std::fprintf(stderr, "drafts: the floor writes other rows than the draft\n%s\n%s\n",
                 a ? a->dump().c_str() : "-", b ? b->dump().c_str() : "-");
    std::exit(1);
  }
}

// ---- owner status ----

constexpr int kTenants = 200;

// Every fifth tenant has nothing, every fifth an identity begun and left unfinished; the others a
// complete identity with a CSR, and of these one group sealed credentials (40) and one a linked
// backup (20 verified, 20 pointing at none). Every seventh went through the sandbox. Every third
// profile keeps its own last operation; the others are found in the audit trail, where even tenants
// have no e-invoicing row, one odd tenant in two a single one, and the rest one row in five of their
// trail (1,000 each over a million rows, one each over a thousand).
std::unique_ptr<store::Connection> status_database(const std::string& name, int audit_rows) {
  auto c = std::make_unique<store::Connection>(folder().dir / name);
  store::create_schema(*c);
  int icv = 0;
  for (int t = 1; t <= kTenants; ++t) {
    char code[16];
    std::snprintf(code, sizeof code, "TV-%06d", t);
    c->execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,'2025-01-01T08:00:00')",
               Json::array({t, code, std::string("مؤسسة ") + code}));
    if (t % 3 == 0)
      c->execute("INSERT INTO zatca_security_profiles(tenant_id,updated_at) VALUES(?,'2026-02-01T09:00:00')",
                 Json::array({t}));
    if (t % 7 == 0) {
      for (const char* mode : {"standard", "simplified"})
        for (const char* kind : {"invoice", "credit", "debit"})
          c->execute(
              "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,report_mode,"
              "document_kind,source_kind,issue_at,status,created_at) VALUES(?,?,?,?,'388',?,?,"
              "'zatca_compliance_fixture','2026-03-01T10:00:00','compliance_pass','2026-03-01T10:00:00')",
              Json::array({t, ++icv, "CMP-" + std::to_string(icv), "u-" + std::to_string(icv), mode, kind}));
      for (const char* status : {"sandbox_cleared", "sandbox_reported"})
        c->execute(
            "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,"
            "status,created_at) VALUES(?,?,?,?,'388','zatca_test_production_fixture','2026-03-01T10:00:00',?,"
            "'2026-03-01T10:00:00')",
            Json::array({t, ++icv, "TST-" + std::to_string(icv), "u-" + std::to_string(icv), status}));
    }
    const int group = t % 5;
    if (group == 0) continue;
    if (group == 1) {
      einvoice::testing::set_production_profile(
          *c, t, {{"vat_number", "310000000000003"}, {"street", "شارع الملك"}});
    } else {
      Json p = einvoice::testing::kCompleteIdentity;
      p["csr_base64"] = "Q1NS";
      p["private_key_protected"] = "DPAPI:xx";
      p["updated_at"] = "2026-03-02T10:00:00";
      if (t % 10 == 2) {
        p["activation_dry_run_at"] = "2026-03-03T10:00:00";
        p["activation_dry_run_fingerprint"] = "ab12";
      }
      if (group == 3) {
        p["production_token"] = platform::protect_local_secret(Json("token-" + std::to_string(t)));
        p["production_secret"] = platform::protect_local_secret(Json("secret-" + std::to_string(t)));
        p["network_enabled"] = t % 2;
      }
      if (group == 4) {
        p["prepared_backup_id"] = t % 10 == 4
                                      ? store::create_server_backup(
                                            *c, t, Json{{"company", {{"name", code}}}}, 1, "manual", "tenant")
                                            .first
                                      : 999999;
      }
      einvoice::testing::set_production_profile(*c, t, p);
    }
    if (t % 3 == 0)
      einvoice::testing::set_production_profile(
          *c, t,
          {{"last_operation", "تم حفظ بيانات Production"}, {"last_operation_at", "2026-03-04T10:00:00"}});
  }
  SQLite::Statement insert(c->raw(), "INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,?,?,?,?)");
  for (int k = 0; k < audit_rows; ++k) {
    const int tenant = k % kTenants + 1;
    const int sweep = k / kTenants;
    const bool einvoicing = (tenant % 4 == 1 && sweep % 5 == 0) || (tenant % 4 == 3 && sweep == 0);
    insert.bind(1, "2026-01-01T10:00:00");
    insert.bind(2, tenant);
    insert.bind(3, "tenant");
    insert.bind(4, einvoicing ? "zatca_draft" : (k % 3 ? "data_save" : "login"));
    insert.bind(5,
                einvoicing ? "تم إنشاء مسودة UBL غير موقعة INV-" + std::to_string(k) : "حفظ بيانات المؤسسة");
    insert.exec();
    insert.reset();
  }
  c->commit();
  c->executescript("ANALYZE");
  return c;
}

store::Connection& big_trail() {
  static std::unique_ptr<store::Connection> c = status_database("status_big.db", 1000000);
  return *c;
}

store::Connection& small_trail() {
  static std::unique_ptr<store::Connection> c = status_database("status_small.db", 1000);
  return *c;
}

void all_statuses(benchmark::State& state, store::Connection& c) {
  for (auto _ : state) {
    for (int t = 1; t <= kTenants; ++t) {
      Json s = einvoice::owner_zatca_tenant_status(c, t);
      benchmark::DoNotOptimize(s);
    }
  }
}

void BM_OwnerStatus(benchmark::State& state) { all_statuses(state, big_trail()); }
void BM_OwnerStatusSmallTrail(benchmark::State& state) { all_statuses(state, small_trail()); }

// The fallback's query for the newest e-invoicing audit row as the view runs it, through the newest
// id of the index range, against the plain ordered form: the second reads every matching row of a
// busy tenant before it sorts, the first reads the index alone and then one row.
const char* const kNewestById =
    "SELECT at,action,detail FROM audit WHERE id=(SELECT max(id) FROM audit WHERE tenant_id=? AND action "
    "LIKE 'zatca_%')";
const char* const kNewestOrdered =
    "SELECT at,action,detail FROM audit WHERE tenant_id=? AND action LIKE 'zatca_%' ORDER BY id DESC LIMIT 1";

// The queries the view runs, raw, with the same unprotect and verify calls and nothing assembled.
void BM_OwnerStatusQueries(benchmark::State& state) {
  store::Connection& c = big_trail();
  for (auto _ : state) {
    for (int t = 1; t <= kTenants; ++t) {
      const Json id = Json::array({t});
      const Json profile = c.query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id)
                               .value_or(Json::object());
      auto sandbox = c.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", id);
      auto compliance = c.query(
          "SELECT COUNT(*) n FROM (SELECT report_mode,document_kind FROM zatca_invoices WHERE tenant_id=? "
          "AND "
          "status='compliance_pass' GROUP BY report_mode,document_kind)",
          id);
      auto cleared = c.query_one(
          "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
          "AND "
          "status='sandbox_cleared' LIMIT 1",
          id);
      auto reported = c.query_one(
          "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
          "AND "
          "status='sandbox_reported' LIMIT 1",
          id);
      bool verified = false;
      if (const std::int64_t backup = profile.value("prepared_backup_id", std::int64_t{0}); backup != 0)
        verified = security::verify_backup_integrity(
            c.query_one("SELECT * FROM server_backups WHERE id=? AND tenant_id=?", Json::array({backup, t})));
      const std::string token = platform::unprotect_local_secret(profile.value("production_token", Json()));
      const std::string secret = platform::unprotect_local_secret(profile.value("production_secret", Json()));
      std::optional<store::Row> audit;
      if (value::is_blank(value::member(profile, "last_operation"))) audit = c.query_one(kNewestById, id);
      benchmark::DoNotOptimize(sandbox);
      benchmark::DoNotOptimize(compliance);
      benchmark::DoNotOptimize(cleared);
      benchmark::DoNotOptimize(reported);
      benchmark::DoNotOptimize(verified);
      benchmark::DoNotOptimize(token);
      benchmark::DoNotOptimize(secret);
      benchmark::DoNotOptimize(audit);
    }
  }
}

void newest_rows(benchmark::State& state, const char* sql) {
  store::Connection& c = big_trail();
  for (auto _ : state) {
    for (int t = 1; t <= kTenants; ++t) {
      auto row = c.query_one(sql, Json::array({t}));
      benchmark::DoNotOptimize(row);
    }
  }
}

void BM_NewestAuditRowOrdered(benchmark::State& state) { newest_rows(state, kNewestOrdered); }
void BM_NewestAuditRowById(benchmark::State& state) { newest_rows(state, kNewestById); }

void check_same_newest_rows() {
  for (int t = 1; t <= kTenants; ++t) {
    if (big_trail().query_one(kNewestOrdered, Json::array({t})) !=
        big_trail().query_one(kNewestById, Json::array({t}))) {
      std::fprintf(stderr, "newest audit row: the two queries disagree for tenant %d\n", t);
      std::exit(1);
    }
  }
}

// The planted states must show, or the view measured would be the empty one.
void check_states() {
  std::map<std::string, int> keys;
  int backups = 0;
  for (int t = 1; t <= kTenants; ++t) {
    const Json s = einvoice::owner_zatca_tenant_status(big_trail(), t);
    ++keys[s["statusKey"].get<std::string>()];
    backups += s["backupReady"].get<bool>();
  }
  if (keys.size() != 5 || keys["linked"] != 40 || backups != 20) {
    std::fprintf(stderr, "owner status: the planted states do not show (%s, %d verified backups)\n",
                 Json(keys).dump().c_str(), backups);
    std::exit(1);
  }
}

BENCHMARK(BM_Draft)->Unit(benchmark::kMillisecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_DraftByHand)->Unit(benchmark::kMillisecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_OwnerStatus)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_OwnerStatusQueries)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_OwnerStatusSmallTrail)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_NewestAuditRowOrdered)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_NewestAuditRowById)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  folder();
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  check_same_drafts();
  if (reporter.time_of("BM_OwnerStatus") > 0) check_states();
  if (reporter.time_of("BM_NewestAuditRowById") > 0) check_same_newest_rows();
  reporter.print_ratio("draft ratio (target at most 1.30)", "BM_Draft", "BM_DraftByHand");
  reporter.print_ratio("owner status ratio (target at most 1.50)", "BM_OwnerStatus", "BM_OwnerStatusQueries");
  reporter.print_ratio("owner status trail ratio (target at most 2.00)", "BM_OwnerStatus",
                       "BM_OwnerStatusSmallTrail");
  reporter.print_ratio(
      "newest e-invoicing audit row ratio, the plain ordered query against the newest-id form the view runs",
      "BM_NewestAuditRowOrdered", "BM_NewestAuditRowById");
  return 0;
}
