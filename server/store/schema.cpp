#include "server/store/schema.h"

#include <set>
#include <stdexcept>
#include <string>

namespace tavek::store {

const std::string_view kSchemaScript1 = R"sql(
CREATE TABLE IF NOT EXISTS tenants(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_code TEXT UNIQUE NOT NULL,
  cr_number TEXT DEFAULT '',
  name TEXT NOT NULL,
  phone TEXT DEFAULT '',
  entity_type TEXT NOT NULL DEFAULT 'مؤسسة',
  activity TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  access_code TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tenant_data(
  tenant_id INTEGER PRIMARY KEY,
  data_json TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(tenant_id) REFERENCES tenants(id)
);
CREATE TABLE IF NOT EXISTS tenant_meta(
  tenant_id INTEGER PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS company_profiles(
  tenant_id INTEGER PRIMARY KEY,
  payload_json TEXT NOT NULL,
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS clients(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  name TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS techs(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  name TEXT DEFAULT '',
  status TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS assets(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  code TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS orders(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  client_id TEXT DEFAULT '',
  tech_id TEXT DEFAULT '',
  asset_id TEXT DEFAULT '',
  status TEXT DEFAULT '',
  due_at TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS contracts(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  client_id TEXT DEFAULT '',
  status TEXT DEFAULT '',
  next_date TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS customer_receipts(
  tenant_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  client_id TEXT DEFAULT '',
  contract_id TEXT DEFAULT '',
  paid_at TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, item_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS events(
  tenant_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  at TEXT DEFAULT '',
  text TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(tenant_id, seq),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_clients_tenant_name ON clients(tenant_id, name);
CREATE INDEX IF NOT EXISTS idx_assets_tenant_code ON assets(tenant_id, code);
CREATE INDEX IF NOT EXISTS idx_orders_tenant_status ON orders(tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_orders_tenant_due ON orders(tenant_id, due_at);
CREATE INDEX IF NOT EXISTS idx_contracts_tenant_next ON contracts(tenant_id, next_date);
CREATE INDEX IF NOT EXISTS idx_customer_receipts_tenant_client ON customer_receipts(tenant_id, client_id, paid_at DESC);
CREATE TABLE IF NOT EXISTS audit(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  tenant_id INTEGER,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
-- The owner's status view asks each tenant for its newest action LIKE 'zatca_%': with the NOCASE
-- column the LIKE runs as a range on this index instead of a scan of the tenant's whole trail.
CREATE INDEX IF NOT EXISTS idx_audit_tenant_action ON audit(tenant_id, action COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS server_backups(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  revision INTEGER NOT NULL,
  data_json TEXT NOT NULL,
  reason TEXT DEFAULT 'manual',
  actor TEXT DEFAULT 'tenant',
  sha256 TEXT DEFAULT '',
  signature TEXT DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS technician_accounts(
  tenant_id INTEGER NOT NULL,
  tech_id TEXT NOT NULL,
  access_code TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  last_login TEXT DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY(tenant_id, tech_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_tech_accounts_code ON technician_accounts(tenant_id, access_code);
CREATE TABLE IF NOT EXISTS technician_sessions(
  token_hash TEXT PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  tech_id TEXT NOT NULL,
  credential_fingerprint TEXT NOT NULL,
  created_at REAL NOT NULL,
  last_seen REAL NOT NULL,
  expires_at REAL NOT NULL,
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_technician_sessions_tenant_tech ON technician_sessions(tenant_id, tech_id);
CREATE TABLE IF NOT EXISTS technician_offline_operations(
  tenant_id INTEGER NOT NULL,
  operation_id TEXT NOT NULL,
  tech_id TEXT NOT NULL,
  order_id TEXT NOT NULL,
  applied_at TEXT NOT NULL,
  response_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY(tenant_id, operation_id),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_technician_offline_operations_applied ON technician_offline_operations(tenant_id, applied_at);
CREATE TABLE IF NOT EXISTS legal_acceptances(
  tenant_id INTEGER PRIMARY KEY,
  legal_version TEXT NOT NULL,
  accepted_at TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT 'manager',
  policy_hash TEXT NOT NULL,
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tenant_settings(
  tenant_id INTEGER PRIMARY KEY,
  mobile_access_enabled INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
)sql";

const std::string_view kSchemaScript2 = R"sql(
CREATE TABLE IF NOT EXISTS zatca_security_profiles(
  tenant_id INTEGER PRIMARY KEY,
  environment TEXT NOT NULL DEFAULT 'developer',
  common_name TEXT NOT NULL DEFAULT '',
  egs_serial TEXT NOT NULL DEFAULT '',
  organization_unit TEXT NOT NULL DEFAULT '',
  organization_name TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT 'SA',
  functionality_map TEXT NOT NULL DEFAULT '1100',
  location TEXT NOT NULL DEFAULT '',
  industry TEXT NOT NULL DEFAULT '',
  vat_number TEXT NOT NULL DEFAULT '',
  seller_id_scheme TEXT NOT NULL DEFAULT 'CRN',
  seller_id TEXT NOT NULL DEFAULT '',
  street TEXT NOT NULL DEFAULT '',
  building_number TEXT NOT NULL DEFAULT '',
  additional_number TEXT NOT NULL DEFAULT '',
  district TEXT NOT NULL DEFAULT '',
  postal_code TEXT NOT NULL DEFAULT '',
  city TEXT NOT NULL DEFAULT '',
  region TEXT NOT NULL DEFAULT '',
  prepared_backup_id INTEGER NOT NULL DEFAULT 0,
  prepared_backup_at TEXT NOT NULL DEFAULT '',
  csr_pem TEXT NOT NULL DEFAULT '',
  csr_base64 TEXT NOT NULL DEFAULT '',
  compliance_request_id TEXT NOT NULL DEFAULT '',
  compliance_token TEXT NOT NULL DEFAULT '',
  compliance_secret TEXT NOT NULL DEFAULT '',
  production_token TEXT NOT NULL DEFAULT '',
  production_secret TEXT NOT NULL DEFAULT '',
  private_key_protected TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS zatca_invoice_chain(
  tenant_id INTEGER PRIMARY KEY,
  next_icv INTEGER NOT NULL DEFAULT 1,
  previous_invoice_hash TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS zatca_invoices(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id INTEGER NOT NULL,
  icv INTEGER NOT NULL,
  invoice_number TEXT NOT NULL,
  uuid TEXT NOT NULL,
  invoice_type TEXT NOT NULL,
  source_kind TEXT NOT NULL DEFAULT '',
  source_id TEXT NOT NULL DEFAULT '',
  issue_at TEXT NOT NULL,
  currency TEXT NOT NULL DEFAULT 'SAR',
  subtotal REAL NOT NULL DEFAULT 0,
  tax_amount REAL NOT NULL DEFAULT 0,
  total REAL NOT NULL DEFAULT 0,
  tax_rate REAL NOT NULL DEFAULT 0,
  previous_invoice_hash TEXT NOT NULL DEFAULT '',
  invoice_hash TEXT NOT NULL DEFAULT '',
  xml_draft TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft_unsigned',
  zatca_response TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  document_kind TEXT NOT NULL DEFAULT 'invoice',
  report_mode TEXT NOT NULL DEFAULT 'simplified',
  document_code TEXT NOT NULL DEFAULT '388',
  subtype_code TEXT NOT NULL DEFAULT '0200000',
  buyer_id TEXT NOT NULL DEFAULT '',
  buyer_name TEXT NOT NULL DEFAULT '',
  buyer_vat TEXT NOT NULL DEFAULT '',
  reference_invoice_id INTEGER,
  reference_uuid TEXT NOT NULL DEFAULT '',
  qr_base64 TEXT NOT NULL DEFAULT '',
  draft_sha256 TEXT NOT NULL DEFAULT '',
  validation_json TEXT NOT NULL DEFAULT '',
  compliance_request_id TEXT NOT NULL DEFAULT '',
  UNIQUE(tenant_id, icv),
  UNIQUE(tenant_id, uuid),
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_zatca_invoices_tenant_status ON zatca_invoices(tenant_id, status, id DESC);
CREATE INDEX IF NOT EXISTS idx_zatca_invoices_source ON zatca_invoices(tenant_id, source_kind, source_id);
CREATE INDEX IF NOT EXISTS idx_zatca_invoices_tenant_id ON zatca_invoices(tenant_id, id);
CREATE TRIGGER IF NOT EXISTS trg_zatca_no_delete_locked
BEFORE DELETE ON zatca_invoices
FOR EACH ROW WHEN OLD.status <> 'draft_unsigned'
BEGIN
  SELECT RAISE(ABORT, 'locked e-invoice record cannot be deleted');
END;
)sql";

const std::string_view kSchemaScript3 = R"sql(
CREATE TABLE IF NOT EXISTS zatca_production_profiles(
  tenant_id INTEGER PRIMARY KEY,
  environment TEXT NOT NULL DEFAULT 'production',
  common_name TEXT NOT NULL DEFAULT '',
  egs_serial TEXT NOT NULL DEFAULT '',
  organization_unit TEXT NOT NULL DEFAULT '',
  organization_name TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT 'SA',
  functionality_map TEXT NOT NULL DEFAULT '1100',
  location TEXT NOT NULL DEFAULT '',
  industry TEXT NOT NULL DEFAULT '',
  csr_pem TEXT NOT NULL DEFAULT '',
  csr_base64 TEXT NOT NULL DEFAULT '',
  compliance_request_id TEXT NOT NULL DEFAULT '',
  compliance_token TEXT NOT NULL DEFAULT '',
  compliance_secret TEXT NOT NULL DEFAULT '',
  production_token TEXT NOT NULL DEFAULT '',
  production_secret TEXT NOT NULL DEFAULT '',
  private_key_protected TEXT NOT NULL DEFAULT '',
  credential_vat TEXT NOT NULL DEFAULT '',
  csr_template TEXT NOT NULL DEFAULT 'ZATCA-Code-Signing',
  csr_source TEXT NOT NULL DEFAULT '',
  network_enabled INTEGER NOT NULL DEFAULT 0,
  activation_state TEXT NOT NULL DEFAULT 'hard_locked',
  activated_at TEXT NOT NULL DEFAULT '',
  activation_dry_run_at TEXT NOT NULL DEFAULT '',
  activation_dry_run_fingerprint TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS zatca_production_chain(
  tenant_id INTEGER PRIMARY KEY,
  next_icv INTEGER NOT NULL DEFAULT 1,
  previous_invoice_hash TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(tenant_id) REFERENCES tenants(id) ON DELETE CASCADE
);
)sql";

namespace {

constexpr std::string_view kTextEmpty = "TEXT NOT NULL DEFAULT ''";

const std::vector<PassColumn> kTenantColumns = {
    {"entity_type", "TEXT NOT NULL DEFAULT 'مؤسسة'"},
    {"activity", "TEXT NOT NULL DEFAULT ''"},
};

const std::vector<PassColumn> kServerBackupColumns = {
    {"reason", "TEXT DEFAULT 'manual'"},
    {"actor", "TEXT DEFAULT 'tenant'"},
    {"sha256", "TEXT DEFAULT ''"},
    {"signature", "TEXT DEFAULT ''"},
};

const std::vector<PassColumn> kInvoiceColumns = {
    {"document_kind", "TEXT NOT NULL DEFAULT 'invoice'"},
    {"report_mode", "TEXT NOT NULL DEFAULT 'simplified'"},
    {"document_code", "TEXT NOT NULL DEFAULT '388'"},
    {"subtype_code", "TEXT NOT NULL DEFAULT '0200000'"},
    {"buyer_id", kTextEmpty},
    {"buyer_name", kTextEmpty},
    {"buyer_vat", kTextEmpty},
    {"reference_invoice_id", "INTEGER"},
    {"reference_uuid", kTextEmpty},
    {"qr_base64", kTextEmpty},
    {"draft_sha256", kTextEmpty},
    {"validation_json", kTextEmpty},
    {"xml_signed", kTextEmpty},
    {"compliance_request_id", kTextEmpty},
};

const std::vector<PassColumn> kSecurityProfileColumns = {
    {"private_key_protected", kTextEmpty},
    {"csr_template", kTextEmpty},
    {"csr_source", kTextEmpty},
};

const std::vector<PassColumn> kProductionProfileColumns = {
    {"vat_number", kTextEmpty},
    {"seller_id_scheme", "TEXT NOT NULL DEFAULT 'CRN'"},
    {"seller_id", kTextEmpty},
    {"street", kTextEmpty},
    {"building_number", kTextEmpty},
    {"additional_number", kTextEmpty},
    {"district", kTextEmpty},
    {"postal_code", kTextEmpty},
    {"city", kTextEmpty},
    {"region", kTextEmpty},
    {"prepared_backup_id", "INTEGER NOT NULL DEFAULT 0"},
    {"prepared_backup_at", kTextEmpty},
    {"egs_serial_uid", kTextEmpty},
    {"egs_serial_origin", kTextEmpty},
    {"last_operation", kTextEmpty},
    {"last_operation_at", kTextEmpty},
    {"last_error", kTextEmpty},
    {"last_error_at", kTextEmpty},
    {"activation_dry_run_at", kTextEmpty},
    {"activation_dry_run_fingerprint", kTextEmpty},
};

}  // namespace

const std::vector<PassColumn>& pass_columns(std::string_view table) {
  if (table == "tenants") return kTenantColumns;
  if (table == "server_backups") return kServerBackupColumns;
  if (table == "zatca_invoices") return kInvoiceColumns;
  if (table == "zatca_security_profiles") return kSecurityProfileColumns;
  if (table == "zatca_production_profiles") return kProductionProfileColumns;
  throw std::invalid_argument("no column pass for table " + std::string(table));
}

void add_missing_columns(Connection& c, std::string_view table) {
  // Table and column names come from the fixed lists above, never from input.
  const auto& columns = pass_columns(table);
  std::set<std::string> present;
  for (const Row& r : c.query("PRAGMA table_info(" + std::string(table) + ")")) {
    present.insert(r.at("name").get<std::string>());
  }
  for (const PassColumn& col : columns) {
    if (present.count(std::string(col.name)) != 0) continue;
    c.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(col.name) + " " +
              std::string(col.declaration));
  }
}

void create_schema(Connection& c) {
  c.executescript(kSchemaScript1);
  add_missing_columns(c, "tenants");
  add_missing_columns(c, "server_backups");
  c.executescript(kSchemaScript2);
  add_missing_columns(c, "zatca_invoices");
  add_missing_columns(c, "zatca_security_profiles");
  c.executescript(kSchemaScript3);
  add_missing_columns(c, "zatca_production_profiles");
}

}  // namespace tavek::store
