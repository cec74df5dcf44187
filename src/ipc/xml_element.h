// XmlElement: a handle of an element of an XML tree, shared by reference
// counting, over which the message records are read and written. Element and
// attribute names are matched without regard to case; texts are read with the
// blanks around them dropped; serialisation has no indentation and no line breaks.
//
// Parsing takes a bounded buffer: a text longer than the limit is refused before
// it is looked at. Line ends in texts are kept as sent (a CR LF stays CR LF), so
// that a text with line breaks reads back as it was written. Only the five predefined entities of XML (and
// character references) are expanded; a document type's own entities are left as they stand. The parser and
// the writer walk the tree without recursion, so a deeply nested document costs memory, never stack.
#pragma once

#include "common/strings.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
} // namespace pugi

namespace Common {

// The largest message a pipe carries, and the default limit of a parse.
inline constexpr std::size_t kMaxXmlBytes = 4 * 1024 * 1024;

class XmlElement {
public:
    // The empty handle.
    XmlElement() = default;

    // A new document holding one top element of this name.
    static XmlElement NewTopElement(std::string_view name);

    // A whole document: byte-order mark and declaration allowed, the encoding
    // taken from them (UTF-8 when they say nothing). The result is the handle of
    // the document itself, whose children are its top-level elements; empty when
    // the text is longer than the limit or is not well-formed XML.
    static XmlElement ParseDocument(std::string_view text, std::size_t limit = kMaxXmlBytes);

    // A text whose whole top-level content is one element, without declaration:
    // that element. Empty when the text is longer than the limit, is not
    // well-formed, or holds anything else at its top level (a declaration, a
    // document type, text, a second element).
    static XmlElement ParseSingleElement(std::string_view text, std::size_t limit = kMaxXmlBytes);

    bool IsEmpty() const { return node_ == nullptr; }
    explicit operator bool() const { return node_ != nullptr; }
    // Two handles of the same node.
    bool SameNode(const XmlElement& other) const { return node_ == other.node_; }

    // The element's name; "" for an empty handle or a document.
    std::string_view Name() const;
    // The first child element with the name (without regard to case), or the
    // first child element at all when the name is empty.
    XmlElement Child(std::string_view name = {}) const;
    // The next sibling element with the name (any name when empty).
    XmlElement NextSibling(std::string_view name = {}) const;
    // The first element of the document this element belongs to.
    XmlElement DocumentTop() const;

    // The element's first text (plain or CDATA) with spaces, tabs, carriage
    // returns and line feeds at both ends dropped; none when the handle is empty,
    // the element has no text, or the text is blank.
    std::optional<CAnsiString> Text() const;

    // The attribute's value (name without regard to case); none when it is absent.
    std::optional<CAnsiString> Attribute(std::string_view name) const;
    // Sets the attribute, adding it when absent. Nothing for an empty handle.
    void SetAttribute(std::string_view name, std::string_view value);

    // Appends a new child element and returns it; empty for an empty handle.
    XmlElement AppendChild(std::string_view name);
    // Appends a text node (escaped when written). Nothing for an empty handle.
    void AppendText(std::string_view text);
    // Appends a copy of another element's subtree as the last child and returns
    // the copy; empty when either handle is empty.
    XmlElement AppendCopy(const XmlElement& element);
    // Removes a child element (with its subtree).
    void RemoveChild(const XmlElement& child);

    // The element as text: no declaration, no indentation, no line breaks, the
    // special characters of texts and attributes escaped. "" for an empty handle.
    std::string Serialise() const;
    // The document of the element's top element as a file holds it: the UTF-8
    // byte-order mark, the declaration and a line feed, then the top element as
    // Serialise writes it.
    std::string SerialiseDocument() const;

private:
    XmlElement(std::shared_ptr<pugi::xml_document> document, pugi::xml_node_struct* node)
        : document_(std::move(document)), node_(node) {}

    std::shared_ptr<pugi::xml_document> document_;
    pugi::xml_node_struct* node_ = nullptr;
};

} // namespace Common
