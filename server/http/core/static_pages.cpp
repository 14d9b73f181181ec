#include "server/http/core/static_pages.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "base/media_type.h"
#include "base/url_parts.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/core/reply_parts.h"

namespace tavek::http {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

fs::path translate_path(std::string_view target) {
  std::string rel = url::target_path(target);
  rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
  if (rel.empty() || rel == "client") {
    rel = "client.html";
  } else if (rel == "owner") {
    rel = "owner.html";
  } else if (rel == "technician" || rel == "tech") {
    rel = "technician.html";
  } else if (rel == "institution-mobile" || rel == "institution-mobile.html") {
    rel = "institution_mobile.html";
  } else if (rel == "legal") {
    rel = "legal.html";
  }
  // Backslashes separate folders on the system this was designed for; treat them the same here so
  // that a path climbing with them is refused rather than read as an odd file name.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  // A name the file system cannot hold (a segment or a whole path beyond its limits) names no file:
  // it gets the same 404 as any missing one.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(server::config().WEB, ec);
  if (ec) root = server::config().WEB;
  fs::path rel_path(rel);
  if (rel_path.is_absolute()) return root / "__blocked__";
  fs::path target_file = fs::weakly_canonical(root / rel_path, ec);
  if (!ec && within(target_file, root)) return target_file;
  return root / "__blocked__";
}

void send_static(Handler& h, bool with_body) {
  fs::path file = translate_path(h.request().target);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    h.send_error(404, "File not found");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    h.send_error(404, "File not found");
    return;
  }
  std::ostringstream data;
  data << in.rdbuf();
  std::string bytes = data.str();

  const std::string* ims = h.request().header("If-Modified-Since");
  if (ims && !h.request().header("If-None-Match")) {
    if (auto since = parse_http_date(*ims); since && st.st_mtime <= *since) {
      h.send_response(304);
      h.end_headers();
      return;
    }
  }
  h.send_response(200);
  h.send_header("Content-Type", media::content_type_for(file));
  h.send_header("Content-Length", std::to_string(bytes.size()));
  h.send_header("Last-Modified", http_date(st.st_mtime));
  h.end_headers();
  if (with_body) h.write_body(bytes);
}

}  // namespace tavek::http
