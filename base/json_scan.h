#pragma once
// The string scanning that the JSON writer and reader share (json_text.cpp, json_reader.cpp): private
// to this library.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavek::json::detail {

// ---- String scanning, shared by the writer and the reader ----

// Bytes a string can hold as they are in any mode: printable ASCII other than the quote and the
// backslash (DEL included).
constexpr bool is_plain_string_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The same as a table, for the byte-by-byte walks.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = is_plain_string_byte(static_cast<unsigned char>(c));
  return table;
}();

// The first byte at or after p that ends a plain run of string bytes (or end).
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80..0xFF are negative, so one compare catches them and the controls.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: each test below sets the top bit of the bytes it catches, exactly so up
    // to the first byte caught, which is all that is needed.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t tops = 0x8080808080808080;
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t quote = v ^ (ones * '"');
      const std::uint64_t backslash = v ^ (ones * '\\');
      const std::uint64_t special =
          (v | ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) &
          tops;
      if (special != 0) return p + (__builtin_ctzll(special) >> 3);
      p += 8;
    }
  }
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or 0: overlong forms,
// encoded surrogates, code points above U+10FFFF and cut sequences are not well-formed.
inline std::size_t utf8_sequence_length(const char* at, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  const unsigned c = p[0];
  const auto left = static_cast<std::size_t>(end - at);
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The first byte at or after p that a string literal cannot hold as it is (a quote, a backslash, a
// control character, a byte that does not start a well-formed UTF-8 sequence), or end.
inline const char* skip_unescaped(const char* p, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are plain ASCII, or plain ASCII and two-byte sequences
    // (Arabic and accented Latin text): each lead byte C2..DF right before a continuation byte, each
    // continuation byte right after a lead, no lead in the last place.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      // Signed bytes: ASCII from the space up is 32..127, continuations -128..-65, leads C2..DF -62..-33.
      const auto plain = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_andnot_si128(special, _mm_cmpgt_epi8(v, _mm_set1_epi8(31)))));
      if (plain == 0xFFFF) {
        p += 16;
        continue;
      }
      const int first = __builtin_ctz(~plain);
      if (static_cast<unsigned char>(p[first]) < 0x80) return p + first;
      const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
      const auto lead = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
      if ((plain | cont | lead) == 0xFFFF && ((lead << 1) & 0xFFFF) == cont && (lead & 0x8000) == 0) {
        p += 16;
        continue;
      }
      p += first;
      break;
    }
#endif
    // Byte by byte through what the bulk test refused (longer sequences, the last bytes), then back.
    const char* const stop = p + 16;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return p;
        p += n;
      } else if (is_plain_string_byte(c)) {
        p = skip_plain(p + 1, end);
      } else {
        return p;
      }
      if (p >= stop) break;
    }
    if (p >= end) return end;
  }
}

// Code point of the well-formed UTF-8 sequence of n bytes at p.
inline char32_t decode_sequence(const char* p, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

}  // namespace tavek::json::detail
