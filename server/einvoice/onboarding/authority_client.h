#pragma once
// The one client through which the server talks to the tax authority's e-invoicing API: one JSON
// POST, its answer's status and parsed body, whatever the status. It keeps no state, interprets no
// status and never retries; callers judge the status and read the members they need.
#include <optional>
#include <string>
#include <utility>

#include "base/json_text.h"

namespace tavek::einvoice {

struct AuthorityReply {
  int status = 0;
  // The answer body parsed: {} for an empty or blank body, {"raw": text} for one that is not JSON,
  // any other JSON value as it came.
  Json data;
};

// Basic credentials as (user, password), each taken in its text form.
using AuthorityCredentials = std::pair<Json, Json>;

// POSTs body (spaced JSON text, non-ASCII as itself) to url with the four default headers
// (Content-Type, Accept, Accept-Language, Accept-Version) and the extra headers merged over them by
// name regardless of letter case; headers is an object of names to values (text form), null or empty
// for none. basic sets Authorization after the merge. timeout (seconds) bounds the connection
// attempt and every wait for data. The answer is read up to 16 MiB and never redirected; the
// authority's certificate is checked against ZATCA_CA_FILE when set, else the system's store.
// Every failure to complete the exchange, a cut answer included, throws ValueError
// "تعذر الاتصال ببيئة ZATCA Sandbox: " followed by the transport's text.
AuthorityReply zatca_http_json(const std::string& url, const Json& body, const Json& headers = nullptr,
                               const std::optional<AuthorityCredentials>& basic = std::nullopt,
                               double timeout = 35);

}  // namespace tavek::einvoice
