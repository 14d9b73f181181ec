#pragma once
// The production backup and the production key and request. Both run on this computer only: the
// backup signs the tenant's document before onboarding and links it from the production profile;
// the request is made by the OpenSSL command line in the tenant's production work folder, whose
// files, the clear key among them, never outlive the call.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Signs the tenant's document as a backup (reason zatca_production_preonboarding), keeps the
// tenant's newest 30, links it from the production profile when there is one and writes one audit
// row, in the caller's transaction. Returns {ok, backupId, createdAt, revision}.
Json zatca_create_production_backup(store::LockedConnection& c, std::int64_t tenant_id);

// The request configuration of a production profile row: the shared 29-line template, the profile
// values escaped, the VAT as its digits and the production template name.
std::string zatca_production_csr_config_text(const Json& profile);

// Makes the production key and request and stores them with the key protected, after a backup of
// its own, and moves the profile to prepared_local. Every refusal (no confirmation, identity errors,
// no OpenSSL, a failed run, an incomplete output) throws ValueError before anything is written; a
// run that cannot start or overruns the settings' time-out throws std::runtime_error. Writes last:
// the runs, the checks of both files and the key's protection come before the backup, the profile
// update and the two audit rows. Never commits.
Json zatca_generate_production_csr(store::LockedConnection& c, std::int64_t tenant_id,
                                   bool confirmed_real_data,
                                   const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
