// Printing runs the browser on the request's thread and answers the renderer's own failure texts;
// the update start hands over to the updater program and answers before it has done anything; the
// update check reports what the update service offers. None takes the process-wide lock or opens the
// database.
#include "server/http/routes/print_update.h"

#include <exception>
#include <string>

#include "base/refusal.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/http/routing/router.h"
#include "server/store/pdf_render.h"
#include "update/update_check.h"
#include "update/updater_launch.h"

namespace tavek::http {

namespace {

constexpr const char* kNoUpdater = "مكوّن التحديث الآمن غير موجود في هذه النسخة";
constexpr const char* kUpdateStarted =
    "بدأ تنزيل التحديث والتحقق منه. سيعاد تشغيل تافك برو تلقائيًا بعد اكتمال التثبيت الآمن.";

// The body through the table's reader, now that the gate has passed: a read failure and JSON that
// is not an object are answered by the error guard like on every other row.
const Json& read_own_body(Handler& h, RouteMatch& m) {
  m.body = h.body();
  return object_body(m);
}

}  // namespace

void client_render_pdf(Handler& h, RouteMatch& m) {
  const Json& body = read_own_body(h, m);
  Json result;
  try {
    result = store::tavek_render_pdf_document(body_member(body, "html"), body_member(body, "fileName"));
  } catch (const Refusal&) {
    throw;  // empty or oversized HTML
  } catch (const std::exception& e) {
    // The renderer's texts tell the user what to do (install a browser, try again): no trace id.
    throw Refusal(RefusalKind::Failed, e.what());
  }
  h.json(200, result);
}

void client_update_install(Handler& h, RouteMatch& m) {
  const Json& body = read_own_body(h, m);
  const server::ServerConfig& cfg = server::config();
  const std::string channel = update::update_channel(body_member(body, "channel"), cfg.TAVEK_RUN_PROFILE);
  const auto program = update::find_updater_program(cfg.BASE);
  if (!program) throw Refusal(RefusalKind::Failed, kNoUpdater);
  // A start failure is an internal one: the guard answers it with a trace id.
  update::start_updater(*program, cfg.BASE, channel);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["message"] = kUpdateStarted;
  h.json(202, reply);
}

void client_update(Handler& h, const RouteMatch&) {
  const url::QueryParams params = url::parse_query(h.request().target);
  std::string channel = text::lower(text::trim(url::first_query_value(params, "channel").value_or("stable")));
  if (channel != "test") channel = "stable";
  const std::string& profile = server::config().TAVEK_RUN_PROFILE;
  if (profile != "developer" && profile != "subscription_test") channel = "stable";
  h.json(update::check_for_update(channel));
}

}  // namespace tavek::http
