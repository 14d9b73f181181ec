// The API's route tables, in the order their routes are tested. Each table ends with the JSON 404.
#include "server/http/router.h"

namespace tavek::http {

const RouteTable& get_routes() {
  static const RouteTable table = [] {
    RouteTable t;
    return t;
  }();
  return table;
}

const RouteTable& post_routes() {
  // The body is read once, before any later path is compared and before any gate, so a bad body is
  // refused even on an unknown path. Only the printing and update routes, which go in front, check
  // the institution session first and read their own body.
  static const RouteTable table = [] {
    RouteTable t;
    t.read_body_from(0);
    return t;
  }();
  return table;
}

const RouteTable& put_routes() {
  // The body is read before any path is compared.
  static const RouteTable table = [] {
    RouteTable t;
    t.read_body_from(0);
    return t;
  }();
  return table;
}

}  // namespace tavek::http
