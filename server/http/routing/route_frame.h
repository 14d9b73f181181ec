#pragma once
// What every route of the API shares once its gate has passed: the body as an object, body members
// as text, and the one mapping of refusals to their replies. Routes refuse by throwing a Refusal (a
// ValueError is one, of the invalid kind); the error guard answers it here. Routes reach the
// database only through the sections of the unit of work (server/store/unit_of_work.h).
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/http/routing/gates.h"
#include "server/store/unit_of_work.h"

namespace tavek::http {

// The body the table read, as an object, built here the first time: a route that reads members calls
// this after its gate and id, before any work of its own (a body that the memory budget cannot hold
// throws ServerBusy, answered 503). JSON that is not an object throws ValueError "صيغة JSON غير
// صحيحة" (answered 400). A table that read no body gives the empty object.
const Json& object_body(const RouteMatch& match);

// A body member as text: text unchanged; a blank value (absent, null, false, 0, empty list or
// object) as ""; anything else in its text form.
std::string body_text(const Json& body, std::string_view name);
// The member itself, null when absent.
const Json& body_member(const Json& body, std::string_view name);
// The member moved out of the body, null when absent, for a route that hands a large member on
// whole (a data document) instead of copying it. The body must be an object (object_body first).
Json take_body_member(RouteMatch& match, std::string_view name);

// The status a refusal of the kind is answered with.
int refusal_status(RefusalKind kind);
// {"error": message} followed by the refusal's members, with the status of its kind.
void answer_refusal(Handler& handler, const Refusal& refusal);

}  // namespace tavek::http
