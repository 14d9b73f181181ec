#pragma once
// A read-only element tree of an XML document, for reading documents that others wrote (signed
// invoices above all). Elements are kept in document order with their namespace and local name,
// the attributes that carry no namespace, the character data before their first child, and where
// their content lies in the source bytes, so that a caller can change one text without writing the
// document out again. No DTD and no external entity is ever loaded.
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavek::xml {

// A document that is not well-formed; what() is the parser's own description and its position.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kNoElement = static_cast<std::size_t>(-1);

struct Element {
  std::string ns;  // namespace name; "" for none
  std::string name;
  // Attributes without a namespace, by local name, in the order written.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Character data up to the first child element, references resolved, CDATA included.
  std::string text;
  // Byte range of the content in the source: from just after the start tag to the start of the
  // end tag (an empty range at the end of an empty-element tag).
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  std::size_t parent = kNoElement;  // index of the parent; kNoElement for the root
  std::size_t depth = 0;            // 0 for the root
  std::vector<std::size_t> children;

  const std::string* attribute(std::string_view local_name) const;
  bool is(std::string_view ns_name, std::string_view local_name) const {
    return ns == ns_name && name == local_name;
  }
};

// One step of a path: a namespace name and a local name.
struct Name {
  std::string_view ns;
  std::string_view name;
};

class Document {
 public:
  // Parses UTF-8 (or declared-encoding) text; throws ParseError.
  static Document parse(std::string_view source);

  // Elements in document order; index 0 is the root.
  const std::vector<Element>& elements() const { return elements_; }
  const Element& root() const { return elements_.front(); }
  const Element& at(std::size_t index) const { return elements_.at(index); }

  // The first direct child of the element with this name; kNoElement when there is none.
  std::size_t child(std::size_t parent, Name name) const;
  // The first element with this name strictly below the element, in document order.
  std::size_t descendant(std::size_t ancestor, Name name) const;
  // The first element, in document order, reached from the root through children along the path
  // (the root itself is not named): for {A, B}, the first A that has a B child, and its first B.
  std::size_t path(std::span<const Name> steps) const;

 private:
  std::vector<Element> elements_;
};

}  // namespace tavek::xml
