/*
 * Checks a client's whole data document before it is saved and tidies or tests single fields such
 * as phone numbers, entity type and activity. validate_client_payload runs the checks in a fixed
 * order and returns the first failure as a Check with its message, so later checks may rely on
 * shapes that earlier ones have settled. The small check functions each judge one item, and
 * check_storable ends the run by looking for items the writer could not store. Photo lists go to a
 * validator held for the whole process and installed through set_photo_list_validator.
 */
#include "server/store/client_validation.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/signature.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

constexpr const char* kRasterImagePrefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                "data:image/webp;base64,"};
// Counted over the whole data URL, prefix included. Base64 spends four characters on three bytes,
// so this allows an image of roughly 712,000 bytes.
constexpr std::size_t kMaxLogoChars = 950000;
constexpr std::size_t kMaxMaintenancePlans = 120;
constexpr std::size_t kMaxActivityChars = 120;
constexpr std::size_t kMaxMobileDigits = 10;
constexpr double kMaxReceiptAmount = 1000000000.0;

// normalize_entity_type returns one of these texts, so its default and its fallback must both stay
// in the list.
constexpr std::array<std::string_view, 6> kEntityTypes = {"مؤسسة",     "شركة",       "جمعية",
                                                          "فرد/مستقل", "جهة حكومية", "أخرى"};

// A function-local static is built on first use, so the validator can be installed at any point of
// start-up. It is empty until then, and check_order_media tests for that before calling it.
PhotoListValidator& photo_list_validator() {
  static PhotoListValidator validator;
  return validator;
}

// Strict decoding comes first; text that fails it is decoded with replacements and read again, so
// malformed input still yields code points instead of an error.
std::u32string code_points(std::string_view s) {
  if (auto cps = text::decode_strict(s)) return *cps;
  return text::decode_strict(text::decode_replacing(s)).value_or(std::u32string());
}

// A digit of any script (decimal or digit numeric type), as a digit test that knows only ASCII
// would wrongly refuse numbers typed on other keyboards.
bool is_digit_char(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

std::string phone_message(std::string_view label) {
  return "جوال " + std::string(label) + " يجب أن يبدأ بـ0 ويحتوي أرقامًا فقط وبحد أقصى 10 أرقام";
}

// The amount as the system reads it; no value when it cannot be read as a number.
std::optional<double> read_amount(const Json* v) {
  // Blank reads as zero, so check_receipt refuses a missing amount as out of range and not as
  // unreadable.
  if (value::is_blank(v)) return 0.0;
  if (v->is_boolean()) return 1.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return text::parse_decimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// These live as long as the program, so an absent member can be replaced by a reference to one of
// them without building a temporary.
const Json kEmptyList = Json::array();
const Json kEmptyObject = Json::object();

struct ListLimit {
  const char* member;
  const char* label;
  std::size_t max;
};

// The limits are inclusive: 1000 events pass and 1001 are refused. validate_client_payload also
// relies on this table to prove that orders and customerReceipts are arrays before it loops over
// them.
constexpr ListLimit kListLimits[] = {
    {"orders", "أوامر العمل", 100000},
    {"contracts", "عقود العملاء", 10000},
    {"customerReceipts", "إيصالات العملاء", 50000},
    {"events", "سجل الأحداث", 1000},
};

Check check_receipt(const Json& receipt) {
  if (!receipt.is_object()) return Check::fail("يوجد إيصال عميل بصيغة غير صحيحة");
  const auto amount = read_amount(value::member(receipt, "amount"));
  if (!amount) return Check::fail("قيمة أحد إيصالات العملاء غير صحيحة");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Zero is refused, and exactly 1000000000 is accepted.
  if (!(*amount > 0.0 && *amount <= kMaxReceiptAmount)) {
    return Check::fail("قيمة أحد إيصالات العملاء خارج النطاق المسموح");
  }
  const Json* entry_type = value::member(receipt, "entryType");
  // A receipt without an entryType counts as a payment; other kinds must match the list below
  // exactly.
  const std::string kind =
      value::is_blank(entry_type) ? std::string("payment") : value::text_form(entry_type);
  for (const char* allowed : {"payment", "settlement", "reversal", "refund", "correction"})
    if (kind == allowed) return Check::pass();
  return Check::fail("نوع أحد مستندات التحصيل غير مدعوم");
}

// An empty number is accepted here because the phone is optional; only text left after trimming
// has to pass valid_mobile_number.
Check check_phone(const Json* phone, std::string_view label) {
  const std::string text = text::trim(value::text_or_empty(phone));
  if (!text.empty() && !valid_mobile_number(Json(text))) return Check::fail(phone_message(label));
  return Check::pass();
}

// The photo validator and validate_signature report by throwing. A Refusal becomes a failed Check
// carrying its text, while any other exception passes through to the caller. Absent photo lists
// are checked as empty lists and an absent signature as empty text.
Check check_order_media(const Json& order) {
  if (!order.is_object()) return Check::fail("يوجد أمر عمل بصيغة غير صحيحة");
  const PhotoListValidator& photos = photo_list_validator();
  try {
    for (const char* member : {"photosBefore", "photosAfter"}) {
      const Json* list = value::member(order, member);
      if (photos) photos(list != nullptr ? *list : kEmptyList);
    }
    const Json* signature = value::member(order, "customerSignature");
    security::validate_signature(signature != nullptr ? *signature : Json(""));
  } catch (const Refusal& refused) {
    return Check::fail(refused.what());
  }
  return Check::pass();
}

Check check_asset(const Json& asset) {
  if (!asset.is_object()) return Check::fail("يوجد أصل بصيغة غير صحيحة");
  const Json* plans = value::member(asset, "maintenancePlans");
  // Missing and null plans both count as none; a list may hold up to 120 entries, and any other
  // type fails.
  if (plans == nullptr || plans->is_null() || (plans->is_array() && plans->size() <= kMaxMaintenancePlans)) {
    return Check::pass();
  }
  return Check::fail("خطط الصيانة الوقائية لأحد الأصول غير صحيحة أو تتجاوز الحد الآمن");
}

// Items the writer cannot store (an item that is not an object where the table needs one, two items
// under one key) would otherwise surface as an internal failure in the middle of the save.
struct StoredList {
  const char* member;
  const char* label;
  const char* not_object;  // message for an item that is not an object; null where the writer copes
};

constexpr StoredList kStoredLists[] = {
    {"clients", "العملاء", "يوجد عميل بصيغة غير صحيحة"},
    {"techs", "الفنيين", "يوجد فني بصيغة غير صحيحة"},
    {"assets", "الأصول", "يوجد أصل بصيغة غير صحيحة"},
    {"orders", "أوامر العمل", "يوجد أمر عمل بصيغة غير صحيحة"},
    {"contracts", "عقود العملاء", nullptr},
    {"customerReceipts", "إيصالات العملاء", "يوجد إيصال عميل بصيغة غير صحيحة"},
};

Check check_storable(const Json& data) {
  for (const StoredList& list : kStoredLists) {
    const Json* items = value::member(data, list.member);
    if (items == nullptr || !items->is_array()) continue;
    // A new set for each list, so a client and an asset may share a key but two clients may not.
    std::unordered_set<std::string> keys;
    keys.reserve(items->size());
    std::int64_t position = 0;
    for (const Json& item : *items) {
      ++position;
      if (!item.is_object() && list.not_object != nullptr) return Check::fail(list.not_object);
      // The key comes from item_id, given the item and its position counted from 1, and insert
      // reports false when an earlier item already produced the same key.
      if (!keys.insert(item_id(item, position)).second) {
        return Check::fail(std::string("يوجد معرف مكرر في بيانات ") + list.label);
      }
    }
  }
  // Events only need to be objects; their keys are not compared.
  const Json* events = value::member(data, "events");
  if (events != nullptr && events->is_array()) {
    for (const Json& event : *events)
      if (!event.is_object()) return Check::fail("يوجد حدث بصيغة غير صحيحة في سجل الأحداث");
  }
  return Check::pass();
}

}  // namespace

// Judges the prefix alone; the Base64 payload is not decoded.
bool is_image_data_url(std::string_view text) {
  for (const char* prefix : kRasterImagePrefixes)
    if (text::starts_with(text, prefix)) return true;
  return false;
}

// Keeps the digits, drops everything between them and stops at ten: "050-000 00001" has eleven
// digits and gives "0500000000". It repairs input and never refuses it, so a result can still fail
// valid_mobile_number.
std::string normalize_mobile_number(const Json& value) {
  const std::string text = text::trim(text::fold_digits(value::text_or_empty(value)));
  std::u32string digits;
  for (char32_t cp : code_points(text)) {
    if (digits.size() == kMaxMobileDigits) break;
    if (is_digit_char(cp)) digits.push_back(cp);
  }
  return text::encode_utf8(digits);
}

// Accepts one to ten digits starting with 0, so "0500" passes. Separators are not dropped as in
// normalize_mobile_number: "050-000" is refused.
bool valid_mobile_number(const Json& value, bool allow_empty) {
  const std::string text = text::trim(value::text_or_empty(value));
  if (text.empty()) return allow_empty;
  const std::u32string cps = code_points(text::fold_digits(text));
  if (cps.size() > kMaxMobileDigits || cps.front() != U'0') return false;
  for (char32_t cp : cps)
    if (!is_digit_char(cp)) return false;
  return true;
}

// Stricter than valid_mobile_number: exactly ten characters starting with 05. Counting bytes is
// enough, because the loop below admits only ASCII digits, each one byte long.
bool valid_tenant_mobile_number(const Json& value, bool allow_empty) {
  const std::string text = text::trim(value::text_or_empty(value));
  if (text.empty()) return allow_empty;
  const std::string folded = text::fold_digits(text);
  if (folded.size() != 10 || !text::starts_with(folded, "05")) return false;
  for (char ch : folded)
    if (ch < '0' || ch > '9') return false;
  return true;
}

std::string normalize_entity_type(const Json& value) {
  // Blank input takes the default type, while text that matches no known type ends as the last
  // entry of the list.
  const std::string text =
      value::is_blank(value) ? std::string("مؤسسة") : text::trim(value::text_form(value));
  for (std::string_view type : kEntityTypes)
    if (text == type) return text;
  return "أخرى";
}

// Each run of blanks becomes one space, written only when another character follows. Leading and
// trailing blanks therefore vanish: "  a   b " gives "a b".
std::string normalize_activity(const Json& value) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t cp : code_points(value::text_or_empty(value))) {
    if (text::is_trim_space(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(cp);
  }
  // Cut in code points after the blanks are collapsed, so the limit never splits a UTF-8 sequence.
  if (out.size() > kMaxActivityChars) out.resize(kMaxActivityChars);
  return text::encode_utf8(out);
}

Check validate_client_payload(const Json& data) {
  if (!data.is_object()) return Check::fail("بيانات المؤسسة غير صحيحة");

  for (const ListLimit& limit : kListLimits) {
    const Json* list = value::member(data, limit.member);
    if (list == nullptr) continue;
    if (!list->is_array()) return Check::fail(std::string("بيانات ") + limit.label + " غير صحيحة");
    if (list->size() > limit.max) {
      return Check::fail(std::string("عدد سجلات ") + limit.label + " يتجاوز الحد الآمن المسموح");
    }
  }

  if (const Json* receipts = value::member(data, "customerReceipts")) {
    // Safe to iterate without a type test, since the limits loop has already refused a
    // customerReceipts that is not an array.
    for (const Json& receipt : *receipts)
      if (Check c = check_receipt(receipt); !c.ok) return c;
  }

  const Json* company_member = value::member(data, "company");
  if (company_member != nullptr && !company_member->is_object() && !company_member->is_null()) {
    return Check::fail("بيانات هوية المؤسسة غير صحيحة");
  }
  const Json& company =
      company_member != nullptr && company_member->is_object() ? *company_member : kEmptyObject;
  if (Check c = check_phone(value::member(company, "phone"), "المؤسسة"); !c.ok) return c;

  for (const auto& [member, label] :
       {std::pair{"clients", "أحد العملاء"}, std::pair{"techs", "أحد الفنيين"}}) {
    const Json* list = value::member(data, member);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& item : *list) {
      // Passed over here; check_storable refuses such an item at the end with a message of its
      // own.
      if (!item.is_object()) continue;
      if (Check c = check_phone(value::member(item, "phone"), label); !c.ok) return c;
    }
  }

  const std::string logo = value::text_or_empty(company, "logoData");
  if (!logo.empty() && (!is_image_data_url(logo) || text::length(logo) > kMaxLogoChars)) {
    return Check::fail("شعار المؤسسة يجب أن يكون PNG أو JPEG أو WEBP وبحجم مناسب");
  }

  if (const Json* orders = value::member(data, "orders")) {
    for (const Json& order : *orders)
      if (Check c = check_order_media(order); !c.ok) return c;
  }

  if (const Json* assets = value::member(data, "assets"); assets != nullptr && !assets->is_null()) {
    // Anything else in place of the list would be stored as an empty list, dropping what was sent.
    if (!assets->is_array()) return Check::fail("يوجد أصل بصيغة غير صحيحة");
    for (const Json& asset : *assets)
      if (Check c = check_asset(asset); !c.ok) return c;
  }

  // Runs last, so a more specific message from the checks above wins over a duplicate key.
  return check_storable(data);
}

void set_photo_list_validator(PhotoListValidator validator) { photo_list_validator() = std::move(validator); }

}  // namespace tavek::store
