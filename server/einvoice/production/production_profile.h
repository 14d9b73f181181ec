#pragma once
// The production profile of a tenant's e-invoicing unit: one row of zatca_production_profiles, made
// only from the tenant row and its company data, never from the sandbox profile. Its unit serial is
// built from a random uid stored once, so it stays the same across program updates.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// The tenant's production profile with every column, created on first use with locked defaults,
// its blank descriptive fields filled from the tenant and company data, and its serial settled.
// Creating and filling write no audit row. Nothing commits; a tenant id without a tenants row fails
// on the foreign key.
store::Row zatca_live_profile_row(store::LockedConnection& c, std::int64_t tenant_id);

namespace detail {

// Ten upper-case hexadecimal digits from five secure random bytes.
std::string zatca_new_production_egs_uid();

// "1-TavekPro|2-Windows-EGS|3-" and the uid upper-cased, stripped to ASCII letters and digits and
// cut at 24; a uid that cleans to fewer than 8 characters is replaced by a fresh one. Never fails.
std::string zatca_stable_production_egs_serial(const Json& uid);

// Whether a serial carries an old release number ("|2-v" and a digit, any case, blanks around
// ignored). The stable serial never does.
bool zatca_egs_serial_is_version_bound(const Json& serial);

// Settles the row's uid, serial and origin in the table (row may be null: an empty record) and
// returns the row with those three members up to date; the rest, updated_at included, as read. A
// version-bound serial is replaced only while the row holds no CSR and no protected key; replacing
// a non-empty serial writes one audit row. Joins the caller's transaction.
store::Row zatca_ensure_stable_production_egs(store::LockedConnection& c, std::int64_t tenant_id,
                                              const Json& row);

// ZATCA_PRODUCTION_DIR/tenant_<id>, created with its parents and set owner-only (a failure to set
// the bits is ignored). Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path zatca_production_workspace(std::int64_t tenant_id);

}  // namespace detail

}  // namespace tavek::einvoice
