#include <cxxabi.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/text.h"
#include "base/text_detail.h"

namespace tavek::text {

namespace {

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, char32_t cp, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += "0123456789abcdef"[(cp >> shift) & 15];
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string quoted(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = single ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = detail::decode_step(s, i);
    const char32_t cp = st.valid ? st.cp : detail::kReplacement;
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      if (cp <= 0xFF) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp <= 0xFFFF) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else if (st.valid) {
      out.append(s.substr(i, st.size));
    } else {
      out += encode_utf8(detail::kReplacement);
    }
    i += st.size;
  }
  out += quote;
  return out;
}

std::string failure_repr(const std::exception& e) {
  std::string out = demangled(typeid(e).name()) + "(";
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    out += std::to_string(se->code().value()) + ", ";
  }
  return out + quoted(e.what()) + ")";
}

std::string failure_repr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure_repr(e);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return (t ? demangled(t->name()) : std::string("unknown")) + "()";
  }
}

}  // namespace tavek::text
