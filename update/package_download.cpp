/*
 * Fetches the update package that a verified manifest offers and hands out its path once size,
 * hash, archive structure and content agree with that manifest. The bytes stream into a ".part"
 * file under a lock while they are hashed, and a rename gives the file its final name. The
 * finished file is then read again from disk: first as a whole, then as a ZIP whose member names
 * are checked before any member is unpacked for hashing. Refusals are thrown as UpdateError, while
 * I/O and archive failures are thrown as system_error or runtime_error. Nothing is extracted to
 * disk here.
 */
#include "update/package_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "update/update_check.h"
#include "update/update_config.h"

namespace tavek::update {

namespace {

constexpr const char* kCheckFailed = "تعذر التحقق من التحديث";
constexpr const char* kUnsafeUrl = "رابط حزمة التحديث غير آمن";
constexpr const char* kSizeExceeded = "حجم ملف التحديث تجاوز الحجم الموقع";
constexpr const char* kSizeMismatch = "حجم ملف التحديث لا يطابق البيان الموقع";
constexpr const char* kShaMismatch = "SHA256 لحزمة التحديث غير مطابق";
constexpr const char* kPackageSize = "حجم حزمة التحديث غير مطابق";
constexpr const char* kUnsafePath = "حزمة التحديث تحتوي مسارًا غير آمن";
constexpr const char* kNoReleaseManifest = "release_manifest.json مفقود من حزمة التحديث";
constexpr const char* kIdentity = "هوية حزمة التحديث لا تطابق البيان الموقع";
// The path of the file concerned is appended to this text and the next.
constexpr const char* kFileMissing = "ملف تحديث مفقود: ";
constexpr const char* kFileFailed = "فشل تحقق ملف التحديث: ";
constexpr const char* kBadSignedSize = "حجم حزمة التحديث في البيان الموقع غير صالح";

// With ".part" or ".lock" added, a name of this length takes 205 bytes, within the 255-byte limit
// of common Linux file systems.
constexpr std::size_t kMaxNameBytes = 200;

bool plain_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Slashes are not plain characters, so an accepted name is a single path segment. The rule for the
// first character also excludes ".", ".." and hidden names.
bool plain_file_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameBytes || s.front() == '.' || s.front() == '_' || s.front() == '-')
    return false;
  for (char c : s) {
    if (!plain_name_char(c)) return false;
  }
  return true;
}

// Works byte by byte: "2.1 b" becomes "2.1_b", and a two-byte UTF-8 letter becomes "__". A null or
// missing member gives empty text.
std::string name_part(const Json* v) {
  std::string s = v && !v->is_null() ? value::text_form(v) : std::string();
  for (char& c : s) {
    if (!plain_name_char(c)) c = '_';
  }
  return s;
}

std::string backslash_to_slash(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// backslash to "/", empty and "." segments dropped: the path an unpacker would write.
std::vector<std::string> normalised_segments(const std::string& name) {
  std::vector<std::string> out;
  const std::string s = backslash_to_slash(name);
  std::size_t i = 0;
  // The pass at i == s.size() handles the empty piece after a trailing slash. "a//./b/" gives "a"
  // and "b".
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string seg = s.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.push_back(std::move(seg));
    i = j + 1;
  }
  return out;
}

// Joins the first n segments; n below the segment count gives a parent folder, and n must not
// exceed it.
std::string join(const std::vector<std::string>& segs, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back('/');
    out += segs[i];
  }
  return out;
}

// Same JSON type and same value; an integer and a fraction are different types here, as are a
// flag and a number.
bool same_json(const Json& a, const Json& b) {
  // Numbers are compared before the type test because signed and unsigned integers have different
  // types: 5 equals 5 in either form, but not 5.0.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that b has no extra key.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool same_member(const Json& a, const Json& b, const char* name) {
  const Json* x = value::member(a, name);
  const Json* y = value::member(b, name);
  // Absent on both sides counts as the same, absent on one side as different.
  if (!x || !y) return !x && !y;
  return same_json(*x, *y);
}

// zip_discard closes the archive without writing anything back, which suits one opened for
// reading.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Member {
  // Members are read by index, since the changed name may no longer be the one stored in the
  // archive. The index is valid for this open archive.
  zip_uint64_t index;
  std::string name;  // backslashes turned into slashes
};

// Hashes the unpacked content in pieces of 64 KiB, so a large member is not held in memory. The
// member handle closes on return, before the caller closes the archive.
std::string member_sha256(zip_t* z, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(z, index, 0));
  if (!f) throw std::runtime_error(std::string("package member cannot be read: ") + zip_strerror(z));
  crypto::Sha256 h;
  std::vector<char> buf(1 << 16);
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0)
      throw std::runtime_error(std::string("package member cannot be read: ") + zip_file_strerror(f.get()));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.hex_digest();
}

// Returns the whole unpacked member as one string; verify_package_zip uses it for the release
// manifest, which has to be parsed in one piece.
std::string member_bytes(zip_t* z, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(z, index, 0));
  if (!f) throw std::runtime_error(std::string("package member cannot be read: ") + zip_strerror(z));
  std::string out;
  std::vector<char> buf(1 << 16);
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0)
      throw std::runtime_error(std::string("package member cannot be read: ") + zip_file_strerror(f.get()));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    // A short last read sets the stream's end and fail flags but still delivers bytes, so gcount
    // decides what is hashed. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB; the bad() test
    // afterwards tells a read error from the normal end.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return h.hex_digest();
}

// Every member name, with the refusals that keep unverified bytes off verified paths: unsafe names,
// names that meet once normalised, a path that is both a file and a folder, links and encrypted
// members.
std::vector<Member> checked_members(zip_t* z) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<Member> members;
  std::set<std::string> seen, files, folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The raw flag returns the name as stored, without character set conversion, so the checks see
    // the archive's own bytes.
    const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!raw) throw std::runtime_error(std::string("package member name cannot be read: ") + zip_strerror(z));
    const std::string name = backslash_to_slash(raw);
    if (!safe_member(name)) throw UpdateError(kUnsafePath);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For members made on Unix the upper 16 bits hold the file mode. A mode of 0120777 masked with
    // S_IFMT gives S_IFLNK, a symbolic link.
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK) {
      throw UpdateError(kUnsafePath);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
        st.encryption_method != ZIP_EM_NONE) {
      throw UpdateError(kUnsafePath);
    }

    const std::vector<std::string> segs = normalised_segments(name);
    const std::string path = join(segs, segs.size());
    // A name such as "./" leaves no segments: it stands for the root itself and cannot collide
    // with another path.
    if (!path.empty()) {
      // "a/b" and "a//b" both normalise to "a/b", so the second one is refused; the same happens
      // to a file "a" beside a folder "a/".
      if (!seen.insert(path).second) throw UpdateError(kUnsafePath);
      // A trailing slash marks a folder. back() is allowed because safe_member has refused empty
      // names.
      const bool folder = name.back() == '/';
      (folder ? folders : files).insert(path);
      // Parent folders need no entry of their own: "a/b/c" adds "a" and "a/b".
      for (std::size_t n = 1; n < segs.size(); ++n) folders.insert(join(segs, n));
    }
    members.push_back({index, name});
  }
  // This waits until all names are read, because a file "a" may come before or after the member
  // "a/b" that makes "a" a folder.
  for (const auto& f : files) {
    if (folders.count(f)) throw UpdateError(kUnsafePath);
  }
  return members;
}

// The path of an address: between the host and any query or fragment, not percent-decoded.
std::string url_path(const std::string& url) {
  const std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t path_start = url.find_first_of("/\\?#", start);
  if (path_start == std::string::npos || url[path_start] == '?' || url[path_start] == '#') return "";
  const std::size_t end = url.find_first_of("?#", path_start);
  return url.substr(path_start, end == std::string::npos ? std::string::npos : end - path_start);
}

// Owns the descriptor of the file being written. The destructor closes it but leaves the file on
// disk, and the next open() empties what a broken transfer left behind.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& path) : path_(path) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Starts from the first byte: nothing is ever resumed.
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  }
  bool is_open() const { return fd_ >= 0; }
  void write(std::string_view data) {
    // write may take fewer bytes than offered, so the rest is offered again; an interruption by a
    // signal is retried.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Call this before the rename: it flushes the data to disk and reports errors that the
  // destructor would drop. A second call does nothing.
  void close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Two updater runs must not write one partial file at once: a lock file beside it is held for the
// whole transfer.
class DownloadLock {
 public:
  explicit DownloadLock(const fs::path& path) {
    // O_CLOEXEC matters for the lock too: a program started during the transfer would otherwise
    // inherit the descriptor and keep the lock held.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // LOCK_NB makes a second run fail at once instead of waiting for the first.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw UpdateError("تنزيل التحديث قيد التشغيل بالفعل");
    }
  }
  // Closing the descriptor releases the lock, as does the end of the process, so the lock file may
  // stay on disk without blocking later runs.
  ~DownloadLock() { ::close(fd_); }
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool safe_member(std::string_view name) {
  if (name.empty()) return false;
  // A colon would allow drive prefixes such as "C:x" on Windows.
  if (name.find(':') != std::string_view::npos) return false;
  const std::string s = backslash_to_slash(std::string(name));
  // Backslashes are slashes by now, so "\x" is refused as absolute just like "/x".
  if (s.front() == '/') return false;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    // Only a segment that is exactly ".." is refused; "a..b" passes.
    if (s.compare(i, j - i, "..") == 0 && j - i == 2) return false;
    i = j + 1;
  }
  return true;
}

std::string package_file_name(const std::string& url, const Json& manifest) {
  const std::string path = url_path(url);
  std::string last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    // The last real segment wins, so "/dl/pack.zip/" gives "pack.zip". A last segment of ".." or
    // one with a "%" fails the plain name test and leads to the name built from the manifest.
    if (!seg.empty() && seg != ".") last = std::move(seg);
    i = j + 1;
  }
  if (plain_file_name(last)) return last;
  return "TavekPro_Update_" + name_part(value::member(manifest, "version")) + "_" +
         name_part(value::member(manifest, "build")) + ".zip";
}

// Has three outcomes: 0 when no size is given, nullopt when the value is no valid size, otherwise
// the size. Callers have to keep 0 and nullopt apart, as 0 switches the exact size check off.
std::optional<std::uint64_t> package_size(const Json& manifest) {
  const Json* v = value::member(manifest, "packageSize");
  if (value::is_blank(v)) return 0;
  // Unsigned values go first because is_number_integer accepts them too, and reading a very large
  // one as int64 would make it negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 4096.0 is accepted and 4096.5 is not. The bound lies below 2^64, about 1.845e19, so the cast
    // stays in range, and NaN fails the first comparison.
    if (d >= 0 && d < 1.8e19 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    return std::nullopt;
  }
  if (v->is_string()) {
    const std::string s = text::trim(v->get_ref<const std::string&>());
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
    // overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

std::pair<std::string, std::uint64_t> download(const std::string& url, const fs::path& dest,
                                               std::uint64_t expected_size, std::uint64_t unsized_limit) {
  // The folder must exist before the lock file can be created in it.
  fs::create_directories(dest.parent_path());
  const fs::path partial = dest.string() + ".part";
  // Taken before the partial file is touched. Being declared first, it is destroyed after out, so
  // the lock outlives the open file.
  DownloadLock lock(dest.string() + ".lock");
  PartialFile out(partial);
  crypto::Sha256 digest;
  std::uint64_t count = 0;

  detail::OpenOptions o;
  o.idle_timeout_ms = update_config().download_timeout_ms;
  o.on_open = [&] { out.open(); };
  detail::urlopen(url, o, [&](std::string_view piece) {
    out.write(piece);
    digest.update(piece);
    count += piece.size();
    // With a signed size of 1000000 the transfer stops once count exceeds 1001024. A smaller
    // excess, say 1000500, runs to its end and fails the exact comparison below. A size of 0
    // leaves unsized_limit as the bound.
    if (expected_size != 0 ? count > expected_size + 1024 : count > unsized_limit)
      throw UpdateError(kSizeExceeded);
    return true;
  });
  // If urlopen returns without having called on_open, an empty file is made here, so that the
  // rename has a source.
  if (!out.is_open()) out.open();
  out.close();
  if (expected_size != 0 && count != expected_size) throw UpdateError(kSizeMismatch);
  // Both names are in one folder, so the rename replaces an older dest in one step. The size has
  // been checked by now, the hash has not: comparing the returned digest is up to the caller.
  fs::rename(partial, dest);
  return {digest.hex_digest(), count};
}

bool verify_package_zip(const fs::path& path, const Json& manifest) {
  const Json* sha = value::member(manifest, "packageSha256");
  const std::string expected_sha =
      value::is_blank(sha) ? std::string() : text::ascii_lower(value::text_form(sha));
  const std::optional<std::uint64_t> expected_size = package_size(manifest);
  if (!expected_size) throw UpdateError(kBadSignedSize);

  // A blank hash or a size of 0 in the manifest skips its comparison here; download_latest refuses
  // a blank hash itself.
  if (!expected_sha.empty() && file_sha256(path) != expected_sha) throw UpdateError(kShaMismatch);
  if (*expected_size != 0 && fs::file_size(path) != *expected_size) throw UpdateError(kPackageSize);

  int error = 0;
  std::unique_ptr<zip_t, ZipClose> z(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string message = std::string("package is not a readable ZIP archive: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error(message);
  }
  const std::vector<Member> members = checked_members(z.get());
  std::map<std::string, zip_uint64_t> by_name;
  // Keys have slashes for backslashes but are not normalised further, so a member stored as "./a"
  // is not found as "a".
  for (const auto& m : members) by_name.emplace(m.name, m.index);

  auto release = by_name.find("release_manifest.json");
  if (release == by_name.end()) throw UpdateError(kNoReleaseManifest);
  const Json rm = json::parse(member_bytes(z.get(), release->second));
  if (!rm.is_object()) throw std::runtime_error("release_manifest.json does not hold a JSON object");

  // same_member compares types as well: a build of 40 in one manifest and "40" in the other do not
  // match.
  if (!value::member(rm, "product") || !rm["product"].is_string() ||
      rm["product"].get<std::string>() != "TavekPro" || !same_member(rm, manifest, "version") ||
      !same_member(rm, manifest, "build")) {
    throw UpdateError(kIdentity);
  }

  const Json* listed = value::member(rm, "files");
  // Without a file list there is nothing to compare member by member.
  if (value::is_blank(listed)) return true;
  if (!listed->is_object()) throw std::runtime_error("release_manifest.json files is not a JSON object");
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    const std::string& key = it.key();
    auto member = by_name.find(key);
    if (!safe_member(key) || member == by_name.end()) throw UpdateError(kFileMissing + key);
    // The digest is lower-case hex, so the listed one is lowered before the comparison.
    if (member_sha256(z.get(), member->second) != text::ascii_lower(value::text_form(it.value()))) {
      throw UpdateError(kFileFailed + key);
    }
  }
  return true;
}

std::pair<std::optional<fs::path>, Json> download_latest(const std::string& channel) {
  Json state = check_for_update(channel);
  const Json* ok = value::member(state, "ok");
  // Only a real boolean true counts as success; the number 1 or a text does not.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const Json* error = value::member(state, "error");
    throw UpdateError(value::is_set(error) ? value::text_form(error) : kCheckFailed);
  }
  const Json* available = value::member(state, "available");
  // No update is not an error: the path stays empty and the state still tells the caller what the
  // check found.
  if (!available || !available->is_boolean() || !available->get<bool>())
    return {std::nullopt, std::move(state)};

  // This refers into state, so state may be moved only when manifest is no longer needed, as in
  // the final return.
  const Json& manifest = state["manifest"];
  const Json* url_member = value::member(manifest, "packageUrl");
  const std::string url = url_member && !url_member->is_null() ? value::text_form(url_member) : std::string();
  // A missing address has become empty text and is refused here too, before any connection is
  // made.
  if (!text::starts_with(url, "https://")) throw UpdateError(kUnsafeUrl);
  const std::optional<std::uint64_t> size = package_size(manifest);
  if (!size) throw UpdateError(kBadSignedSize);

  const fs::path dest = update_config().UPDATES_DIR / package_file_name(url, manifest);
  const auto [sha, count] = download(url, dest, *size);
  (void)count;
  const Json* expected = value::member(manifest, "packageSha256");
  const std::string expected_sha = value::is_blank(expected) ? std::string() : value::text_form(expected);
  // A blank hash cannot equal the 64-character digest, so a manifest without one is refused. The
  // file then stays at dest; what tells a caller that it passed is the returned path.
  if (text::ascii_lower(expected_sha) != sha) throw UpdateError(kShaMismatch);
  // Reads the file back from disk and throws on a mismatch, so its result, which can only be true,
  // is not needed.
  verify_package_zip(dest, manifest);
  return {dest, std::move(state)};
}

}  // namespace tavek::update
