// Downloading the offered package from the fake update service: the size limits, the partial file,
// the refused addresses, the package's name and every step from the check to a verified file.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "tests/update/update_world.h"
#include "update/package_download.h"
#include "update/update_check.h"

namespace tavek::update {
namespace {

using testing::UpdateWorld;
namespace us = fakes::update_service;

// This refusal comes while bytes are still arriving, once the count runs past the limit; the table
// in SizeLimits shows where that point lies.
constexpr const char* kExceeded = "حجم ملف التحديث تجاوز الحجم الموقع";
// This refusal comes after a transfer that ended by itself with a length other than the signed
// one.
constexpr const char* kMismatch = "حجم ملف التحديث لا يطابق البيان الموقع";

// Fixture that plays the update service for the downloader. Low-level tests script one answer with
// serve() and call download() directly; the others publish a signed offer and let
// download_latest() go from the manifest to the file. The scripted answers belong to the shared
// fake service, so a test that needs an answer again has to script it again.
class PackageDownload : public UpdateWorld {
 protected:
  // The answer is good for one request only (times = 1), so every download needs its own call. The
  // returned address is the one to pass to download().
  std::string serve(const std::string& path, const std::string& body) {
    us::Fault f;
    f.body = body;
    f.content_type = "application/zip";
    f.times = 1;
    service.script(path, f);
    return service.url() + path;
  }
  // Same folder that download_latest() writes to, so both ways of downloading can be checked
  // through this path.
  fs::path dest(const std::string& name = "pkg.zip") const { return dir / "updates" / name; }
  std::string read(const fs::path& p) const { return files::read(p).value_or("<none>"); }

  // An offer of a newer release whose package the service serves at /packages/<name>.
  us::Package offer_package(const std::string& url_path, bool with_sha = true) {
    // The release manifest inside the package names the same version and build as the signed
    // manifest below; otherwise the package would be refused for its identity.
    const us::Package p = us::PackageBuilder()
                              .file("TavekProServer", "new server", 0100755)
                              .release_manifest("1.1.1", "RC1")
                              .build();
    service.put_package("pkg.zip", p.bytes);
    Json m = us::manifest("stable", "1.1.1", "RC1");
    m["packageUrl"] = service.url() + url_path;
    // The digest can be left out so that a test can see what happens to a package whose offer does
    // not sign one.
    if (with_sha) m["packageSha256"] = p.sha256;
    m["packageSize"] = p.size;
    offer("stable", m);
    return p;
  }
};

// Gives the text of an UpdateError, or an empty string when nothing was thrown. Other exception
// types pass through and fail the test, so a network error cannot be mistaken for a refusal.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

TEST_F(PackageDownload, SizeLimits) {
  // A signed size leaves 1024 bytes of slack before the transfer is broken off: with 100 expected,
  // 1124 bytes still arrive in full and fail as a mismatch, while 1125 fail as exceeded. An
  // expected size of 0 means that no size was signed.
  struct Case {
    const char* what;
    std::size_t length;
    std::uint64_t expected;
    std::string message;
  } cases[] = {
      {"1124 bytes against 100", 1124, 100, kMismatch},
      {"1125 bytes against 100", 1125, 100, kExceeded},
      {"exactly 100", 100, 100, ""},
      {"no size takes any length", 5000, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string body(c.length, 'z');
    const std::string url = serve("/packages/sized.zip", body);
    // Removes the package of an earlier case, so that the existence checks below speak about this
    // case alone.
    std::filesystem::remove(dest());
    std::pair<std::string, std::uint64_t> got;
    EXPECT_EQ(refusal([&] { got = download(url, dest(), c.expected); }), c.message) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(got.first, crypto::sha256_hex(body)) << c.what;
      EXPECT_EQ(got.second, c.length) << c.what;
      EXPECT_EQ(read(dest()), body) << c.what;
      EXPECT_FALSE(fs::exists(dest().string() + ".part")) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(dest())) << c.what;
      // After a refusal the bytes stay under the .part name and the final name is not created.
      // Even the 1125-byte body is there in full, because the data that crosses the limit is
      // written before the refusal.
      EXPECT_EQ(read(dest().string() + ".part"), body) << c.what;
    }
  }
  // Without a signed size, an endless answer stops at the ceiling.
  us::Fault endless;
  endless.endless = true;
  service.script("/packages/endless.zip", endless);
  // The fourth argument is the ceiling that applies when the expected size is 0; here it is
  // lowered to 200000 bytes to keep the test short.
  EXPECT_EQ(refusal([&] { download(service.url() + "/packages/endless.zip", dest(), 0, 200000); }),
            kExceeded);
  const auto kept = fs::file_size(dest().string() + ".part");
  // The piece that crosses the ceiling is already on disk when the download stops, so the file is
  // somewhat larger than 200000 bytes. The upper bound allows one more mebibyte, not an exact
  // piece size.
  EXPECT_GT(kept, 200000u);
  EXPECT_LT(kept, 200000u + 1024 * 1024);
}

TEST_F(PackageDownload, ThePartialFile) {
  const fs::path part = dest().string() + ".part";
  fs::create_directories(part.parent_path());
  const std::string junk(50000, 'J');

  // Refused before the transfer: untouched.
  files::write_in_place(part, junk);
  // The service has no such package, so the error status is seen before the partial file is
  // opened, and the old content survives.
  EXPECT_THROW(download(service.url() + "/packages/none.zip", dest()), detail::HttpStatusError);
  EXPECT_EQ(read(part), junk);

  // Cut mid-body: the bytes that came, from the first byte on (nothing of the earlier content).
  us::Fault cut;
  // The answer promises 20000 bytes but the connection closes after 6000. Had the 50000 bytes of
  // junk not been cut off first, 44000 of them would still follow the new ones.
  cut.body = std::string(20000, 'b');
  cut.close_after = 6000;
  cut.times = 1;
  service.script("/packages/cut.zip", cut);
  EXPECT_THROW(download(service.url() + "/packages/cut.zip", dest(), 20000), http_client::Error);
  EXPECT_EQ(read(part), std::string(6000, 'b'));
  EXPECT_FALSE(fs::exists(dest()));

  // A retry starts again from the first byte and ends in the package file.
  const auto [sha, count] = download(serve("/packages/cut.zip", "whole"), dest(), 5);
  // The 6000 bytes left by the cut transfer are neither resumed nor appended to; five bytes in
  // total are counted and kept.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(read(dest()), "whole");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(PackageDownload, RefusedAddresses) {
  // The scheme is compared as written, so capital letters are refused like plain http and an empty
  // address. An https address without a host gets past that check and fails on a later one, with a
  // different text.
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"HTTPS://127.0.0.1/packages/pkg.zip", "رابط حزمة التحديث غير آمن"},
      {"http://127.0.0.1/packages/pkg.zip", "رابط حزمة التحديث غير آمن"},
      {"", "رابط حزمة التحديث غير آمن"},
      {"https:///p.zip", "رابط التحديث يجب أن يستخدم HTTPS"},
  };
  for (const auto& c : cases) {
    Json m = us::manifest("stable", "1.1.1", "RC1");
    m["packageUrl"] = c.url;
    m["packageSha256"] = std::string(64, '0');
    offer("stable", m);
    // Counted before the call, so the check below can tell the manifest request from a request for
    // the package.
    const std::size_t before = service.requests().size();
    EXPECT_EQ(refusal([] { download_latest("stable"); }), c.message) << c.url;
    EXPECT_EQ(service.requests().size(), before + 1) << c.url;  // the manifest request only
  }
  // A size that is no whole number is refused before any download.
  Json m = us::manifest("stable", "1.1.1", "RC1");
  m["packageUrl"] = service.url() + "/packages/pkg.zip";
  m["packageSize"] = "big";
  offer("stable", m);
  EXPECT_EQ(refusal([] { download_latest("stable"); }), "حجم حزمة التحديث في البيان الموقع غير صالح");
  EXPECT_FALSE(fs::exists(dest("pkg.zip")));
  EXPECT_FALSE(fs::exists(dest("pkg.zip").string() + ".part"));
}

TEST_F(PackageDownload, FromTheCheckToAVerifiedPackage) {
  // The query must reach the service unchanged, yet must not become part of the local file name:
  // the request ends in ?token=abc and the file is pkg.zip.
  const us::Package p = offer_package("/packages/pkg.zip?token=abc");
  const auto [path, state] = download_latest("stable");
  // Has to stop the test on failure, since the optional is dereferenced in the next line.
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dest("pkg.zip"));
  EXPECT_EQ(read(*path), p.bytes);
  EXPECT_EQ(state["available"], true);
  const auto reqs = service.requests();
  EXPECT_EQ(reqs.back().target, "/packages/pkg.zip?token=abc");
  // The package request identifies the running release, 1.1.0 RC2.11.16, not the offered one.
  EXPECT_EQ(reqs.back().header("User-Agent"), "TavekPro/1.1.0 RC2.11.16");

  // Nothing newer: no download.
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  const std::size_t before = service.requests().size();
  const auto [none, same] = download_latest("stable");
  EXPECT_FALSE(none);
  EXPECT_EQ(same["available"], false);
  EXPECT_EQ(service.requests().size(), before + 1);

  // A failed check raises its own text.
  us::Fault down;
  down.status = 500;
  down.times = 1;
  service.script("/api/update/manifest", down);
  EXPECT_FALSE(refusal([] { download_latest("stable"); }).empty());
}

TEST_F(PackageDownload, WithoutASignedDigestTheFileIsKeptButRefused) {
  const us::Package p = offer_package("/packages/pkg.zip", false);
  // The offer is accepted and the transfer completes; the refusal comes from the digest check
  // afterwards. That is why the complete file can still be found under its final name.
  EXPECT_EQ(refusal([] { download_latest("stable"); }), "SHA256 لحزمة التحديث غير مطابق");
  EXPECT_EQ(read(dest("pkg.zip")), p.bytes);
}

TEST_F(PackageDownload, FallbackNameForAnAddressWithoutAPlainName) {
  const us::Package p = us::PackageBuilder().release_manifest("1.1.1", "RC1").build();
  // The last usable segment of these addresses is missing, starts with a dot or holds a percent
  // sign, so the name is built from the signed version and build instead.
  for (const char* path : {"/", "/x/..", "/.x", "/a%2f.."}) {
    service.script(path, [&] {
      us::Fault f;
      f.body = p.bytes;
      f.times = 1;
      return f;
    }());
    Json m = us::manifest("stable", "1.1.1", "RC1");
    m["packageUrl"] = service.url() + path;
    m["packageSha256"] = p.sha256;
    offer("stable", m);
    const auto [got, state] = download_latest("stable");
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->filename(), "TavekPro_Update_1.1.1_RC1.zip") << path;
    // The four addresses lead to the same fallback name, so the file is removed to make the next
    // round produce its own.
    std::filesystem::remove(*got);
  }
}

}  // namespace
}  // namespace tavek::update
