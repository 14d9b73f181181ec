#pragma once
// Byte encodings: Base64 (standard and URL-safe) and hexadecimal.
#include <optional>
#include <string>
#include <string_view>

namespace tavek::encoding {

std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"); padding is dropped when pad is false.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict: only the alphabet, correct padding (optional for URL-safe), no white space.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);
// Lenient: characters outside the standard alphabet are skipped, padding optional; trailing bits
// that do not make a whole byte are dropped.
std::string base64_decode_lenient(std::string_view text);
// Skipping, with padding enforced: ASCII outside the standard alphabet is skipped; a complete pad
// ("==" after two data characters of a group, "=" after three) ends the data and the rest is not
// read; any other "=" is skipped. Non-ASCII, a lone data character or data ending inside a group
// without its pad gives no value.
std::optional<std::string> base64_decode_skipping(std::string_view text);

std::string hex_encode(std::string_view bytes);               // lowercase
std::optional<std::string> hex_decode(std::string_view hex);  // either case, even length
// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

}  // namespace tavek::encoding
