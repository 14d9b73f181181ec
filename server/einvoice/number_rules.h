#pragma once
// How the e-invoicing code reads the numbers that users type, that certificates carry and that
// tools print. Every rule starts from the value's text form, so stored JSON numbers, request texts
// and tool output are read alike; none of them reports an error.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "base/money.h"

namespace tavek::einvoice {

// The digits of an identifier (VAT number, tax number, one-time password) in order: Arabic-Indic
// and Extended Arabic-Indic digits folded to ASCII, other Unicode digits (Numeric_Type Decimal or
// Digit) kept as they are, everything else dropped. A blank value gives "".
std::string zatca_digits(const Json& value);

// The amount rounded half-up to 0.01; 0.00 for a blank or unreadable value or one of 10^26 or more.
Money zatca_money(const Json& value);
// Two-decimal text of zatca_money.
std::string zatca_money_text(const Json& value);

// A Saudi VAT registration number: 15 digits, first and last "3".
bool zatca_vat_valid(const Json& value);
// The number of a VAT group: valid, eleventh digit "1".
bool zatca_is_vat_group(const Json& value);

// Major, minor and patch, or the empty version.
struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool known = false;

  bool empty() const { return !known; }
  // "a.b.c"; "" for the empty version.
  std::string text() const;
  bool operator==(const VersionTriple&) const = default;
};

// The first "a.b" or "a.b.c" in the text whose first run does not follow a digit (digits of any
// script); a missing patch is 0, a fourth part is ignored. A part beyond 64 bits gives the empty
// version.
VersionTriple zatca_version_tuple(const Json& value);

// An invoice counter value in a document number: at least six digits, zeros in front.
std::string padded_icv(std::int64_t icv);

}  // namespace tavek::einvoice
