#pragma once
// The one gate for a work order's customer signature: empty, or a PNG data URL of bounded length.
#include <string>

#include "base/json_text.h"

namespace tavek::security {

inline constexpr std::size_t kMaxSignatureChars = 500000;

// The accepted text, unchanged ("" for a blank value). Throws ValueError "صيغة توقيع العميل غير صحيحة"
// when the text is not a PNG data URL, then "حجم توقيع العميل كبير جدًا" when it is longer than
// 500000 characters. The Base64 payload itself is not inspected.
std::string validate_signature(const Json& value);

}  // namespace tavek::security
