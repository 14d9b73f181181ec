/*
 * Turns a secret into storable text and back, using AES-256-GCM and a random key file in the
 * user's configuration folder. Sealing loads the key, creating folder and file when missing, then
 * encrypts and encodes; opening chooses its path by the stored prefix and creates nothing. The key
 * is not cached: a call that needs it checks owner and mode again and reads the file anew. Helpers
 * report failure by exception or an empty optional, which the sealing entry turns into ValueError
 * and the opening entry into an empty string. The folder override is the only state kept between
 * calls, under its own mutex.
 */
#include "platform/local_secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::platform {

namespace fs = std::filesystem;

namespace {

// Decides how stored text is read back: were it changed, values already stored under it would be
// returned as clear text.
constexpr std::string_view kProtectedPrefix = "DPAPI:";
constexpr std::string_view kDevPrefix = "DEV64:";
constexpr const char* kFailurePrefix = "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: ";
constexpr const char* kKeyFileName = "local-secret.key";
// Bound into every blob, so that a blob made for another purpose with the same key does not open.
constexpr std::string_view kDescription = "TavekPro-ZATCA-Sandbox";
// The first byte of a blob. open_blob refuses any other value, so a new layout needs a new number
// and a branch there.
constexpr unsigned char kBlobVersion = 1;
// Both the AES-256 key length and the exact size the key file must have.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

std::string errno_text(int err) { return std::strerror(err); }

std::string arg_text(const Json& value) {
  return value::is_blank(value) ? std::string() : value::text_form(value);
}

// An empty HOME counts as unset; the account entry of the effective user is asked next. Its
// strings live in buf, so the result becomes a path before buf goes away.
fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  throw std::runtime_error("the user's home folder is unknown");
}

// Creates each missing folder of the path owner-only, as the base-directory convention asks.
void make_private_folders(const fs::path& dir) {
  // Grows one part at a time: "/home", "/home/u", "/home/u/.config" and so on. Folders that
  // already exist keep their mode, and EEXIST is accepted because another process may create the
  // same folder between stat and mkdir.
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("the key folder " + dir.string() + " cannot be created: " + errno_text(errno));
    }
  }
}

// The folder must be this user's own and closed to everyone else.
void check_private(const struct stat& st, const std::string& what) {
  if (st.st_uid != geteuid()) throw std::runtime_error(what + " belongs to another user");
  // 0700 & 077 is 0 and passes; 0750 & 077 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) throw std::runtime_error(what + " is open to other users");
}

void check_folder(const fs::path& dir) {
  struct stat st {};
  // stat follows links, so a linked folder is judged by its target's owner and mode.
  if (::stat(dir.c_str(), &st) != 0) {
    throw std::runtime_error("the key folder " + dir.string() + " cannot be opened: " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the key folder " + dir.string() + " is not a folder");
  check_private(st, "the key folder " + dir.string());
}

using files::Fd;

// One write may take only part of the data, so the rest is offered again; a result of 0 counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new key appears under its final name complete or not at all, and never replaces a key that
// another process created meanwhile (link refuses an existing name, where rename would replace it
// and orphan what the other process sealed).
void create_key_file(const fs::path& dir, const fs::path& key_file) {
  // In the same folder as the key, since link cannot cross file systems; the random suffix keeps
  // concurrent creators apart.
  const fs::path temp =
      dir / (std::string(kKeyFileName) + ".tmp-" + encoding::hex_encode(crypto::random_bytes(8)));
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error("the key file cannot be created: " + errno_text(errno));
    // Synced before the final name exists, so a crash cannot leave that name on a key not yet
    // written out.
    const bool ok = write_all(fd.get(), crypto::random_bytes(kKeyBytes)) && ::fsync(fd.get()) == 0;
    if (!ok) {
      // Saved first, because unlink may overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      throw std::runtime_error("the key file cannot be written: " + errno_text(err));
    }
  }
  const int linked = ::link(temp.c_str(), key_file.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  // EEXIST means another process stored its key first; that one stays and this one is dropped with
  // the temporary name.
  if (linked != 0 && err != EEXIST)
    throw std::runtime_error("the key file cannot be stored: " + errno_text(err));
  // Syncs the new name itself to disk, as a best effort: a failure here is ignored.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

// The user's key; with create false a missing key gives no value (nothing can have been sealed).
std::optional<std::string> user_key(bool create) {
  const fs::path dir = local_secret_key_dir();
  const fs::path key_file = dir / kKeyFileName;
  if (create) make_private_folders(dir);
  // Throws when the folder is missing, so with create false only a missing file inside an accepted
  // folder gives no value.
  check_folder(dir);

  int fd_raw = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_raw < 0 && errno == ENOENT) {
    if (!create) return std::nullopt;
    create_key_file(dir, key_file);
    // Read back from disk rather than taken from create_key_file, so that the loser of a creation
    // race uses the winner's key.
    fd_raw = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  Fd fd(fd_raw);
  if (fd.get() < 0) throw std::runtime_error("the key file cannot be opened: " + errno_text(errno));
  // Checked through the descriptor, so the answers concern the file being read even if its name is
  // replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw std::runtime_error("the key file cannot be read: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("the key file is not a regular file");
  check_private(st, "the key file " + key_file.string());
  if (st.st_size != static_cast<off_t>(kKeyBytes)) throw std::runtime_error("the key file is damaged");

  std::string key(kKeyBytes, '\0');
  std::size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the key file cannot be read");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Frees the context on every early return of seal and open_blob.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// version (1 byte) | nonce (12) | ciphertext | tag (16)
std::optional<std::string> seal(std::string_view key, std::string_view plain) {
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  // Fresh for each blob: GCM loses its protection when a nonce repeats under one key. Sealing the
  // same secret twice therefore gives different text.
  const std::string nonce = crypto::random_bytes(kNonceBytes);
  // A 10-byte secret gives 1 + 12 + 10 + 16 = 39 bytes.
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  out[0] = static_cast<char>(kBlobVersion);
  out.replace(1, kNonceBytes, nonce);
  unsigned char* body = bytes(out) + 1 + kNonceBytes;
  int len = 0;
  // The cipher is chosen without key or nonce, because the nonce length has to be set before the
  // nonce is handed over.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) return std::nullopt;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1) return std::nullopt;
  // A null output marks the input as authenticated only: it enters the tag but is not stored, so
  // open_blob must supply the same text.
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(kDescription), static_cast<int>(kDescription.size())) !=
      1) {
    return std::nullopt;
  }
  if (EVP_EncryptUpdate(c.ctx, body, &len, bytes(plain), static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int tail = 0;
  // GCM has no padding, so nothing is added here and the tag belongs right after plain.size()
  // bytes.
  if (EVP_EncryptFinal_ex(c.ctx, body + len, &tail) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> open_blob(std::string_view key, std::string_view blob) {
  // The shortest blob is 29 bytes, with an empty ciphertext; anything less would make the unsigned
  // subtraction below wrap.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kBlobVersion) {
    return std::nullopt;
  }
  const std::string_view nonce = blob.substr(1, kNonceBytes);
  const std::string_view body = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
  std::string tag(blob.substr(blob.size() - kTagBytes));
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  std::string plain(body.size(), '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1) return std::nullopt;
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(kDescription), static_cast<int>(kDescription.size())) !=
      1) {
    return std::nullopt;
  }
  if (EVP_DecryptUpdate(c.ctx, bytes(plain), &len, bytes(body), static_cast<int>(body.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes(tag)) != 1) return std::nullopt;
  int tail = 0;
  // The tag is verified only here. Until this succeeds the decrypted bytes are unproven and must
  // not be returned.
  if (EVP_DecryptFinal_ex(c.ctx, bytes(plain) + len, &tail) != 1) return std::nullopt;
  return plain;
}

}  // namespace

fs::path local_secret_key_dir() {
  {
    std::lock_guard<std::mutex> guard(g_override_mutex);
    if (g_override) return *g_override;
  }
  // The base-directory convention ignores a relative value.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "tavekpro";
  return home_folder() / ".config" / "tavekpro";
}

void set_local_secret_key_dir(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> guard(g_override_mutex);
  g_override = std::move(dir);
}

std::string protect_local_secret(const Json& value) {
  const std::string secret = arg_text(value);
  // Returns before the key is touched, so a blank value creates no folder or file.
  if (secret.empty()) return {};
  std::optional<std::string> blob;
  try {
    // With create true user_key either gives a key or throws, so the dereference always has a
    // value.
    blob = seal(*user_key(true), secret);
  } catch (const std::exception& e) {
    throw ValueError(std::string(kFailurePrefix) + e.what());
  }
  if (!blob) throw ValueError(std::string(kFailurePrefix) + "CryptProtectData failed");
  return std::string(kProtectedPrefix) + encoding::base64_encode(*blob);
}

std::string unprotect_local_secret(const Json& value) {
  try {
    const std::string stored = arg_text(value);
    if (stored.empty()) return {};
    if (text::starts_with(stored, kDevPrefix)) {
      std::optional<std::string> clear =
          encoding::base64_decode(std::string_view(stored).substr(kDevPrefix.size()));
      return clear && text::is_valid_utf8(*clear) ? *clear : std::string();
    }
    // Clear text is returned before any key access, so it reads back even where the key is
    // unusable.
    if (!text::starts_with(stored, kProtectedPrefix)) return stored;
    std::optional<std::string> blob =
        encoding::base64_decode(std::string_view(stored).substr(kProtectedPrefix.size()));
    if (!blob) return {};
    std::optional<std::string> key = user_key(false);
    if (!key) return {};
    std::optional<std::string> clear = open_blob(*key, *blob);
    // open_blob gives no value for a wrong key or an altered blob, which ends as "" just like
    // bytes that are not UTF-8.
    return clear && text::is_valid_utf8(*clear) ? *clear : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tavek::platform
