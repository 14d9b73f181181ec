#pragma once
// The one operation that stores an institution's whole edited document: checks, the server-owned
// receipt fields, the revision check against concurrent editors, the next revision with its audit
// row, and the technician alerts that go out once the data is committed and the process-wide lock
// is released. The caller runs the save inside its locked section and answers what it returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/store/unit_of_work.h"

namespace tavek::store {

inline constexpr std::string_view kBadInstitutionData = "بيانات المؤسسة غير صحيحة";
inline constexpr std::string_view kTenantMissing = "المؤسسة غير موجودة";
inline constexpr std::string_view kSaveConflict =
    "تم تعديل بيانات المؤسسة من جلسة أخرى. تم إيقاف الحفظ لمنع الكتابة فوق التغييرات.";
inline constexpr std::string_view kDefaultDataChangeDetail = "تم تحديث بيانات المؤسسة";

// One technician alert derived from the save: who, which order, and one of "assigned",
// "unassigned", "reassigned" and "cancelled".
struct AlertSpec {
  std::string tech_id;
  std::string order_id;
  std::string kind;
  bool operator==(const AlertSpec&) const = default;
};

// The technician work of a save. The technicians library is built on this one, so it hands its
// functions in; every member must be set.
struct DocumentSaveFollowUp {
  // Advances the preventive plans of done orders in the document (inside the transaction).
  std::function<void(Json& data)> advance_plans;
  // Removes the accounts and memory sessions of technicians no longer in the document (inside the
  // transaction, lock held).
  std::function<void(Connection& c, std::int64_t tenant_id, const Json& data)> sync_accounts;
  // Publishes one alert (after commit and unlock).
  std::function<void(std::int64_t tenant_id, const AlertSpec& alert)> publish_alert;
};

// What a save hands back: the reply body and, once the save is committed, the alerts to publish.
struct SaveOutcome {
  Json body;  // {ok, revision, updatedAt, storage, documentSync}, or the readable conflict
  std::vector<AlertSpec> alerts;
};

// The first check, made before the lock is taken: a document that is not an object is refused
// (Invalid, kBadInstitutionData).
void check_document_object(const Json& data);

// The checks of a document that read nothing stored, in their order: the technician numbering
// (which fills numbers in) and the document's shape. A route makes them before it takes the lock
// and hands the result to save_client_data, which answers their refusal in its place, after the
// tenant check.
struct CheckedDocument {
  std::optional<Refusal> refusal;
};
CheckedDocument check_posted_document(Json& data);

// Saves data as the tenant's next revision on c, without committing. base_revision null (or "") skips the
// revision check. A revision conflict is refused (Conflict, kSaveConflict, with "latestRevision") when
// conflict_is_error is set, and otherwise is the readable reply {ok: false, conflict: true, revision}. The
// other refusals: NotFound (kTenantMissing), Invalid (technician numbering, the document check), Conflict
// (the financial rules). Refusals and conflicts write nothing and leave no alert. Other failures (database
// errors, a failing follow-up, an empty follow-up member) propagate. checked: the result of
// check_posted_document on data as it is now, or null to make the checks here.
SaveOutcome save_client_data(LockedConnection& c, std::int64_t tenant_id, Json& data,
                             const Json& base_revision, bool conflict_is_error,
                             const DocumentSaveFollowUp& follow_up, const CheckedDocument* checked = nullptr);

// Publishes the outcome's alerts, once the save is committed and the process-wide lock released.
// The data is committed: a technician who is not told still sees the change on the next read, so a
// failing alert is passed over.
void publish_save_alerts(std::int64_t tenant_id, const SaveOutcome& outcome,
                         const DocumentSaveFollowUp& follow_up);

namespace detail {

// The revision a client says its copy started from: none for absent, null and ""; otherwise the
// value read as a whole number, -1 when it does not read as one (so it always conflicts).
std::optional<std::int64_t> base_revision_value(const Json& base_revision);

// The audit detail of the save when the document's first event differs (by the text forms of `at`
// and `text`) from the stored first event; none when there is no new first event or it is the same.
std::optional<std::string> changed_first_event_detail(const Json& data, const Json& stored_first);

// What the alerts compare of an order: its technician and status in text form ("" when blank).
struct OrderAssignment {
  std::string tech_id;
  std::string status;
};
OrderAssignment assignment_of(const Json& order);
// Stored orders by id_text of their item id.
using StoredAssignments = std::unordered_map<std::string, OrderAssignment>;

// The alerts of the document's orders against the stored ones, in document order: orders are keyed
// by id_text of their id (objects with a non-null id only); of two with one id the later is used,
// at the place of the first.
std::vector<AlertSpec> derive_alerts(const StoredAssignments& stored, const Json& data);

}  // namespace detail

}  // namespace tavek::store
