/*
 * Runs init_db on a temporary database and reads the result back from SQLite's own catalog, so the
 * schema is judged by what the database holds and not by the SQL that made it. Two tables of
 * expected names, one for columns and one for indexes, are the reference for the tests. Each test
 * calls init_db before its checks; one calls it twice to show that a repeated start is harmless,
 * and one first builds older tables by hand to watch them being extended. The rest try out the
 * rules the database itself enforces: foreign keys, unique codes and the delete trigger.
 */
#include "server/store/schema.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "store_world.h"

namespace tavek::store {
namespace {

using testing::StoreWorld;
using Names = std::vector<std::string>;

// Table name -> columns in the order a new database declares them. The order counts, because the
// lists are compared as vectors. A table or column added to the schema has to be added here too,
// or the whole-schema test fails.
const std::map<std::string, Names>& expected_tables() {
  // Built on the first call and kept until the program ends, so callers may hold references into
  // it, as the upgrade test does with its list of invoice columns.
  static const std::map<std::string, Names> tables = {
      {"tenants",
       {"id", "tenant_code", "cr_number", "name", "phone", "entity_type", "activity", "created_at",
        "access_code"}},
      {"tenant_data", {"tenant_id", "data_json", "updated_at"}},
      {"tenant_meta", {"tenant_id", "revision", "updated_at"}},
      {"company_profiles", {"tenant_id", "payload_json"}},
      {"clients", {"tenant_id", "item_id", "sort_index", "name", "phone", "payload_json"}},
      {"techs", {"tenant_id", "item_id", "sort_index", "name", "status", "payload_json"}},
      {"assets", {"tenant_id", "item_id", "sort_index", "code", "client_id", "payload_json"}},
      {"orders",
       {"tenant_id", "item_id", "sort_index", "client_id", "tech_id", "asset_id", "status", "due_at",
        "payload_json"}},
      {"contracts",
       {"tenant_id", "item_id", "sort_index", "client_id", "status", "next_date", "payload_json"}},
      {"customer_receipts",
       {"tenant_id", "item_id", "sort_index", "client_id", "contract_id", "paid_at", "payload_json"}},
      {"events", {"tenant_id", "seq", "sort_index", "at", "text", "payload_json"}},
      {"audit", {"id", "at", "tenant_id", "actor", "action", "detail"}},
      {"server_backups",
       {"id", "tenant_id", "created_at", "revision", "data_json", "reason", "actor", "sha256", "signature"}},
      {"technician_accounts", {"tenant_id", "tech_id", "access_code", "enabled", "last_login", "updated_at"}},
      {"technician_sessions",
       {"token_hash", "tenant_id", "tech_id", "credential_fingerprint", "created_at", "last_seen",
        "expires_at"}},
      {"technician_offline_operations",
       {"tenant_id", "operation_id", "tech_id", "order_id", "applied_at", "response_json"}},
      {"legal_acceptances", {"tenant_id", "legal_version", "accepted_at", "actor", "policy_hash"}},
      {"tenant_settings", {"tenant_id", "mobile_access_enabled", "updated_at"}},
      {"zatca_security_profiles",
       {"tenant_id",
        "environment",
        "common_name",
        "egs_serial",
        "organization_unit",
        "organization_name",
        "country",
        "functionality_map",
        "location",
        "industry",
        "vat_number",
        "seller_id_scheme",
        "seller_id",
        "street",
        "building_number",
        "additional_number",
        "district",
        "postal_code",
        "city",
        "region",
        "prepared_backup_id",
        "prepared_backup_at",
        "csr_pem",
        "csr_base64",
        "compliance_request_id",
        "compliance_token",
        "compliance_secret",
        "production_token",
        "production_secret",
        "private_key_protected",
        "updated_at",
        "csr_template",
        "csr_source"}},
      {"zatca_invoice_chain", {"tenant_id", "next_icv", "previous_invoice_hash", "updated_at"}},
      {"zatca_production_chain", {"tenant_id", "next_icv", "previous_invoice_hash", "updated_at"}},
      {"zatca_invoices",
       {"id",
        "tenant_id",
        "icv",
        "invoice_number",
        "uuid",
        "invoice_type",
        "source_kind",
        "source_id",
        "issue_at",
        "currency",
        "subtotal",
        "tax_amount",
        "total",
        "tax_rate",
        "previous_invoice_hash",
        "invoice_hash",
        "xml_draft",
        "status",
        "zatca_response",
        "created_at",
        "document_kind",
        "report_mode",
        "document_code",
        "subtype_code",
        "buyer_id",
        "buyer_name",
        "buyer_vat",
        "reference_invoice_id",
        "reference_uuid",
        "qr_base64",
        "draft_sha256",
        "validation_json",
        "compliance_request_id",
        "xml_signed"}},
      {"zatca_production_profiles",
       {"tenant_id",
        "environment",
        "common_name",
        "egs_serial",
        "organization_unit",
        "organization_name",
        "country",
        "functionality_map",
        "location",
        "industry",
        "csr_pem",
        "csr_base64",
        "compliance_request_id",
        "compliance_token",
        "compliance_secret",
        "production_token",
        "production_secret",
        "private_key_protected",
        "credential_vat",
        "csr_template",
        "csr_source",
        "network_enabled",
        "activation_state",
        "activated_at",
        "activation_dry_run_at",
        "activation_dry_run_fingerprint",
        "created_at",
        "updated_at",
        "vat_number",
        "seller_id_scheme",
        "seller_id",
        "street",
        "building_number",
        "additional_number",
        "district",
        "postal_code",
        "city",
        "region",
        "prepared_backup_id",
        "prepared_backup_at",
        "egs_serial_uid",
        "egs_serial_origin",
        "last_operation",
        "last_operation_at",
        "last_error",
        "last_error_at"}},
  };
  return tables;
}

// Index name -> (table, columns; a leading '-' marks a descending column).
const std::map<std::string, std::pair<std::string, Names>>& expected_indexes() {
  // The order of columns is part of the expectation: an index on tenant_id, name serves a search
  // by tenant, or by tenant and name, but not a plain search by name.
  static const std::map<std::string, std::pair<std::string, Names>> indexes = {
      {"idx_clients_tenant_name", {"clients", {"tenant_id", "name"}}},
      {"idx_assets_tenant_code", {"assets", {"tenant_id", "code"}}},
      {"idx_orders_tenant_status", {"orders", {"tenant_id", "status"}}},
      {"idx_orders_tenant_due", {"orders", {"tenant_id", "due_at"}}},
      {"idx_contracts_tenant_next", {"contracts", {"tenant_id", "next_date"}}},
      {"idx_customer_receipts_tenant_client", {"customer_receipts", {"tenant_id", "client_id", "-paid_at"}}},
      {"idx_tech_accounts_code", {"technician_accounts", {"tenant_id", "access_code"}}},
      {"idx_technician_sessions_tenant_tech", {"technician_sessions", {"tenant_id", "tech_id"}}},
      {"idx_technician_offline_operations_applied",
       {"technician_offline_operations", {"tenant_id", "applied_at"}}},
      {"idx_zatca_invoices_tenant_status", {"zatca_invoices", {"tenant_id", "status", "-id"}}},
      {"idx_zatca_invoices_source", {"zatca_invoices", {"tenant_id", "source_kind", "source_id"}}},
      {"idx_zatca_invoices_tenant_id", {"zatca_invoices", {"tenant_id", "id"}}},
      {"idx_audit_tenant_action", {"audit", {"tenant_id", "action"}}},
  };
  return indexes;
}

// Everything that makes up the schema, for before/after comparisons.
std::vector<Row> schema_dump(Connection& c) {
  // sqlite_master holds the SQL text of tables, indexes and triggers, so a changed default or
  // trigger body shows up as well. The fixed sort order makes two dumps comparable row by row.
  std::vector<Row> out = c.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const Row& t : c.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    for (Row& col : c.query("PRAGMA table_info(" + t.at("name").get<std::string>() + ")")) out.push_back(col);
  }
  return out;
}

// Adds nothing to StoreWorld but a suite name. The test framework makes a new fixture object for
// each test, so members don't carry over from one test to the next.
class SchemaTest : public StoreWorld {};

// Compares in both directions: the loops look up what is expected, and the set comparisons after
// them catch a table or index that exists without being listed.
TEST_F(SchemaTest, NewDatabaseGetsTheWholeSchema) {
  init_db();
  Connection c = conn();
  std::set<std::string> tables;
  // SQLite creates sqlite_sequence by itself once a table uses AUTOINCREMENT, so it is left out of
  // the comparison.
  for (const Row& r :
       c.query("SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'")) {
    tables.insert(r.at("name").get<std::string>());
  }
  std::set<std::string> wanted;
  for (const auto& [name, cols] : expected_tables()) {
    wanted.insert(name);
    // A failed EXPECT doesn't end the test, so one run reports the differences of all the tables,
    // each with its name.
    EXPECT_EQ(columns(c, name), cols) << name;
  }
  EXPECT_EQ(tables, wanted);

  std::set<std::string> indexes;
  // The indexes SQLite makes on its own for PRIMARY KEY and UNIQUE constraints have a null sql
  // column. This condition drops them and keeps those made by CREATE INDEX.
  for (const Row& r : c.query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")) {
    indexes.insert(r.at("name").get<std::string>());
  }
  std::set<std::string> wanted_indexes;
  for (const auto& [name, expected] : expected_indexes()) {
    wanted_indexes.insert(name);
    const auto owner =
        c.query_one("SELECT tbl_name FROM sqlite_master WHERE type='index' AND name=?", Json::array({name}));
    // Has to be an ASSERT: the next line dereferences the result, which is empty when the index
    // doesn't exist.
    ASSERT_TRUE(owner) << name;
    EXPECT_EQ(owner->at("tbl_name"), expected.first);
    Names cols;
    // index_xinfo is used because it tells the sort direction of a column, which index_info does
    // not.
    for (const Row& r : c.query("PRAGMA index_xinfo(" + name + ")")) {
      // index_xinfo also lists columns that are stored but not part of the key, such as the rowid,
      // whose name is null. Without this check, reading that name as a string would throw.
      if (r.at("key") != 1) continue;
      // Rebuilds the notation of the expected list: for idx_customer_receipts_tenant_client the
      // rows become tenant_id, client_id and -paid_at.
      cols.push_back((r.at("desc") == 1 ? "-" : "") + r.at("name").get<std::string>());
    }
    EXPECT_EQ(cols, expected.second) << name;
  }
  EXPECT_EQ(indexes, wanted_indexes);

  // Checks that the trigger exists and sits on the right table; what it does is tried out in
  // LockedInvoicesCannotBeDeleted.
  EXPECT_TRUE(c.query_one(
      "SELECT 1 FROM sqlite_master WHERE type='trigger' AND name='trg_zatca_no_delete_locked' AND "
      "tbl_name='zatca_invoices'"));
  // The answer is one row with one column, so its first value is taken without naming it. WAL mode
  // is kept in the database file, so connections opened later report it too.
  EXPECT_EQ(c.query_one("PRAGMA journal_mode")->begin().value(), "wal");
}

// The delete rules decide what removing a tenant does. CASCADE takes the child rows along, while
// NO ACTION on tenant_data makes the delete fail as long as the tenant's document is there, so
// that row has to go first.
TEST_F(SchemaTest, TenantForeignKeysCascadeExceptDocumentAndAudit) {
  init_db();
  Connection c = conn();
  for (const auto& [table, cols] : expected_tables()) {
    if (table == "tenants") continue;
    const auto keys = c.query("PRAGMA foreign_key_list(" + table + ")");
    // Without a foreign key, audit rows can outlive their tenant and can be written for no tenant
    // at all.
    if (table == "audit") {
      EXPECT_TRUE(keys.empty());
      continue;
    }
    // One key per table means that the link to the tenant is the sole reference the database
    // checks. A client_id or tech_id in orders, for example, may name a row that doesn't exist.
    ASSERT_EQ(keys.size(), 1u) << table;
    EXPECT_EQ(keys[0].at("table"), "tenants") << table;
    EXPECT_EQ(keys[0].at("from"), "tenant_id") << table;
    EXPECT_EQ(keys[0].at("to"), "id") << table;
    EXPECT_EQ(keys[0].at("on_delete"), table == "tenant_data" ? "NO ACTION" : "CASCADE") << table;
  }
  // No tenant has been added yet, so 42 has no parent row. SQLite checks foreign keys per
  // connection, so this also shows that conn() hands out a connection with the check switched on.
  EXPECT_THROW(c.execute("INSERT INTO clients(tenant_id,item_id,payload_json) VALUES(42,'c1','{}')"),
               SQLite::Exception);
  add_tenant(c, 1, "ABC");
  // A different id doesn't help: tenant_code is unique by itself, so a second "ABC" is refused.
  EXPECT_THROW(add_tenant(c, 2, "ABC"), SQLite::Exception);
  add_tenant(c, 3, "abc");  // the code is compared as exact text
  c.commit();
}

// init_db runs on every start, so on an up-to-date database it must leave the tables, indexes and
// triggers exactly as they were.
TEST_F(SchemaTest, SecondStartChangesNothing) {
  init_db();
  std::vector<Row> before;
  {
    // The inner block closes this connection before the second init_db, so the test holds nothing
    // open on the file while the schema routine works.
    Connection c = conn();
    before = schema_dump(c);
  }
  init_db();
  Connection c = conn();
  EXPECT_EQ(schema_dump(c), before);
  // Neither start may leave an audit row, since there was nothing to migrate.
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM audit")->at("n"), 0);
}

TEST_F(SchemaTest, LockedInvoicesCannotBeDeleted) {
  init_db();
  Connection c = conn();
  add_tenant(c, 1, "T1");
  // The bound values are icv, invoice number, uuid and status. The two rows made from it differ in
  // status in the way that matters to the trigger: a draft can go, a signed invoice can't.
  const char* insert =
      "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,status) "
      "VALUES(1,?,?,?,'388','2025-01-01T10:00:00','2025-01-01T10:00:00',?)";
  c.execute(insert, Json::array({1, "INV-1", "u-1", "draft_unsigned"}));
  c.execute(insert, Json::array({2, "INV-2", "u-2", "signed"}));
  c.commit();
  // Caught by hand, not with EXPECT_THROW, because the message matters: it tells the trigger's
  // refusal from any other SQL error, such as a misspelled column.
  try {
    c.execute("DELETE FROM zatca_invoices WHERE icv=2");
    // Reached only if the delete went through. FAIL records the failure and returns from the test;
    // it doesn't throw, so the handler below doesn't see it.
    FAIL() << "a signed invoice was deleted";
  } catch (const SQLite::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("locked e-invoice record cannot be deleted"), std::string::npos);
  }
  // execute returns the number of rows changed, so 1 means that the draft really was deleted and
  // the trigger doesn't block deletes in general.
  EXPECT_EQ(c.execute("DELETE FROM zatca_invoices WHERE icv=1"), 1);
  c.commit();
  const auto rows = c.query("SELECT icv FROM zatca_invoices");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("icv"), 2);
}

// Upgrades tables that lack later columns. Each of them holds one row, so the test also sees which
// values the new columns show for data stored before the upgrade.
TEST_F(SchemaTest, OlderDatabaseIsBroughtToTheCurrentColumns) {
  {
    // The old tables must exist before init_db runs, and this block closes their connection first.
    // The missing columns are the point: tenants has no entity_type or activity, and
    // server_backups no reason, actor, sha256 or signature.
    Connection c = conn();
    c.executescript(R"sql(
      CREATE TABLE tenants(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_code TEXT UNIQUE NOT NULL,
        cr_number TEXT DEFAULT '', name TEXT NOT NULL, phone TEXT DEFAULT '', created_at TEXT NOT NULL,
        access_code TEXT NOT NULL DEFAULT '');
      INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'OLD','قديمة','2024-01-01T09:00:00');
      CREATE TABLE server_backups(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER NOT NULL,
        created_at TEXT NOT NULL, revision INTEGER NOT NULL, data_json TEXT NOT NULL);
      INSERT INTO server_backups(tenant_id,created_at,revision,data_json) VALUES(1,'2024-01-02T09:00:00',3,'{}');
      CREATE TABLE zatca_invoices(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER NOT NULL,
        icv INTEGER NOT NULL, invoice_number TEXT NOT NULL, uuid TEXT NOT NULL, invoice_type TEXT NOT NULL,
        source_kind TEXT NOT NULL DEFAULT '', source_id TEXT NOT NULL DEFAULT '', issue_at TEXT NOT NULL,
        currency TEXT NOT NULL DEFAULT 'SAR', subtotal REAL NOT NULL DEFAULT 0, tax_amount REAL NOT NULL DEFAULT 0,
        total REAL NOT NULL DEFAULT 0, tax_rate REAL NOT NULL DEFAULT 0,
        previous_invoice_hash TEXT NOT NULL DEFAULT '', invoice_hash TEXT NOT NULL DEFAULT '',
        xml_draft TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'draft_unsigned',
        zatca_response TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
      INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at)
        VALUES(1,1,'INV-1','u-1','388','2024-01-03T09:00:00','2024-01-03T09:00:00');
      CREATE TABLE zatca_security_profiles(tenant_id INTEGER PRIMARY KEY, environment TEXT NOT NULL DEFAULT 'developer',
        updated_at TEXT NOT NULL DEFAULT '');
      INSERT INTO zatca_security_profiles(tenant_id) VALUES(1);
      CREATE TABLE zatca_production_profiles(tenant_id INTEGER PRIMARY KEY,
        environment TEXT NOT NULL DEFAULT 'production', network_enabled INTEGER NOT NULL DEFAULT 0,
        activation_state TEXT NOT NULL DEFAULT 'hard_locked', created_at TEXT NOT NULL DEFAULT '',
        updated_at TEXT NOT NULL DEFAULT '');
      INSERT INTO zatca_production_profiles(tenant_id) VALUES(1);
    )sql");
  }
  init_db();
  Connection c = conn();
  // Tables that existed keep their own columns first; the pass appends what they lack.
  EXPECT_EQ(columns(c, "tenants"), (Names{"id", "tenant_code", "cr_number", "name", "phone", "created_at",
                                          "access_code", "entity_type", "activity"}));
  // The four added columns also come last in a new database, so here the order is the same in
  // both.
  EXPECT_EQ(columns(c, "server_backups"), expected_tables().at("server_backups"));
  const Names invoices = columns(c, "zatca_invoices");
  const Names& fresh = expected_tables().at("zatca_invoices");
  // Compared as sets because the appended columns may come in another order than in a new table;
  // none may be missing or extra.
  EXPECT_EQ(std::set<std::string>(invoices.begin(), invoices.end()),
            std::set<std::string>(fresh.begin(), fresh.end()));
  // The hand-made table had 20 columns, from id to created_at. They must still come first, in
  // their old order.
  EXPECT_EQ(Names(invoices.begin(), invoices.begin() + 20), Names(fresh.begin(), fresh.begin() + 20));
  const Names security = columns(c, "zatca_security_profiles");
  // Three old columns, then the three that the pass appends to this table, in the order it adds
  // them.
  EXPECT_EQ(security, (Names{"tenant_id", "environment", "updated_at", "private_key_protected",
                             "csr_template", "csr_source"}));
  const Names production = columns(c, "zatca_production_profiles");
  // Only the last 20 columns are compared. The two activation_dry_run columns end the list here,
  // while a new table has them right after activated_at.
  EXPECT_EQ(Names(production.end() - 20, production.end()), (Names{"vat_number",
                                                                   "seller_id_scheme",
                                                                   "seller_id",
                                                                   "street",
                                                                   "building_number",
                                                                   "additional_number",
                                                                   "district",
                                                                   "postal_code",
                                                                   "city",
                                                                   "region",
                                                                   "prepared_backup_id",
                                                                   "prepared_backup_at",
                                                                   "egs_serial_uid",
                                                                   "egs_serial_origin",
                                                                   "last_operation",
                                                                   "last_operation_at",
                                                                   "last_error",
                                                                   "last_error_at",
                                                                   "activation_dry_run_at",
                                                                   "activation_dry_run_fingerprint"}));

  const Row tenant = *c.query_one("SELECT entity_type, activity FROM tenants WHERE id=1");
  // The row was stored without an entity type and now reads as this Arabic default, while activity
  // is merely empty.
  EXPECT_EQ(tenant.at("entity_type"), "مؤسسة");
  EXPECT_EQ(tenant.at("activity"), "");
  const Row backup = *c.query_one("SELECT reason, actor, sha256, signature FROM server_backups");
  // An old backup counts as a manual one made by the tenant. Its empty sha256 and signature mark
  // it as not yet signed.
  EXPECT_EQ(backup, (Json{{"reason", "manual"}, {"actor", "tenant"}, {"sha256", ""}, {"signature", ""}}));
  const Row invoice = *c.query_one(
      "SELECT document_kind, report_mode, document_code, subtype_code, buyer_name, reference_invoice_id, "
      "xml_signed, "
      "compliance_request_id FROM zatca_invoices");
  // The old invoice reads as an ordinary simplified one, with a document_code equal to its
  // invoice_type, 388. reference_invoice_id is null and not 0 or empty, so a reader has to allow
  // for null in that column.
  EXPECT_EQ(invoice, (Json{{"document_kind", "invoice"},
                           {"report_mode", "simplified"},
                           {"document_code", "388"},
                           {"subtype_code", "0200000"},
                           {"buyer_name", ""},
                           {"reference_invoice_id", nullptr},
                           {"xml_signed", ""},
                           {"compliance_request_id", ""}}));
  const Row profile =
      *c.query_one("SELECT seller_id_scheme, prepared_backup_id, last_error FROM zatca_production_profiles");
  // Here a backup that was never prepared is 0, unlike the null reference id of the invoice above.
  EXPECT_EQ(profile, (Json{{"seller_id_scheme", "CRN"}, {"prepared_backup_id", 0}, {"last_error", ""}}));
}

}  // namespace
}  // namespace tavek::store
