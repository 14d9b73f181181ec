/*
 * Copies small files from one installation to another and scores a candidate key file by the
 * backup rows it verifies. Both copies take the same path: read a regular file, let the validator
 * judge the value, then write it atomically with owner-only rights. The score loads its key
 * through the same reader, recomputes the hash and signature of each row and counts the rows where
 * both agree. The copies, the key reader and the score turn exceptions into false, an empty string
 * or 0, so their callers cannot tell one cause of failure from another.
 */
#include "server/recovery/carry_files.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "server/security/backups.h"

namespace tavek::recovery::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinKeyBytes = 32;
constexpr int kScoreLockWaitMs = 2000;

// A source that is not a regular file (a folder, a pipe that would block the start) is no source.
std::optional<std::string> read_regular(const fs::path& src) {
  std::error_code ec;
  // With the error_code form a path that cannot be examined is simply not regular, so it gives no
  // value instead of a throw.
  if (!fs::is_regular_file(src, ec)) return std::nullopt;
  return files::read(src);
}

bool validated(const CopyValidator& validator, const std::string& value) {
  // Calling an empty std::function throws, and the catch below would then refuse every copy made
  // without a validator.
  if (!validator) return true;
  try {
    return validator(value);
  } catch (...) {
    return false;
  }
}

std::string normalized_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that the pair gives one line end: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string text_column(SQLite::Statement& q, int index) {
  const SQLite::Column c = q.getColumn(index);
  return c.isNull() ? std::string() : c.getString();
}

}  // namespace

bool atomic_copy_text(const fs::path& src, const fs::path& dest, const CopyValidator& validator) {
  try {
    const std::optional<std::string> raw = read_regular(src);
    if (!raw || !text::is_valid_utf8(*raw)) return false;
    const std::string value = text::trim(normalized_line_ends(*raw));
    // The validator gets the very string that is written, after trimming, so what it accepted is
    // what lands in dest.
    if (!validated(validator, value)) return false;
    return files::try_atomic_write(dest, value, files::kOwnerOnly);
  } catch (...) {
    return false;
  }
}

bool atomic_copy_bytes(const fs::path& src, const fs::path& dest, const CopyValidator& validator) {
  try {
    const std::optional<std::string> raw = read_regular(src);
    if (!raw || !validated(validator, *raw)) return false;
    return files::try_atomic_write(dest, *raw, files::kOwnerOnly);
  } catch (...) {
    return false;
  }
}

std::string read_security_key_bytes(const fs::path& path) {
  try {
    std::optional<std::string> raw = read_regular(path);
    // 31 bytes give an empty string, 32 are returned whole. Empty can stand for failure because no
    // usable key is empty.
    if (!raw || raw->size() < kMinKeyBytes) return {};
    return std::move(*raw);
  } catch (...) {
    return {};
  }
}

std::string backup_signature_for_raw_key(std::string_view raw_key, std::int64_t tenant_id,
                                         std::int64_t revision, std::string_view created_at,
                                         std::string_view data_json) {
  return security::backup_signature_under(crypto::sha256(raw_key), tenant_id, revision, created_at,
                                          data_json);
}

int security_key_backup_match_count(const fs::path& db_path, const fs::path& key_path, int limit,
                                    const MatchCountHooks& hooks) {
  const std::string raw_key = read_security_key_bytes(key_path);
  // SQLite reads a negative LIMIT as no limit, so a limit of -1 would otherwise walk the whole
  // table.
  if (raw_key.empty() || limit <= 0) return 0;
  try {
    if (hooks.before_open) hooks.before_open();
    // Read-only and never created: the score looks at another installation's database and must not
    // be able to change it. The path goes to SQLite as a plain file name, never as a URI.
    SQLite::Database db(fs::absolute(db_path).string(), SQLite::OPEN_READONLY, kScoreLockWaitMs);
    std::set<std::string> columns;
    {
      SQLite::Statement q(db, "PRAGMA table_info(server_backups)");
      while (q.executeStep()) columns.insert(q.getColumn(1).getString());
    }
    // table_info gives no rows for a table that does not exist, so a database without
    // server_backups also ends here with 0.
    for (const char* needed : {"tenant_id", "revision", "created_at", "data_json", "sha256", "signature"})
      if (!columns.count(needed)) return 0;

    SQLite::Statement q(db,
                        "SELECT tenant_id,revision,created_at,data_json,sha256,signature FROM server_backups "
                        "ORDER BY id DESC LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(limit));
    int count = 0;
    for (int row = 0; q.executeStep(); ++row) {
      const std::string data_json = text_column(q, 3);
      const std::string stored_hash = text_column(q, 4);
      const std::string stored_signature = text_column(q, 5);
      // A NULL hash or signature was read as empty text and rules the row out. The signature is
      // computed only once the content matches its hash: of 30 rows, 2 with changed data and 5
      // signed under another key leave a count of 23.
      if (!stored_hash.empty() && !stored_signature.empty() &&
          text::constant_time_equal(stored_hash, security::backup_sha256(data_json))) {
        const std::string expected = backup_signature_for_raw_key(
            raw_key, q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), text_column(q, 2), data_json);
        if (text::constant_time_equal(stored_signature, expected)) ++count;
      }
      if (hooks.after_row) hooks.after_row(row);
    }
    return count;
  } catch (...) {
    return 0;
  }
}

}  // namespace tavek::recovery::detail
