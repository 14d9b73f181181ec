#pragma once
// The test-production stage of sandbox onboarding: with its test-production credential the tenant
// has one standard invoice cleared and then one simplified invoice reported. The documents sent are
// disposable fixtures on the tenant's own chain, tagged with a non-secret fingerprint (the scope) of
// the credential, so a new credential starts the two steps afresh; their seller carries the VAT
// number of the credential's certificate, while the company record is left as the user keeps it.
// Nothing here commits.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

inline constexpr const char* kTestProductionFixtureSource = "zatca_test_production_fixture";

// TestProductionProgress {required, passed, complete, scope, standardCleared, simplifiedReported,
// nextMode, steps} of the fixtures under the current scope. A null or empty profile is read (and
// created) here; nothing else is written.
Json zatca_test_production_progress(store::Connection& c, std::int64_t tenant_id,
                                    const Json& profile = Json());

// The seller's VAT digits in a fixture's XML; "" when absent or unreadable. Never throws.
std::string zatca_test_production_xml_vat(const Json& xml_text);

// One step of the flow: the standard fixture until it is cleared, then the simplified one until it is
// reported; returns the TestProductionStepResult. A refusal throws ValueError; when signing or
// submitting fails, the fixture is first marked testprod_prepare_failed or testprod_submit_failed
// (with its failure record and audit row) and that mark stays with the earlier writes for the
// caller to commit, so the next call takes the fixture up where it failed.
Json zatca_run_test_production_step(store::LockedConnection& c, std::int64_t tenant_id);

namespace detail {

// "tp-" and the first 24 lower-case hex digits of SHA-256 over request id + "|" + token; "" unless
// both the token and the secret of the profile's test-production pair open. Any value counts as a
// profile; anything but an object is an empty one.
std::string zatca_test_production_scope(const Json& profile);

// The certificate's VAT digits of the profile's test-production token ("" when unreadable).
std::string zatca_test_production_certificate_vat(const Json& profile);

// A new draft_unsigned fixture of the mode ("standard", anything else simplified) under scope, with
// its chain slot and audit row; its id. Every refusal (credential changed, certificate VAT unusable,
// seller or buyer not ready) throws ValueError before anything is written.
std::int64_t zatca_create_test_production_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                                  const std::string& mode, const std::string& scope);

// The newest fixture of scope and mode, whatever its status.
std::optional<store::Row> zatca_find_test_production_fixture(store::Connection& c, std::int64_t tenant_id,
                                                             const std::string& scope,
                                                             const std::string& mode);

// The fixture as it stands, whether it was rebuilt, and the certificate VAT. A fixture whose XML
// carries another VAT (or none readable) is rebuilt in place for the certificate VAT: same counter
// value, number, UUID and cited hash, back to draft_unsigned with hash, signed XML and answer
// emptied, audited. Equal VATs write nothing. An unusable certificate VAT throws ValueError.
std::tuple<store::Row, bool, std::string> zatca_refresh_test_production_fixture_for_certificate_vat(
    store::LockedConnection& c, std::int64_t tenant_id, const Json& row, const Json& profile);

}  // namespace detail

}  // namespace tavek::einvoice
