#include "server/security/signature.h"

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::security {

std::string validate_signature(const Json& value) {
  std::string text = value::text_or_empty(value);
  if (text.empty()) return text;
  // The format is tested first, so an oversized image of another type is refused for its type.
  if (!text::starts_with(text, "data:image/png;base64,")) throw ValueError("صيغة توقيع العميل غير صحيحة");
  if (text::length(text) > kMaxSignatureChars) throw ValueError("حجم توقيع العميل كبير جدًا");
  return text;
}

}  // namespace tavek::security
