#pragma once
// The error guard around every API route: what escapes a route becomes a JSON reply, and nothing
// unexpected escapes without an entry in the error log.
#include <functional>

namespace tavek::http {

class Handler;

// Runs a route. A Refusal (a ValueError is one) is answered by the route frame's one mapping of
// refusal kinds to statuses (route_frame.h: answer_refusal); a RequestTooLarge 413 and a ServerBusy
// 503, {"error": its text}; any other failure 500 {"error": "حدث خطأ داخلي. رقم التتبع: " + trace
// id}, the trace id naming its entry in the error log. Whatever the route had written is dropped
// first. A client that went away (ClientGone) is passed on: it gets no reply.
void api_guard(Handler& handler, const std::function<void()>& route);

}  // namespace tavek::http
