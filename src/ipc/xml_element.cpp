/*
 * Wraps pugixml nodes in handles that pair a raw node pointer with a shared reference to the
 * document owning it, so a tree lives as long as some handle to it does. Parsing or NewTopElement
 * creates a tree; navigation returns further handles to the same tree, so an edit through one
 * shows in the others. A failed parse or lookup gives the empty handle, on which reads find
 * nothing and edits do nothing, so calls can be chained without checks between them.
 */
#include "ipc/xml_element.h"

#include <pugixml.hpp>

#include <iterator>

namespace Common {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
// Written by hand because printing a single node adds neither a byte-order mark nor a declaration.
// ParseDocument keeps no node for the declaration, so a file read and written again still has
// exactly one.
constexpr std::string_view kDocumentHead = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Collects the printed text in one string.
class StringWriter final : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, std::size_t size) override {
        out_.append(static_cast<const char*>(data), size);
    }

private:
    // Not owned: the string must outlive the writer, as it does in Serialise.
    std::string& out_;
};

bool IsElement(const pugi::xml_node& node) {
    return node.type() == pugi::node_element;
}

// An empty name matches whatever the node is called, which lets Child() and NextSibling() walk all
// elements.
bool NameMatches(const pugi::xml_node& node, std::string_view name) {
    return name.empty() || EqualsNoCase(node.name(), name);
}

// Null both for a text over the limit and for one that is not well-formed; callers cannot tell
// which. The buffer is copied by load_buffer, so the text may go away after the call.
std::shared_ptr<pugi::xml_document> Parse(std::string_view text, std::size_t limit, unsigned options) {
    if (text.size() > limit)
        return nullptr;
    auto document = std::make_shared<pugi::xml_document>();
    // Line ends are kept as sent: the writer prints a CR of a text as it is, so a
    // parser that turned CR LF into LF would change every text with a line break
    // on its way from one module to the next.
    const pugi::xml_parse_result result = document->load_buffer(
        text.data(), text.size(), options & ~static_cast<unsigned>(pugi::parse_eol), pugi::encoding_auto);
    if (!result)
        return nullptr;
    return document;
}

} // namespace

XmlElement XmlElement::NewTopElement(std::string_view name) {
    auto document = std::make_shared<pugi::xml_document>();
    // A string_view need not end in a null character, which this call requires, hence the
    // temporary string.
    pugi::xml_node top = document->append_child(std::string(name).c_str());
    return XmlElement(std::move(document), top.internal_object());
}

XmlElement XmlElement::ParseDocument(std::string_view text, std::size_t limit) {
    auto document = Parse(text, limit, pugi::parse_default);
    if (!document || !document->document_element())
        return {};
    // Taken before the call below: the order in which arguments are evaluated is not fixed, so the
    // pointer might otherwise be read from a document already moved from.
    pugi::xml_node_struct* node = document->internal_object();
    return XmlElement(std::move(document), node);
}

XmlElement XmlElement::ParseSingleElement(std::string_view text, std::size_t limit) {
    // As a fragment, text and declarations at the top level stay as nodes of
    // their own, so anything beside the one element shows up in the count.
    auto document = Parse(text, limit,
                          pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration |
                              pugi::parse_doctype | pugi::parse_pi);
    if (!document)
        return {};
    const pugi::xml_node first = document->first_child();
    // "<A/>" passes; "<A/><B/>" fails because A has a sibling, and "x<A/>" because the first node
    // is text. Blank text and comments make no nodes under these options, so they may stand around
    // the element. An empty fragment has a null first node, which is no element.
    if (!IsElement(first) || first.next_sibling())
        return {};
    return XmlElement(std::move(document), first.internal_object());
}

// The view points into the tree's own memory, so it must not be kept longer than the document or
// the node.
std::string_view XmlElement::Name() const {
    if (node_ == nullptr)
        return {};
    return pugi::xml_node(node_).name();
}

XmlElement XmlElement::Child(std::string_view name) const {
    if (node_ == nullptr)
        return {};
    for (pugi::xml_node child = pugi::xml_node(node_).first_child(); child; child = child.next_sibling())
        if (IsElement(child) && NameMatches(child, name))
            return XmlElement(document_, child.internal_object());
    return {};
}

XmlElement XmlElement::NextSibling(std::string_view name) const {
    if (node_ == nullptr)
        return {};
    for (pugi::xml_node next = pugi::xml_node(node_).next_sibling(); next; next = next.next_sibling())
        if (IsElement(next) && NameMatches(next, name))
            return XmlElement(document_, next.internal_object());
    return {};
}

XmlElement XmlElement::DocumentTop() const {
    if (node_ == nullptr)
        return {};
    // Climbs to the root first, so this works from a nested element as well as from the document's
    // own handle.
    for (pugi::xml_node top = pugi::xml_node(node_).root().first_child(); top; top = top.next_sibling())
        if (IsElement(top))
            return XmlElement(document_, top.internal_object());
    return {};
}

std::optional<CAnsiString> XmlElement::Text() const {
    if (node_ == nullptr)
        return std::nullopt;
    for (pugi::xml_node child = pugi::xml_node(node_).first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)
            continue;
        std::string_view text = child.value();
        const std::size_t first = text.find_first_not_of(kBlanks);
        // The first text node decides: a blank one ends the search, and later text nodes are
        // neither looked at nor joined to it.
        if (first == std::string_view::npos)
            return std::nullopt;
        // For " 12 " the first non-blank is at 1 and the last at 2, so 2 - 1 + 1 = 2 characters
        // are kept: "12".
        text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
        return CAnsiString(text);
    }
    return std::nullopt;
}

// An attribute that is present but empty gives an empty string, not none, and unlike Text the
// value keeps its blanks.
std::optional<CAnsiString> XmlElement::Attribute(std::string_view name) const {
    if (node_ == nullptr)
        return std::nullopt;
    for (pugi::xml_attribute attribute : pugi::xml_node(node_).attributes())
        if (EqualsNoCase(attribute.name(), name))
            return CAnsiString(attribute.value());
    return std::nullopt;
}

void XmlElement::SetAttribute(std::string_view name, std::string_view value) {
    if (node_ == nullptr)
        return;
    pugi::xml_node node(node_);
    // Existing attributes are searched first, without regard to case, so setting "id" where "ID"
    // stands changes that one and adds no second.
    for (pugi::xml_attribute attribute : node.attributes()) {
        if (EqualsNoCase(attribute.name(), name)) {
            attribute.set_value(value.data(), value.size());
            return;
        }
    }
    node.append_attribute(std::string(name).c_str()).set_value(value.data(), value.size());
}

XmlElement XmlElement::AppendChild(std::string_view name) {
    if (node_ == nullptr)
        return {};
    pugi::xml_node child = pugi::xml_node(node_).append_child(std::string(name).c_str());
    return child ? XmlElement(document_, child.internal_object()) : XmlElement();
}

// Adds a text node and leaves earlier ones in place. Text looks only at the first, so a second
// call does not change what it finds in this tree.
void XmlElement::AppendText(std::string_view text) {
    if (node_ == nullptr)
        return;
    pugi::xml_node(node_).append_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

// The source may belong to another document: its subtree is duplicated into this one and does not
// depend on the source afterwards. QueueMessage relies on this to stamp the copy while the
// caller's message stays unchanged.
XmlElement XmlElement::AppendCopy(const XmlElement& element) {
    if (node_ == nullptr || element.node_ == nullptr)
        return {};
    pugi::xml_node copy = pugi::xml_node(node_).append_copy(pugi::xml_node(element.node_));
    return copy ? XmlElement(document_, copy.internal_object()) : XmlElement();
}

// Only a direct child is removed; an empty handle changes nothing. The node is destroyed even
// though handles keep the document alive, so the handle passed in and others into that subtree
// still test as non-empty but must not be used again.
void XmlElement::RemoveChild(const XmlElement& child) {
    if (node_ != nullptr && child.node_ != nullptr)
        pugi::xml_node(node_).remove_child(pugi::xml_node(child.node_));
}

std::string XmlElement::Serialise() const {
    std::string out;
    if (node_ == nullptr)
        return out;
    StringWriter writer(out);
    // Raw format adds nothing around an element, so its text has the same length alone as inside
    // its parent. FitToBound counts on this when it subtracts a message's size from the
    // document's.
    pugi::xml_node(node_).print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return out;
}

std::string XmlElement::SerialiseDocument() const {
    std::string out(kDocumentHead);
    // Starts from the top whichever element the handle names; an empty handle gives the head
    // alone.
    const XmlElement top = DocumentTop();
    out += top.Serialise();
    return out;
}

} // namespace Common
