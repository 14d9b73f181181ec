#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace tavek::encoding {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdTable = make_table(kStd);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Collects 6-bit groups into bytes; a final group of 2 or 3 symbols gives 1 or 2 bytes.
class Decoder {
 public:
  void push(int sextet) {
    acc_ = ((acc_ << 6) | static_cast<std::uint32_t>(sextet)) & 0xFFFF;
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_ += static_cast<char>((acc_ >> bits_) & 0xFF);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  std::string out_;
};

std::optional<std::string> decode_strict(std::string_view text, const Table& table, bool padding_required) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pads = text.size() - data_len;
  const std::size_t tail = data_len % 4;
  if (tail == 1) return std::nullopt;
  if (pads > 0 || padding_required) {
    // With padding the whole text is whole quads and the pad count matches the last group exactly.
    const std::size_t expected = tail == 0 ? 0 : 4 - tail;
    if (pads != expected) return std::nullopt;
  }
  Decoder d;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    d.push(v);
  }
  return d.take();
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }

std::optional<std::string> base64_decode(std::string_view text) {
  return decode_strict(text, kStdTable, true);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_strict(text, kUrlTable, false);
}

std::string base64_decode_lenient(std::string_view text) {
  Decoder d;
  for (char c : text) {
    int v = kStdTable[static_cast<unsigned char>(c)];
    if (v >= 0) d.push(v);
  }
  return d.take();
}

std::optional<std::string> base64_decode_skipping(std::string_view text) {
  Decoder d;
  int in_group = 0;  // data characters of the current group of four
  int pads = 0;      // "=" seen since the group's second data character
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::nullopt;
    if (c == '=') {
      if (in_group == 3) return d.take();
      if (in_group == 2 && ++pads == 2) return d.take();
      continue;
    }
    int v = kStdTable[b];
    if (v < 0) continue;
    pads = 0;  // an "=" that did not complete a pad was just a stray character
    d.push(v);
    in_group = (in_group + 1) % 4;
  }
  if (in_group != 0) return std::nullopt;
  return d.take();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tavek::encoding
