#include "server/einvoice/documents/xml_tree.h"

#include <array>
#include <stdexcept>

#include "base/errors.h"

namespace tavek::einvoice {

namespace {

[[noreturn]] void refuse() { throw ValueError(kXmlForbiddenCharacters); }

// Length of the UTF-8 sequence at s[i] when it is well formed and names a character that XML
// allows; refuses everything else. ASCII is handled by the callers.
std::size_t checked_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    refuse();
  }
  if (i + n > s.size()) refuse();
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned b = byte(i + k);
    if ((b & 0xC0) != 0x80) refuse();
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    refuse();
  if (cp == 0xFFFE || cp == 0xFFFF) refuse();
  return n;
}

// Bytes that need a look in texts (1) and in attribute values (2): the escaped characters, the
// controls XML refuses and the lead of every non-ASCII sequence, which is checked.
constexpr std::array<unsigned char, 256> kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 3;
  t['\t'] = t['\n'] = t['\r'] = 2;
  t['&'] = t['<'] = t['>'] = 3;
  t['"'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 3;
  return t;
}();

// Appends s escaped; attribute values also escape the quote and the three white-space controls,
// which a parser would otherwise normalise away.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
  const unsigned char mask = attribute ? 2 : 1;
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if ((kSpecial[ch] & mask) == 0) {
      ++i;
      continue;
    }
    if (ch >= 0x80) {
      i += checked_sequence(s, i);
      continue;
    }
    const char* rep = nullptr;
    switch (ch) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&quot;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      case '\n':
        rep = "&#10;";
        break;
      case '\t':
        rep = "&#09;";
        break;
      default:
        refuse();
    }
    out.append(s.data() + run, i - run);
    out += rep;
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

class Writer {
 public:
  Writer(std::string& out, std::span<const XmlNamespace> namespaces) : out_(out), namespaces_(namespaces) {}

  void element(const XmlElement& e, std::size_t depth) {
    out_.append(2 * depth, ' ');
    out_ += '<';
    const std::string_view prefix = prefix_of(e.ns);
    name(prefix, e.tag);
    if (depth == 0) {
      for (const XmlNamespace& n : namespaces_) {
        out_ += n.prefix.empty() ? " xmlns" : " xmlns:";
        out_ += n.prefix;
        out_ += "=\"";
        append_escaped(out_, n.uri, true);
        out_ += '"';
      }
    }
    for (const auto& [key, value] : e.attrib) {
      out_ += ' ';
      out_ += key;
      out_ += "=\"";
      append_escaped(out_, value, true);
      out_ += '"';
    }
    const bool has_text = e.text && !e.text->empty();
    if (!has_text && e.children.empty()) {
      out_ += " />";
      return;
    }
    out_ += '>';
    if (has_text) append_escaped(out_, *e.text, false);
    if (!e.children.empty()) {
      for (const XmlElement& child : e.children) {
        out_ += '\n';
        element(child, depth + 1);
      }
      out_ += '\n';
      out_.append(2 * depth, ' ');
    }
    out_ += "</";
    name(prefix, e.tag);
    out_ += '>';
  }

 private:
  std::string_view prefix_of(std::string_view ns) const {
    for (const XmlNamespace& n : namespaces_)
      if (n.uri == ns) return n.prefix;
    throw std::logic_error("element in an undeclared namespace: " + std::string(ns));
  }

  void name(std::string_view prefix, std::string_view tag) {
    if (!prefix.empty()) {
      out_ += prefix;
      out_ += ':';
    }
    out_ += tag;
  }

  std::string& out_;
  std::span<const XmlNamespace> namespaces_;
};

std::size_t estimate(const XmlElement& e, std::size_t depth) {
  std::size_t n = 2 * depth + 2 * e.tag.size() + 12 + (e.text ? e.text->size() : 0);
  for (const auto& [k, v] : e.attrib) n += k.size() + v.size() + 4;
  for (const XmlElement& c : e.children) n += estimate(c, depth + 1);
  return n;
}

}  // namespace

std::string serialize_xml(const XmlElement& root, std::span<const XmlNamespace> namespaces) {
  std::string out;
  out.reserve(estimate(root, 0) + 256);
  out += "<?xml version='1.0' encoding='utf-8'?>\n";
  Writer(out, namespaces).element(root, 0);
  return out;
}

XmlElement& zatca_add(XmlElement& parent, std::string_view ns, std::string_view tag,
                      std::optional<std::string> text, XmlAttributes attrib) {
  XmlElement& child = parent.children.emplace_back();
  child.ns = ns;
  child.tag = tag;
  child.text = std::move(text);
  child.attrib = std::move(attrib);
  return child;
}

}  // namespace tavek::einvoice
