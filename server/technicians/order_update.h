#pragma once
// The technician's one way of changing a work order: a progress report (status, report, parts, cost
// estimate, photos, customer signature) or a request that the institution reassign the order. Before
// anything is written the caller must still hold an enabled account of an active technician, and
// the order must exist, not be cancelled, still be the technician's and still carry the access
// version the phone saw. A client operation id makes a retried request idempotent: the reply of the
// first application is stored with the change and given again.
//
// The session and the network rule are the caller's (the route, or the bridge's replay of a queued
// update under a one-shot session); everything from the account check on happens here, on the
// caller's connection inside its locked section.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::technicians {

inline constexpr std::string_view kOrderMissing = "أمر العمل غير موجود";
inline constexpr std::string_view kOrderCancelled = "ألغت المؤسسة أمر العمل؛ أصبح للعرض فقط ولا يمكن تعديله";
inline constexpr std::string_view kOrderWithdrawn = "تم سحب أمر العمل أو إسناده لفني آخر؛ أصبح للعرض فقط";
inline constexpr std::string_view kLiveRequired = "هذا الإجراء يحتاج اتصالًا حيًا بكمبيوتر المؤسسة";
inline constexpr std::string_view kVersionRequired = "حدّث أمر العمل قبل التنفيذ لتأكيد الإسناد الحالي";
inline constexpr std::string_view kVersionChanged =
    "تغير إسناد أمر العمل منذ فتحه؛ تم إيقاف الإجراء لحماية السجل";
inline constexpr std::string_view kBadOperationId = "معرف عملية المزامنة غير صالح";
inline constexpr std::string_view kReassignmentPending =
    "طلب إعادة الإسناد معلّق لدى المؤسسة. هذا الأمر للقراءة فقط حتى يتم قبول الطلب أو رفضه.";
inline constexpr std::string_view kReasonRequired = "اكتب سبب طلب إعادة الإسناد";
inline constexpr std::string_view kStatusNotAllowed = "حالة أمر العمل غير مسموحة للفني";
inline constexpr std::string_view kBadCost = "تقدير التكلفة غير صحيح";
inline constexpr std::string_view kCostOutOfRange = "تقدير التكلفة خارج النطاق المسموح";
inline constexpr std::string_view kReportRequired = "اكتب تقرير التنفيذ قبل إنهاء أمر العمل";

// Stored replies of applied operations live this long; a later status update with an operation id
// removes the tenant's older ones.
inline constexpr int kOperationKeepDays = 45;

// Applies body as the technician's update of the order whose id has the text form order_id, in the
// caller's locked section: the reply payload. A repeated operation
// gives the stored first reply and writes nothing. Refuses Unauthorized when the account cannot act,
// Invalid for a broken rule, and NotFound, Conflict or PreconditionRequired on the order's access,
// those with refreshRequired (and accessState where the phone must learn it); the refusal leaves the
// work to be rolled back. A body that is not an object throws ValueError "صيغة JSON غير صحيحة".
Json tech_order_update(store::LockedConnection& c, std::int64_t tenant_id, const std::string& tech_id,
                       const std::string& order_id, Json& body);

namespace detail {
// The operation id as the store keys it: the text form (null and absent give ""), trimmed and cut to
// 96 characters; no value when it is not empty and not 8 to 96 of A-Z a-z 0-9 . _ : -.
std::optional<std::string> operation_id(const Json* value);
// The cost estimate as stored: "" for null and ""; otherwise a number, or text read as a decimal with
// blanks around it, rounded to 2 digits half to even (a rounded -0.0 as 0.0). Throws ValueError
// kBadCost for anything else and kCostOutOfRange outside 0..1000000000.
Json cost_estimate(const Json& value);
// The local time kOperationKeepDays before now, as stored in applied_at: older rows are purged.
std::string operation_purge_cutoff();
}  // namespace detail

}  // namespace tavek::technicians
