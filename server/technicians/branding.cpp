#include "server/technicians/branding.h"

#include "base/text.h"
#include "base/value.h"
#include "server/store/client_validation.h"

namespace tavek::technicians {

Json company_branding(store::Connection& c, std::int64_t tenant_id) {
  Json company = Json::object();
  auto row =
      c.query_one("SELECT payload_json FROM company_profiles WHERE tenant_id=?", Json::array({tenant_id}));
  if (row) {
    const Json* payload = value::member(*row, "payload_json");
    if (payload && payload->is_string()) {
      auto parsed = json::try_parse(payload->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) company = std::move(*parsed);
    }
  }
  auto field = [&](const char* name) {
    const Json* v = value::member(company, name);
    return value::is_blank(v) ? std::string() : value::text_form(v);
  };
  std::string logo = field("logoData");
  if (!logo.empty() && (!store::is_image_data_url(logo) || text::length(logo) > kMaxBrandingLogoChars))
    logo.clear();
  Json out = Json::object();
  out["name"] = field("name");
  out["type"] = field("type");
  out["city"] = field("city");
  const bool custom = !logo.empty();
  out["logoData"] = std::move(logo);
  out["hasCustomLogo"] = custom;
  return out;
}

}  // namespace tavek::technicians
