#include "server/einvoice/documents/xml_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/errors.h"
#include "base/text.h"

namespace tavek::einvoice {

namespace {

[[noreturn]] void refuse() { throw ValueError(kXmlForbiddenCharacters); }

// Length of the UTF-8 sequence at s[i] when it is well formed and names a character that XML
// allows; refuses everything else, invalid UTF-8 included. ASCII is handled by the callers.
std::size_t checked_sequence(std::string_view s, std::size_t i) {
  const text::Utf8Step step = text::decode_step(s, i);
  if (!step.valid || step.cp == 0xFFFE || step.cp == 0xFFFF) refuse();
  return step.size;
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

// What replaces an ASCII byte that kSpecial marks; empty for the controls XML refuses.
std::string_view replacement(unsigned char ch) {
  switch (ch) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\r':
      return "&#13;";
    case '\n':
      return "&#10;";
    case '\t':
      return "&#09;";
    default:
      return {};
  }
}

// Writes into a string sized beforehand, so that a document is one allocation and its thousands of
// short names and texts are plain copies.
class Writer {
 public:
  explicit Writer(std::span<const XmlNamespace> namespaces) {
    names_.reserve(namespaces.size());
    for (const XmlNamespace& n : namespaces) {
      Namespace& ns = names_.emplace_back();
      ns.uri = n.uri;
      ns.prefix = n.prefix.empty() ? std::string() : std::string(n.prefix) + ":";
      ns.declaration = (n.prefix.empty() ? std::string(" xmlns") : " xmlns:" + std::string(n.prefix)) + "=\"";
    }
  }

  std::string write(const XmlElement& root) {
    static constexpr std::string_view kDeclaration = "<?xml version='1.0' encoding='utf-8'?>\n";
    const std::size_t n = kDeclaration.size() + size(root, 0);
    // Room for a few escapes; more only cost a reallocation.
    out_.resize(n + n / 16 + 64);
    at_ = out_.data();
    end_ = at_ + out_.size();
    put(kDeclaration);
    element(root, 0);
    out_.resize(static_cast<std::size_t>(at_ - out_.data()));
    return std::move(out_);
  }

 private:
  struct Namespace {
    std::string_view uri;
    std::string prefix;       // "cac:", or empty for the default namespace
    std::string declaration;  // ` xmlns:cac="`
  };

  // The length of the element as element() writes it before escapes. An undeclared namespace is
  // refused where element() comes to it, after what comes before it in the document.
  std::size_t size(const XmlElement& e, std::size_t depth) const {
    const Namespace* ns = find(e.ns);
    const std::size_t name = (ns ? ns->prefix.size() : 0) + e.tag.size();
    std::size_t n = 2 * depth + 1 + name;
    if (depth == 0)
      for (const Namespace& declared : names_) n += declared.declaration.size() + declared.uri.size() + 1;
    for (const auto& [key, value] : e.attrib) n += key.size() + value.size() + 4;
    if (e.text.empty() && e.children.empty()) return n + 3;
    n += 1 + e.text.size() + 3 + name;
    if (!e.children.empty()) {
      for (const XmlElement& child : e.children) n += 1 + size(child, depth + 1);
      n += 1 + 2 * depth;
    }
    return n;
  }

  void element(const XmlElement& e, std::size_t depth) {
    const std::string_view prefix = prefix_of(e.ns);
    indent(depth);
    put('<');
    put(prefix);
    put(e.tag);
    if (depth == 0) {
      for (const Namespace& n : names_) {
        put(n.declaration);
        escaped(n.uri, true);
        put('"');
      }
    }
    for (const auto& [key, value] : e.attrib) {
      put(' ');
      put(key);
      put("=\"");
      escaped(value, true);
      put('"');
    }
    if (e.text.empty() && e.children.empty()) {
      put(" />");
      return;
    }
    put('>');
    escaped(e.text, false);
    if (!e.children.empty()) {
      for (const XmlElement& child : e.children) {
        put('\n');
        element(child, depth + 1);
      }
      put('\n');
      indent(depth);
    }
    put("</");
    put(prefix);
    put(e.tag);
    put('>');
  }

  // Writes s escaped; attribute values also escape the quote and the three white-space controls,
  // which a parser would otherwise normalise away.
  void escaped(std::string_view s, bool attribute) {
    const unsigned char mask = attribute ? 2 : 1;
    std::size_t run = 0;  // start of the pending unescaped run
    std::size_t i = 0;
    while (i < s.size()) {
      const auto ch = static_cast<unsigned char>(s[i]);
      if ((kSpecial[ch] & mask) == 0) {
        ++i;
        continue;
      }
      if (ch >= 0x80) {
        // Two-byte sequences (Arabic among them) all name characters XML allows.
        if (ch >= 0xC2 && ch <= 0xDF && i + 1 < s.size() &&
            (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80)
          i += 2;
        else
          i += checked_sequence(s, i);
        continue;
      }
      const std::string_view rep = replacement(ch);
      if (rep.empty()) refuse();
      put(s.substr(run, i - run));
      put(rep);
      run = ++i;
    }
    put(s.substr(run));
  }

  void put(std::string_view s) {
    if (static_cast<std::size_t>(end_ - at_) < s.size()) grow(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }

  void put(char c) {
    if (at_ == end_) grow(1);
    *at_++ = c;
  }

  void indent(std::size_t depth) {
    if (static_cast<std::size_t>(end_ - at_) < 2 * depth) grow(2 * depth);
    std::memset(at_, ' ', 2 * depth);
    at_ += 2 * depth;
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(2 * out_.size(), used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  const Namespace* find(std::string_view ns) const {
    // The names are the same constants nearly always, so their addresses are compared first.
    for (const Namespace& n : names_)
      if (n.uri.data() == ns.data() && n.uri.size() == ns.size()) return &n;
    for (const Namespace& n : names_)
      if (n.uri == ns) return &n;
    return nullptr;
  }

  std::string_view prefix_of(std::string_view ns) const {
    if (const Namespace* n = find(ns)) return n->prefix;
    throw std::logic_error("element in an undeclared namespace: " + std::string(ns));
  }

  std::vector<Namespace> names_;
  std::string out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

namespace {

constexpr std::size_t kFirstBlock = 32 * 1024;
constexpr std::size_t kKeptLimit = 4 * 1024 * 1024;

// The block the thread keeps between trees; empty while an arena of the thread holds it.
struct KeptBlock {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
};

KeptBlock& kept_block() {
  thread_local KeptBlock block;
  return block;
}

}  // namespace

void* detail::CountingUpstream::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
  asked += bytes;
  return p;
}

void detail::CountingUpstream::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
}

detail::ArenaBlock::ArenaBlock() {
  KeptBlock& kept = kept_block();
  if (kept.data) {
    data = std::move(kept.data);
    size = std::exchange(kept.size, 0);
  } else {
    // The first tree of the thread, or one built while another arena of the thread holds the block.
    data.reset(new std::byte[kFirstBlock]);
    size = kFirstBlock;
  }
}

XmlArena::XmlArena() : monotonic_buffer_resource(data.get(), size, &upstream) {}

XmlArena::~XmlArena() {
  const std::size_t needed = size + upstream.asked;
  release();
  if (upstream.asked > 0 && needed <= kKeptLimit) {
    // Left uninitialised: the pages are touched as the next tree needs them.
    data.reset(new std::byte[needed]);
    size = needed;
  }
  KeptBlock& kept = kept_block();
  if (size > kept.size) {
    kept.data = std::move(data);
    kept.size = size;
  }
}

std::string serialize_xml(const XmlElement& root, std::span<const XmlNamespace> namespaces) {
  return Writer(namespaces).write(root);
}

XmlElement& zatca_add(XmlElement& parent, std::string_view ns, std::string_view tag,
                      std::optional<std::string_view> text,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> attrib) {
  XmlElement& child = parent.children.emplace_back();
  child.ns = ns;
  child.tag = tag;
  if (text) child.text = *text;
  child.attrib.reserve(attrib.size());
  for (const auto& [key, value] : attrib) child.attrib.emplace_back(key, value);
  return child;
}

}  // namespace tavek::einvoice
