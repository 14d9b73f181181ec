// A package file against its signed manifest and its own release manifest: each refusal with its
// text, and the packages that pass.
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "update/package_download.h"
#include "update/update_config.h"

namespace tavek::update {
namespace {

namespace us = fakes::update_service;

// One text covers several findings: bad paths, names that collide after normalising, a file used
// as a folder, links and encrypted members.
constexpr const char* kUnsafe = "حزمة التحديث تحتوي مسارًا غير آمن";
// Covers product, version and build together, so the text does not tell which of them differed.
constexpr const char* kIdentity = "هوية حزمة التحديث لا تطابق البيان الموقع";

// Deliberately has no release manifest; each case adds the one it needs or leaves it out. The
// contents given here are the ones whose digests some cases compute again, so a change here must
// be repeated there.
us::PackageBuilder base_package() {
  us::PackageBuilder b;
  b.file("TavekProServer", "server bytes", 0100755).file("web/client.html", "<html></html>");
  return b;
}

// Size and digest come from the finished package, so the outer checks pass unless a case alters
// the manifest afterwards.
Json signed_manifest(const us::Package& p) {
  Json m = us::manifest("stable", "1.1.1", "RC1");
  m["packageSha256"] = p.sha256;
  m["packageSize"] = p.size;
  return m;
}

// The failure's text ("" when it passes); other failures are named by kind.
std::string outcome(const fs::path& path, const Json& manifest) {
  try {
    EXPECT_TRUE(verify_package_zip(path, manifest));
    return "";
  } catch (const UpdateError& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix separates failures of the archive or JSON layer from refusals that carry a text
    // of the updater.
    return std::string("other: ") + e.what();
  }
}

// For each row a package is built and written to disk, a matching signed manifest is derived from
// its bytes, the row's change is applied to that manifest, and the verification result is compared
// as text. A row therefore differs from a good package in the one point it names.
TEST(PackageVerify, Table) {
  files::TempDir dir;
  using Make = std::function<us::PackageBuilder()>;
  using Change = std::function<void(Json&)>;
  const Change none = [](Json&) {};
  // An empty expected text means the package passes. A text ending in an asterisk is compared only
  // up to the asterisk, for failures whose exact wording belongs to a library.
  struct Case {
    const char* what;
    Make make;
    Change change;  // of the signed manifest
    std::string expected;
  } cases[] = {
      {"matching package", [] { return base_package().release_manifest("1.1.1", "RC1"); }, none, ""},
      {"digests in upper case",
       [] {
         // The digest in the package's own list and the one in the signed manifest are both raised
         // to upper case, so the row passes only if both comparisons ignore case.
         return base_package().release_manifest(
             "1.1.1", "RC1", Json{{"TavekProServer", text::ascii_upper(crypto::sha256_hex("server bytes"))}});
       },
       [](Json& m) { m["packageSha256"] = text::ascii_upper(m["packageSha256"].get<std::string>()); }, ""},
      {"no files listed", [] { return base_package().release_manifest("1.1.1", "RC1", Json()); }, none, ""},
      {"empty files", [] { return base_package().release_manifest("1.1.1", "RC1", Json::object()); }, none,
       ""},
      {"unlisted members with safe names",
       [] { return base_package().release_manifest("1.1.1", "RC1").file("extra/..notes", "x"); }, none, ""},
      {"no size and no digest", [] { return base_package().release_manifest("1.1.1", "RC1"); },
       [](Json& m) {
         // Without these fields the size and digest comparisons are skipped here, and the inner
         // release manifest is still checked. The path through download_latest() is stricter and
         // refuses an offer without a digest.
         m.erase("packageSize");
         m.erase("packageSha256");
       },
       ""},
      {"another digest", [] { return base_package().release_manifest("1.1.1", "RC1"); },
       [](Json& m) { m["packageSha256"] = std::string(64, 'a'); }, "SHA256 لحزمة التحديث غير مطابق"},
      {"another size", [] { return base_package().release_manifest("1.1.1", "RC1"); },
       [](Json& m) { m["packageSize"] = m["packageSize"].get<std::size_t>() + 1; },
       "حجم حزمة التحديث غير مطابق"},
      {"size that is no number", [] { return base_package().release_manifest("1.1.1", "RC1"); },
       [](Json& m) { m["packageSize"] = "12 KB"; }, "حجم حزمة التحديث في البيان الموقع غير صالح"},
      {"parent segment", [] { return base_package().release_manifest("1.1.1", "RC1").file("a/../b", "x"); },
       none, kUnsafe},
      {"rooted with backslashes",
       [] { return base_package().release_manifest("1.1.1", "RC1").file("\\srv\\a", "x"); }, none, kUnsafe},
      {"drive letter", [] { return base_package().release_manifest("1.1.1", "RC1").file("C:/a", "x"); }, none,
       kUnsafe},
      {"the same path twice once normalised",
       [] { return base_package().release_manifest("1.1.1", "RC1").file("web\\client.html", "other"); }, none,
       kUnsafe},
      {"doubled slash and dot segment",
       [] { return base_package().release_manifest("1.1.1", "RC1").file("./web//client.html", "other"); },
       none, kUnsafe},
      {"a file that is also a folder",
       [] { return base_package().release_manifest("1.1.1", "RC1").file("TavekProServer/x", "x"); }, none,
       kUnsafe},
      {"a link", [] { return base_package().release_manifest("1.1.1", "RC1").link("web/up", "../../etc"); },
       none, kUnsafe},
      {"an encrypted member",
       [] {
         // The last value marks the member as encrypted. Its name is harmless, so the mark alone
         // must cause the refusal.
         return base_package()
             .release_manifest("1.1.1", "RC1")
             .member({"web/secret.js", "xx", 0100644, true});
       },
       none, kUnsafe},
      {"no release manifest", [] { return base_package(); }, none,
       "release_manifest.json مفقود من حزمة التحديث"},
      {"release manifest in a subfolder",
       [] {
         // The content would be accepted at the top of the archive; only the folder in front of
         // the name makes it count as missing.
         return base_package().file(
             "pkg/release_manifest.json",
             json::spaced(Json{{"product", "TavekPro"}, {"version", "1.1.1"}, {"build", "RC1"}}));
       },
       none, "release_manifest.json مفقود من حزمة التحديث"},
      {"another product",
       [] {
         // Version and build agree with the signed manifest, which leaves the product as the only
         // difference.
         return base_package().file("release_manifest.json",
                                    R"({"product": "Other", "version": "1.1.1", "build": "RC1"})");
       },
       none, kIdentity},
      {"version as a number",
       [] {
         // The signed version becomes the text "1.1", so the two sides differ only in JSON type. A
         // number is not converted to text before the comparison.
         return base_package().file("release_manifest.json",
                                    R"({"product": "TavekPro", "version": 1.1, "build": "RC1"})");
       },
       [](Json& m) { m["version"] = "1.1"; }, kIdentity},
      {"another build", [] { return base_package().release_manifest("1.1.1", "RC2"); }, none, kIdentity},
      {"build missing on both sides",
       [] {
         // A build absent on both sides counts as equal, so the package passes; absent on one side
         // it would be a difference.
         return base_package().file("release_manifest.json",
                                    R"({"product": "TavekPro", "version": "1.1.1"})");
       },
       [](Json& m) { m.erase("build"); }, ""},
      {"listed parent path",
       [] {
         // Listed paths are looked up among the members of the archive and are not opened on disk,
         // so a parent path is simply reported as a missing file.
         return base_package().release_manifest("1.1.1", "RC1", Json{{"../x", std::string(64, '0')}});
       },
       none, "ملف تحديث مفقود: ../x"},
      {"listed path with no member",
       [] {
         return base_package().release_manifest("1.1.1", "RC1", Json{{"web/none.js", std::string(64, '0')}});
       },
       none, "ملف تحديث مفقود: web/none.js"},
      {"listed path with backslashes",
       [] {
         // The digest is right and the file exists with forward slashes, but listed paths are
         // looked up exactly as written. Member names, by contrast, are normalised before they are
         // compared with each other.
         return base_package().release_manifest(
             "1.1.1", "RC1", Json{{"web\\client.html", crypto::sha256_hex("<html></html>")}});
       },
       none, "ملف تحديث مفقود: web\\client.html"},
      {"listed digest differs",
       [] {
         // The member exists here, so the text must be the one for failed verification and not the
         // one for a missing file.
         return base_package().release_manifest("1.1.1", "RC1",
                                                Json{{"web/client.html", std::string(64, '0')}});
       },
       none, "فشل تحقق ملف التحديث: web/client.html"},
      {"release manifest with a byte-order mark",
       [] { return base_package().file("release_manifest.json", "\xEF\xBB\xBF{\"product\": \"TavekPro\"}"); },
       none, "other: *"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const us::Package p = c.make().build();
    // A new file name per row keeps one row from reading the package of another.
    const fs::path path = dir / ("p" + std::to_string(i++) + ".zip");
    files::write_in_place(path, p.bytes);
    Json m = signed_manifest(p);
    // Must come after the manifest was derived from the package, or the derived size and digest
    // would overwrite the change.
    c.change(m);
    const std::string got = outcome(path, m);
    // The empty check comes first because back() on an empty string is undefined. For "other: *"
    // the first seven characters are compared.
    if (!c.expected.empty() && c.expected.back() == '*') {
      EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
    // Verification only reads: whether it passes or refuses, the package on disk must stay the
    // same, byte for byte.
    EXPECT_EQ(*files::read(path), p.bytes) << c.what;
  }

  // A file that is not a ZIP archive fails on the archive itself, not with a message of ours.
  const fs::path not_zip = dir / "not.zip";
  // Begins with the two letters that open a ZIP signature but has no archive structure behind
  // them, so the failure comes when the archive is read.
  files::write_in_place(not_zip, "PK but not really");
  Json m = us::manifest("stable", "1.1.1", "RC1");
  EXPECT_EQ(outcome(not_zip, m).substr(0, 7), "other: ");
}

}  // namespace
}  // namespace tavek::update
