#pragma once
// A small element tree and the one writer of the unsigned invoice text. The writer's layout and
// escapes are part of the document's digest, so the text is written here rather than by an XML
// library, whose layouts and escapes differ.
#include <cstddef>
#include <initializer_list>
#include <list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavek::einvoice {

// An attribute: the name is a name constant like the element's (see XmlElement), the value is
// the element's own.
using XmlAttribute = std::pair<std::string_view, std::pmr::string>;
using XmlAttributes = std::pmr::vector<XmlAttribute>;

// Namespace and tag are views of the code's own name constants (string literals, the namespace
// constants of the configuration), which outlive every tree; a document has thousands of elements
// and copying the same few names into each would cost more than the rest of the element.
// Texts, attribute values and children take the memory resource of their element, and children
// that of their parent: a tree whose root is given an arena (std::pmr::monotonic_buffer_resource)
// is built in it and freed at once.
struct XmlElement {
  std::string_view ns;  // namespace name (URI)
  std::string_view tag;
  std::pmr::string text;  // an empty text is written like none
  XmlAttributes attrib;   // in the order they are written
  // A list, so that an element handed out by zatca_add stays where it is while its parent grows.
  std::pmr::list<XmlElement> children;

  using allocator_type = std::pmr::polymorphic_allocator<XmlElement>;
  XmlElement() = default;
  explicit XmlElement(const allocator_type& alloc) : text(alloc), attrib(alloc), children(alloc) {}
  XmlElement(XmlElement&&) = default;
  XmlElement(XmlElement&& other, const allocator_type& alloc)
      : ns(other.ns),
        tag(other.tag),
        text(std::move(other.text), alloc),
        attrib(std::move(other.attrib), alloc),
        children(std::move(other.children), alloc) {}
  XmlElement& operator=(XmlElement&&) = default;
};

namespace detail {

// Counts what an arena asks of the heap beyond its first block.
class CountingUpstream : public std::pmr::memory_resource {
 public:
  std::size_t asked = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The block an XmlArena starts from, taken from its thread.
struct ArenaBlock {
  ArenaBlock();
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
  CountingUpstream upstream;
};

}  // namespace detail

// The memory for building one tree (give it to the root, see XmlElement). Its first block is the
// thread's, kept from one tree to the next and grown to what the last tree needed (up to 4 MiB):
// trees built one after another then take no memory from the heap, whose freed top the C library
// would otherwise hand back to the system after each large tree and fault in again for the next.
class XmlArena : private detail::ArenaBlock, public std::pmr::monotonic_buffer_resource {
 public:
  XmlArena();
  ~XmlArena() override;
  XmlArena(const XmlArena&) = delete;
  XmlArena& operator=(const XmlArena&) = delete;
};

// A namespace declared on the root, in the order given; an empty prefix is the default namespace.
struct XmlNamespace {
  std::string_view prefix;
  std::string_view uri;
};

// Thrown with this message (a value error) when a text or attribute value holds a character that
// XML 1.0 does not allow (U+0000..U+0008, U+000B, U+000C, U+000E..U+001F, U+FFFE, U+FFFF) or bytes
// that are not UTF-8: written as they are, no parser would read the document.
inline constexpr const char* kXmlForbiddenCharacters = "بيانات المستند تحتوي على رموز غير مسموحة في XML";

// The declaration line, then the root with the namespace declarations before its own attributes,
// two spaces per depth, " />" for an element without text and children, no final line feed. Texts
// escape & < >; attribute values also " CR LF TAB. Throws ValueError(kXmlForbiddenCharacters), and
// std::logic_error for an element whose namespace is not declared.
std::string serialize_xml(const XmlElement& root, std::span<const XmlNamespace> namespaces);

// Appends a child element to parent and returns it. ns, tag and the attribute names must be name
// constants (see XmlElement); the text and the attribute values are copied into the tree, as they
// are. Attributes keep their order.
XmlElement& zatca_add(XmlElement& parent, std::string_view ns, std::string_view tag,
                      std::optional<std::string_view> text = std::nullopt,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> attrib = {});

}  // namespace tavek::einvoice
