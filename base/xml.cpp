#include "base/xml.h"

#include <expat.h>

#include <climits>
#include <string>

namespace tavek::xml {

namespace {

// Expat joins a namespace name and a local name with this character; it can stand in neither.
constexpr XML_Char kSeparator = '\x01';

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<Element>* elements = nullptr;
  std::vector<std::size_t> open;  // indices of the open elements
  bool text_done = false;         // the innermost open element has had a child

  static void split(const XML_Char* full, std::string& ns, std::string& name) {
    const std::string s = full;
    const std::size_t at = s.find(kSeparator);
    if (at == std::string::npos) {
      ns.clear();
      name = s;
    } else {
      ns = s.substr(0, at);
      name = s.substr(at + 1);
    }
  }

  static void XMLCALL on_start(void* data, const XML_Char* full, const XML_Char** attrs) {
    auto* b = static_cast<Builder*>(data);
    Element e;
    split(full, e.ns, e.name);
    for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
      if (std::string(a[0]).find(kSeparator) != std::string::npos) continue;
      e.attributes.emplace_back(a[0], a[1]);
    }
    const auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(b->parser));
    e.content_begin = index + static_cast<std::size_t>(XML_GetCurrentByteCount(b->parser));
    e.content_end = e.content_begin;
    const std::size_t self = b->elements->size();
    if (!b->open.empty()) {
      e.parent = b->open.back();
      e.depth = b->open.size();
      (*b->elements)[e.parent].children.push_back(self);
    }
    b->elements->push_back(std::move(e));
    b->open.push_back(self);
    b->text_done = false;
  }

  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    Element& e = (*b->elements)[b->open.back()];
    // An empty-element tag reports no bytes of its own for its end.
    if (XML_GetCurrentByteCount(b->parser) > 0)
      e.content_end = static_cast<std::size_t>(XML_GetCurrentByteIndex(b->parser));
    b->open.pop_back();
    b->text_done = true;  // the parent has had a child
  }

  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (b->open.empty() || b->text_done) return;
    (*b->elements)[b->open.back()].text.append(s, static_cast<std::size_t>(len));
  }
};

}  // namespace

const std::string* Element::attribute(std::string_view local_name) const {
  for (const auto& [k, v] : attributes) {
    if (k == local_name) return &v;
  }
  return nullptr;
}

Document Document::parse(std::string_view source) {
  if (source.size() > static_cast<std::size_t>(INT_MAX)) throw ParseError("document too large");
  Document doc;
  Builder b;
  b.elements = &doc.elements_;
  b.parser = XML_ParserCreateNS(nullptr, kSeparator);
  if (b.parser == nullptr) throw std::bad_alloc();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &Builder::on_start, &Builder::on_end);
  XML_SetCharacterDataHandler(b.parser, &Builder::on_text);
  // External entities and the external DTD subset stay unread: no handler is installed for them.
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(b.parser, source.data(), static_cast<int>(source.size()), XML_TRUE);
  if (status != XML_STATUS_OK) {
    const std::string message = std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + ": line " +
                                std::to_string(XML_GetCurrentLineNumber(b.parser)) + ", column " +
                                std::to_string(XML_GetCurrentColumnNumber(b.parser));
    XML_ParserFree(b.parser);
    throw ParseError(message);
  }
  XML_ParserFree(b.parser);
  if (doc.elements_.empty()) throw ParseError("no element found");
  return doc;
}

std::size_t Document::child(std::size_t parent, Name name) const {
  if (parent >= elements_.size()) return kNoElement;
  for (std::size_t c : elements_[parent].children) {
    if (elements_[c].is(name.ns, name.name)) return c;
  }
  return kNoElement;
}

std::size_t Document::descendant(std::size_t ancestor, Name name) const {
  if (ancestor >= elements_.size()) return kNoElement;
  const std::size_t depth = elements_[ancestor].depth;
  // Descendants follow their ancestor directly in document order, until the next element that is
  // not deeper.
  for (std::size_t i = ancestor + 1; i < elements_.size() && elements_[i].depth > depth; ++i) {
    if (elements_[i].is(name.ns, name.name)) return i;
  }
  return kNoElement;
}

std::size_t Document::path(std::span<const Name> steps) const {
  if (steps.empty() || elements_.empty()) return steps.empty() && !elements_.empty() ? 0 : kNoElement;
  const Name& last = steps.back();
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].depth != steps.size() || !elements_[i].is(last.ns, last.name)) continue;
    bool ok = true;
    std::size_t up = elements_[i].parent;
    for (std::size_t k = steps.size() - 1; ok && k > 0; --k) {
      ok = elements_[up].is(steps[k - 1].ns, steps[k - 1].name);
      up = elements_[up].parent;
    }
    if (ok) return i;
  }
  return kNoElement;
}

}  // namespace tavek::xml
