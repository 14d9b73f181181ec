#include "server/http/routing/route_tables.h"

#include "server/http/core/handler.h"
#include "server/http/core/json_body.h"
#include "server/http/routes/accounts.h"
#include "server/http/routes/backups.h"
#include "server/http/routes/einvoice_documents.h"
#include "server/http/routes/einvoice_onboarding.h"
#include "server/http/routes/einvoice_production.h"
#include "server/http/routes/einvoice_reads.h"
#include "server/http/routes/institution.h"
#include "server/http/routes/owner.h"
#include "server/http/routes/print_update.h"
#include "server/http/routes/technicians.h"
#include "server/network/remote_paths.h"

namespace tavek::http {

const RouteTable& get_routes() {
  static const RouteTable table = [] {
    RouteTable t;
    t.exact("/api/health", Role::None, health);
    t.exact("/api/client/update", Role::Institution, client_update);
    t.exact("/api/client/session", Role::Institution, client_session).refusal("انتهت جلسة الدخول");
    t.exact("/api/client/data", Role::Institution, client_data);
    t.exact("/api/client/zatca/security", Role::Institution, client_zatca_security);
    t.exact("/api/client/zatca/production-readiness", Role::Institution, client_zatca_production_readiness);
    t.exact("/api/client/zatca/production-preparation", Role::Institution,
            client_zatca_production_preparation);
    t.prefix_suffix("/api/client/e-invoices/", "/signed-xml", Role::Institution, client_einvoice_signed_xml);
    t.exact("/api/client/e-invoices", Role::Institution, client_einvoices);
    t.prefix_suffix("/api/client/e-invoices/", "/xml", Role::Institution, client_einvoice_xml);
    t.exact("/api/client/mobile-access", Role::Institution, client_mobile_access);
    t.exact("/api/client/backups", Role::Institution, client_backups);
    t.exact("/api/client/activity", Role::Institution, client_activity);
    t.exact("/api/client/diagnostics", Role::Institution, client_diagnostics);
    t.exact("/api/client/tech-accounts", Role::Institution, client_tech_accounts);
    t.exact("/api/tech/session", Role::Technician, tech_session).refusal("انتهت جلسة الفني");
    t.exact("/api/tech/orders", Role::Technician, tech_orders);
    t.exact("/api/tech/alerts", Role::Technician, tech_alerts).refusal("انتهت جلسة الفني");
    t.full_match("/api/tech/orders/", "/access", Role::Technician, tech_order_access);
    t.prefix("/api/tech/orders/", Role::Technician, tech_order_detail);
    t.exact("/api/client/legal", Role::Institution, client_legal);
    t.prefix_suffix("/api/admin/tenants/", "/diagnostics", Role::Owner, admin_tenant_diagnostics);
    t.prefix_suffix("/api/admin/tenants/", "/zatca-status", Role::Owner, admin_tenant_einvoice_status);
    t.exact("/api/admin/overview", Role::Owner, admin_overview);
    return t;
  }();
  return table;
}

const RouteTable& post_routes() {
  // The body is read once, before any other path is compared and before any gate, so a bad body is
  // refused even on an unknown path. Only the printing and update routes, which go in front, check
  // the institution session first and read their own body.
  static const RouteTable table = [] {
    RouteTable t;
    t.reads_body();
    t.exact("/api/client/render-pdf", Role::Institution, client_render_pdf).own_body();
    t.exact("/api/client/update/install", Role::Institution, client_update_install).own_body();
    t.exact("/api/client/login", Role::None, client_login);
    t.exact("/api/tech/login", Role::None, tech_login);
    t.exact("/api/tech/logout", Role::None, tech_logout);
    t.exact("/api/admin/login", Role::None, admin_login);
    t.exact("/api/admin/change-owner-key", Role::Owner, admin_change_owner_key);
    t.exact("/api/admin/logout", Role::None, admin_logout);
    t.exact("/api/client/zatca/security/profile", Role::Institution, client_zatca_profile_save);
    t.exact("/api/client/zatca/csr/generate", Role::Institution, client_zatca_csr_generate);
    t.exact("/api/client/zatca/compliance-csid", Role::Institution, client_zatca_compliance_csid);
    t.exact("/api/client/zatca/compliance-next", Role::Institution, client_zatca_compliance_next);
    t.exact("/api/client/zatca/production-csid", Role::Institution, client_zatca_production_csid);
    t.exact("/api/client/zatca/test-production-next", Role::Institution, client_zatca_test_production_next);
    // Here come the other e-invoicing actions and the e-invoice document actions.
    t.exact("/api/client/zatca/production-preparation/save", Role::Institution, client_zatca_production_save);
    t.exact("/api/client/zatca/production-preparation/backup", Role::Institution,
            client_zatca_production_backup);
    t.exact("/api/client/zatca/production-preparation/generate-csr", Role::Institution,
            client_zatca_production_generate_csr);
    t.exact("/api/client/zatca/production/dry-run", Role::Institution, client_zatca_production_dry_run);
    t.exact("/api/client/zatca/production/activate", Role::Institution, client_zatca_production_activate);
    t.prefix_suffix("/api/client/e-invoices/", "/sdk-sign", Role::Institution, client_einvoice_sdk_sign);
    t.prefix_suffix("/api/client/e-invoices/", "/compliance-check", Role::Institution,
                    client_einvoice_compliance_check);
    t.prefix_suffix("/api/client/e-invoices/", "/sandbox-submit", Role::Institution,
                    client_einvoice_sandbox_submit);
    t.exact("/api/client/e-invoices/draft", Role::Institution, client_einvoice_draft);
    t.full_match(std::string(network::kOrderActionPrefix), std::string(network::kOrderActionSuffix),
                 Role::Institution, client_order_assignment_action);
    t.exact("/api/client/beacon", Role::None, client_beacon);
    t.exact("/api/client/legal/accept", Role::Institution, client_legal_accept);
    t.exact("/api/client/change-access-code", Role::Institution, client_change_access_code);
    t.exact("/api/client/logout", Role::None, client_logout);
    t.exact("/api/client/mobile-access", Role::Institution, client_mobile_access_set);
    t.exact("/api/client/repair", Role::Institution, client_repair);
    t.exact("/api/client/backup", Role::Institution, client_backup);
    t.prefix_suffix("/api/client/backups/", "/restore", Role::Institution, client_backup_restore);
    t.prefix_suffix("/api/admin/tenants/", "/repair", Role::Owner, admin_tenant_repair);
    t.exact("/api/admin/tenants", Role::Owner, admin_create_tenant);
    t.prefix("/api/admin/tenants/", Role::Owner, admin_tenant_action);
    return t;
  }();
  return table;
}

const RouteTable& put_routes() {
  // The body is read before any path is compared. A prefix route's id is the last piece of the path.
  static const RouteTable table = [] {
    RouteTable t;
    t.reads_body();
    t.exact("/api/client/data", Role::Institution, client_data_save);
    t.prefix("/api/client/tech-accounts/", Role::Institution, client_tech_account);
    t.prefix("/api/tech/orders/", Role::Technician, tech_order_update);
    t.prefix("/api/admin/tenants/", Role::Owner, admin_tenant_edit);
    return t;
  }();
  return table;
}

void api_get(Handler& h, const std::string& p) { get_routes().dispatch(h, p); }
void api_post(Handler& h, const std::string& p) { post_routes().dispatch(h, p); }
void api_put(Handler& h, const std::string& p) { put_routes().dispatch(h, p); }

void handle_request(const Request& request, Reply& reply) {
  Handler h(request, reply);
  h.handle({api_get, api_post, api_put});
}

ServerOptions api_listener_options(const server::ServerConfig& c) {
  ServerOptions o;
  o.host = c.HOST;
  o.port = c.PORT;
  o.header_timeout_seconds = static_cast<double>(c.HEADER_TIMEOUT_SECONDS);
  o.body_min_bytes_per_second = static_cast<double>(c.BODY_MIN_BYTES_PER_SECOND);
  o.max_connections = static_cast<std::size_t>(c.MAX_CONNECTIONS);
  o.max_connections_per_address = static_cast<std::size_t>(c.MAX_CONNECTIONS_PER_ADDRESS);
  o.local_connection_reserve = static_cast<std::size_t>(c.LOCAL_CONNECTION_RESERVE);
  o.request_memory_budget = static_cast<std::size_t>(c.REQUEST_MEMORY_MB) << 20;
  o.body_plan = api_body_plan;
  return o;
}

}  // namespace tavek::http
