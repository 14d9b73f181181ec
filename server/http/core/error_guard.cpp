#include "server/http/core/error_guard.h"

#include <exception>
#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "server/http/core/error_log.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"

namespace tavek::http {

namespace {

Json error_object(const std::string& message) {
  Json e = Json::object();
  e["error"] = message;
  return e;
}

}  // namespace

void api_guard(Handler& handler, const std::function<void()>& route) {
  try {
    route();
    return;
  } catch (const ClientGone&) {
    throw;
  } catch (const RequestTooLarge& e) {
    handler.reply().reset();
    handler.json(413, error_object(e.what()));
  } catch (const ServerBusy& e) {
    handler.reply().reset();
    handler.json(503, error_object(e.what()));
  } catch (const Refusal& refusal) {
    handler.reply().reset();
    answer_refusal(handler, refusal);
  } catch (...) {
    std::string rid = log_server_exception(handler, std::current_exception());
    // A route that fails after it wrote its reply (a failed commit) must not report that reply.
    handler.reply().reset();
    handler.json(500, error_object("حدث خطأ داخلي. رقم التتبع: " + rid));
  }
}

}  // namespace tavek::http
