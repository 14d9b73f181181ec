/*
 * Judges a pair of databases by their summaries alone and turns the verdict into a status object,
 * a message for the operator and a stored file. The status starts as a pass; one case blocks, and
 * another only sets a warning while the reason stays "ok". The message is derived from the
 * status's reason, so a new blocking reason needs its own text there or gets the general one.
 */
#include "server/recovery/profile_guard.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/files.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/recovery/db_summary.h"

namespace tavek::recovery {

using detail::count_member;
using detail::quick_check_ok;

Json evaluate_profile_guard(const std::filesystem::path& normal_path,
                            const std::filesystem::path& test_path) {
  Json normal = summarize_database(normal_path);
  Json test = summarize_database(test_path);
  Json status = Json::object();
  status["build"] = BUILD_ID;
  status["checkedAt"] = server::now_iso_offset();
  status["normal"] = normal;
  status["test"] = test;
  status["block"] = false;
  status["reason"] = "ok";
  status["warning"] = "";

  const std::int64_t normal_tenants = count_member(normal, "tenants");
  const std::int64_t test_tenants = count_member(test, "tenants");
  // A normal database that is missing or fails its quick check does not block here; only one that
  // is sound and has no tenants does. Returning at once means a block never carries a warning.
  if (value::is_set(value::member(normal, "exists")) && quick_check_ok(normal) && normal_tenants == 0 &&
      quick_check_ok(test) && test_tenants > 0) {
    status["block"] = true;
    status["reason"] = "normal_empty_test_has_tenants";
    return status;
  }

  if (normal_tenants > 0 && test_tenants > 0) {
    const std::vector<std::string> normal_codes = detail::identity_map(normal);
    const std::set<std::string> normal_set(normal_codes.begin(), normal_codes.end());
    bool shared = false;
    for (const std::string& code : detail::identity_map(test)) shared = shared || normal_set.count(code) > 0;
    // The floor keeps small databases from triggering the warning: 1000 bytes in the normal one
    // give a threshold of 8192, 5000 bytes give 20000, and the test one must exceed it.
    const std::int64_t threshold = std::max<std::int64_t>(8192, 4 * count_member(normal, "tenantDataBytes"));
    if (shared && count_member(test, "tenantDataBytes") > threshold) {
      status["warning"] = "isolated_test_profile_is_richer";
    }
  }
  return status;
}

std::string profile_guard_message(const Json& result) {
  const std::string reason = value::text_form(value::member(result, "reason"));
  if (reason == "normal_empty_test_has_tenants") {
    return "تم إيقاف تشغيل تافك برو لحماية البيانات: قاعدة التشغيل العادية لا تحتوي مؤسسات، بينما قاعدة "
           "اختبار الاشتراك المعزولة تحتوي بيانات. لم يتم نسخ أي شيء تلقائياً. إذا كانت بيانات الاختبار هي "
           "البيانات التي تريد اعتمادها، أغلق تافك برو ثم شغّل PROMOTE_SUBSCRIPTION_TEST_TO_NORMAL.bat.";
  }
  return "تم إيقاف التشغيل بواسطة حماية ملف البيانات.";
}

void write_guard_status(const std::filesystem::path& path, const Json& result) noexcept {
  try {
    (void)files::try_atomic_write(path, json::indented(result), files::kOwnerOnly);
  } catch (...) {
    // The text itself could not be built (out of memory): the status is best effort all the same.
  }
}

}  // namespace tavek::recovery
