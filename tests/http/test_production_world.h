#pragma once
// The test-production stage over real sockets: the onboarding world with the stand-in's
// test-production credential, exchanged for a compliance request whose checks are planted as passed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/einvoice/onboarding/production_csid.h"
#include "server/store/open_connection.h"
#include "server/store/unit_of_work.h"
#include "tests/http/onboarding_world.h"

namespace tavek::http::testing {

class TestProductionWorld : public OnboardingWorld {
 protected:
  // The six compliance checks of the request, planted as passed (committed).
  void plant_compliance_passed(const std::string& rid) {
    store::Connection c = store::conn();
    for (const char* mode : {"standard", "simplified"}) {
      for (const char* kind : {"invoice", "credit", "debit"}) {
        ++planted_;
        c.execute(
            "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,"
            "created_at,status,report_mode,document_kind,compliance_request_id) "
            "VALUES(?,?,?,?,'tax','zatca_compliance_fixture','','','compliance_pass',?,?,?)",
            Json::array({kTenant, 900 + planted_, "C-" + std::to_string(planted_),
                         "c-" + std::to_string(planted_), mode, kind, rid}));
      }
    }
    c.commit();
  }

  // A compliance request with its checks passed and the test-production credential the stand-in
  // issues for it, committed; the request id.
  std::string obtain_production() {
    const std::string rid = obtain_compliance();
    plant_compliance_passed(rid);
    store::locked_section(
        [](store::LockedConnection& c) { einvoice::zatca_request_production_csid(c, kTenant); });
    return rid;
  }

  store::Row invoice(std::int64_t id) {
    return *store::conn().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({id}));
  }
  std::vector<store::Row> audits(const std::string& action) {
    return store::conn().query("SELECT * FROM audit WHERE action=? ORDER BY id", Json::array({action}));
  }

  std::int64_t planted_ = 0;
};

}  // namespace tavek::http::testing
