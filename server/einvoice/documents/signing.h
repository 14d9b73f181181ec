#pragma once
// Preparing an unsigned e-invoice document with the authority's SDK in the sandbox: a simplified
// document is signed with the tenant's key and gets the current nine-tag QR, a standard one only
// gets its invoice hash (the authority stamps it at clearance). Either way the document's hash
// becomes the tenant's chain hash. The tenant's private key lies in the SDK's certificate folder
// only while one signing runs.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Signs or hashes document invoice_id of the tenant in the caller's locked section, without committing,
// and returns ok, invoiceHash, qrReady, status, mode, sdkOutput (its last 1,200 characters),
// privateKeyEphemeral and credentialScope. credential_scope selects the production credential when
// it reads "production" in lower case, else the compliance one. Every refusal throws ValueError
// with its Arabic message before anything is written; a hash run of the SDK that cannot be started
// or overruns its time throws std::runtime_error. The installed private key is removed on every
// way out.
Json zatca_sdk_sign(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id,
                    const std::string& credential_scope = "compliance",
                    const ToolchainSettings& settings = toolchain_settings());

// The body sent to the authority for a prepared document (a zatca_invoices row by column name):
// invoiceHash, uuid and invoice, the Base64 of the draft XML for a standard document and of the
// signed XML otherwise. Throws ValueError when the document has no hash or lacks that XML.
Json zatca_signed_request(const store::Row& row);

}  // namespace tavek::einvoice
