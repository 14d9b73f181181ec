#pragma once
// Small files a new installation takes over from an earlier one at its first start: the owner key
// hash and the install key file, copied whole or not at all, and the evidence that picks among
// several earlier key files, namely how many of the adopted database's newest signed backups each
// one verifies. None of these prints, logs or throws; each reports failure through its result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavek::recovery::detail {

// Receives the value read from the source (the stripped text, or the exact bytes); false refuses
// the copy. A validator that throws refuses it as well.
using CopyValidator = std::function<bool(const std::string&)>;

// Copies a small text file: strict UTF-8, CR LF and lone CR read as LF, white space removed at both
// ends, written with LF line ends and no final one. dest is replaced in one rename by a file that is
// owner-only from its creation; on false dest is exactly as it was and no temporary file is left.
// The folder of dest must exist.
bool atomic_copy_text(const std::filesystem::path& src, const std::filesystem::path& dest,
                      const CopyValidator& validator = {});
// The same over the exact bytes of src, without any length check of its own.
bool atomic_copy_bytes(const std::filesystem::path& src, const std::filesystem::path& dest,
                       const CopyValidator& validator = {});

// The whole content of a candidate install key file when it holds at least 32 bytes (line ends and
// spaces included: the content is key material, never text); empty otherwise and on any failure.
std::string read_security_key_bytes(const std::filesystem::path& path);

// The signature a backup row carries when it was made by an installation whose install key came
// from a key file with this content: the key is the SHA-256 of the whole content.
std::string backup_signature_for_raw_key(std::string_view raw_key, std::int64_t tenant_id,
                                         std::int64_t revision, std::string_view created_at,
                                         std::string_view data_json);

// Points where a test reaches into the score.
struct MatchCountHooks {
  std::function<void()> before_open;             // the key file is usable; the database is opened next
  std::function<void(int row_index)> after_row;  // a throw here stands for a failed read
};

// How many of the newest `limit` server_backups rows of db_path, all tenants together, carry a
// SHA-256 that matches their copy and a signature made under the key file at key_path. 0 for an
// unusable key file (the database is then not opened), a table without the integrity columns, and
// any failure, also one after some rows matched. The database is opened read-only.
int security_key_backup_match_count(const std::filesystem::path& db_path,
                                    const std::filesystem::path& key_path, int limit = 30,
                                    const MatchCountHooks& hooks = {});

}  // namespace tavek::recovery::detail
