/*
 * Replaces the owner key on request. The present key is proven first through run_secret_check;
 * then the new key must pass the owner key rules, and it is hashed, stored and read back before
 * the owner sessions end. A normal return therefore means the new key has been stored and
 * verified.
 */
#include "server/security/owner_key_change.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/security/codes.h"
#include "server/security/owner_key.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"

namespace tavek::security {

Json change_owner_key(const RequestView& request, const Json& body, const OwnerAudit& audit) {
  const auto& cfg = server::config();
  // Either setting refuses here, before the present key is checked or a failure counted.
  if (!cfg.ADMIN_KEY_HASH_ENV.empty() || !cfg.ADMIN_KEY.empty()) {
    throw Refusal(RefusalKind::Conflict,
                  "مفتاح المالك مضبوط من متغيرات بيئة Windows. أزل TAVEK_ADMIN_KEY/TAVEK_ADMIN_KEY_HASH قبل "
                  "تغييره من تافك برو.");
  }
  const std::string current = normalize_access_code(value::text_or_empty(body, "currentKey"));
  const std::string fresh = normalize_access_code(value::text_or_empty(body, "newKey"));
  const std::string confirm = normalize_access_code(value::text_or_empty(body, "confirmKey"));

  const ThrottleRule rule{
      "owner-change",
      "owner",
      kCheckWait,
      "تم إيقاف محاولات تغيير المفتاح مؤقتًا لمدة ",
      "مفتاح المالك الحالي غير صحيح",
      [&] {
        audit("security", "owner_key_change_failed",
              "تم رفض محاولة تغيير مفتاح المالك لأن المفتاح الحالي غير صحيح من " + client_ip(request));
      }};
  // A wrong present key throws from here, so nothing below runs without proof of it. The settle
  // argument goes unused because a pass is settled on return.
  run_secret_check(request, rule, [&](const SettleSuccess&) {
    return admin_key_ok(current) ? SecretCheck::Passed : SecretCheck::Failed;
  });
  if (std::string refusal = new_owner_key_refusal(fresh, confirm); !refusal.empty())
    throw Refusal(RefusalKind::Invalid, refusal);
  // Both sides are normalised, so the same digits typed in Arabic-Indic form still count as the
  // old key.
  if (text::constant_time_equal(fresh, current))
    throw Refusal(RefusalKind::Invalid, "اختر مفتاح مالك جديدًا مختلفًا عن المفتاح الحالي");
  std::string backup;
  try {
    backup = write_owner_auth_hash(hash_secret(fresh));
    // With no environment hash the check re-reads the owner key file, so this tests what was
    // stored.
    if (!admin_key_ok(fresh)) throw std::runtime_error("تعذر التحقق من المفتاح الجديد بعد الحفظ");
    audit("owner", "owner_key_change", "تم تغيير مفتاح المالك بنجاح وإلغاء جلسات المالك السابقة");
    // The requester's own owner session ends as well, hence reauthRequired in the answer.
    end_all_sessions(session_stores().admin_sessions);
    clear_login_guards_for_identity("owner", "owner");
  } catch (const std::exception& e) {
    throw Refusal(RefusalKind::Failed, std::string("تعذر تغيير مفتاح المالك: ") + e.what());
  }
  Json out = Json::object();
  out["ok"] = true;
  out["reauthRequired"] = true;
  out["backupCreated"] = !backup.empty();
  return out;
}

}  // namespace tavek::security
