#pragma once
// A technician's order update that the gateway queued while this server was not connected to it. The
// queued identity (technician number and the fingerprint of the access code the phone signed in
// with) is checked again against the institution's current data; only then is the request replayed
// through the local relay under a session made for this one request, and that session is removed
// again whatever the outcome. Whether the update applies is the order route's decision.
#include <functional>

#include "base/json_text.h"
#include "server/technicians/relay_answer.h"

namespace tavek::technicians {

inline constexpr const char* kReplayBadRequest = "طلب مزامنة الفني المؤجل غير صالح";
inline constexpr const char* kReplayLiveOnly =
    "هذه العملية تتطلب اتصالًا حيًا بالمؤسسة لتأكيد أن الأمر ما زال مسندًا لك";
inline constexpr const char* kReplayIdentityNotReady = "هوية المؤسسة المركزية غير جاهزة للمزامنة";
inline constexpr const char* kReplayTenantMissing = "المؤسسة المحلية غير موجودة";
inline constexpr const char* kReplayTechInactive = "حساب الفني لم يعد نشطًا";
inline constexpr const char* kReplayCredentialChanged =
    "اعتماد الفني تغيّر بعد إصدار جلسة العمل دون اتصال؛ يلزم تسجيل دخول جديد";
inline constexpr const char* kReplayFailedPrefix = "تعذر تطبيق مزامنة الفني المؤجلة: ";

// What the replay needs of the bridge: the tenant identity (the second value of the bridge's
// authority context) and the call to the server's own port.
struct OfflineReplayPeers {
  std::function<Json()> tenant_identity;
  std::function<RelayAnswer(const Json& relayed_item)> local_call;
};

// Replays one queued item (a relayed request whose offlineQueued is set) and gives the answer to
// post back for it. Must not be called with the process-wide lock held: the local call reaches a
// route that takes it on another thread. A failing identity source, and a queued payload that is
// JSON but not an object, propagate to the caller; neither leaves a session behind.
RelayAnswer tech_bridge_apply_offline_mutation(const Json& item, const OfflineReplayPeers& peers);

}  // namespace tavek::technicians
