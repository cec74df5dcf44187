/*
 * Converts small records to and from child elements, with shared helpers doing the text and number
 * conversion. Each ReadXML finds its children by name and each WriteXML appends them, so the names
 * in the two methods of a class must stay equal. Writing never replaces: the target should not
 * already hold these children, since a reader takes the first of two.
 */
#include "ipc/xml_records.h"

namespace Common {

namespace {

// A field without text is left untouched, whereas a missing number becomes 0. Call Reset before
// reading into a used record, or old texts stay beside new numbers.
void ReadText(const XmlElement& parent, std::string_view name, CAnsiString& field) {
    if (std::optional<CAnsiString> text = parent.Child(name).Text())
        field = std::move(*text);
}

std::int32_t ReadSigned(const XmlElement& parent, std::string_view name) {
    const std::optional<CAnsiString> text = parent.Child(name).Text();
    return text ? text->ToInt() : 0;
}

std::uint32_t ReadUnsigned(const XmlElement& parent, std::string_view name) {
    // The cast keeps the 32 bits, so "-1" is stored as 4294967295.
    return static_cast<std::uint32_t>(ReadSigned(parent, name));
}

// An empty value still gets its element; on reading it counts as blank, so the field there keeps
// what it had.
void WriteText(XmlElement& parent, std::string_view name, const CAnsiString& value) {
    parent.AppendChild(name).AppendText(value);
}

void WriteSigned(XmlElement& parent, std::string_view name, std::int32_t value) {
    // The cast makes the argument match %ld whatever type std::int32_t stands for.
    WriteText(parent, name, CAnsiString::Formatted("%ld", static_cast<long>(value)));
}

void WriteUnsigned(XmlElement& parent, std::string_view name, std::uint32_t value) {
    WriteText(parent, name, CAnsiString::Formatted("%lu", static_cast<unsigned long>(value)));
}

} // namespace

// The two branches differ for numbers: an empty handle gives the defaults, such as kNoSession for
// a session, while an element without children gives 0.
void LoadFrom(CXMLStructObject& record, const XmlElement& element) {
    if (element.IsEmpty())
        record.Reset();
    else
        record.ReadXML(element);
}

// Assigning a fresh object takes the defaults from the member initialisers, so a new field needs
// no line here; the other records do the same.
void CMessageHeader::Reset() {
    *this = CMessageHeader();
}

void CMessageHeader::ReadXML(const XmlElement& parent) {
    source = ReadUnsigned(parent, "Source");
    destination = ReadUnsigned(parent, "Destination");
}

void CMessageHeader::WriteXML(XmlElement& parent) const {
    WriteUnsigned(parent, "Source", source);
    WriteUnsigned(parent, "Destination", destination);
}

void CXMLPolicyStatus::Reset() {
    *this = CXMLPolicyStatus();
}

void CXMLPolicyStatus::ReadXML(const XmlElement& parent) {
    ReadText(parent, "Version", version);
    status = ReadSigned(parent, "Status");
}

void CXMLPolicyStatus::WriteXML(XmlElement& parent) const {
    WriteText(parent, "Version", version);
    WriteSigned(parent, "Status", status);
}

void CXMLPasswordCheck::Reset() {
    *this = CXMLPasswordCheck();
}

void CXMLPasswordCheck::ReadXML(const XmlElement& parent) {
    ReadText(parent, "Password", password);
}

void CXMLPasswordCheck::WriteXML(XmlElement& parent) const {
    WriteText(parent, "Password", password);
}

void CXMLPasswordStatus::Reset() {
    *this = CXMLPasswordStatus();
}

void CXMLPasswordStatus::ReadXML(const XmlElement& parent) {
    status = ReadUnsigned(parent, "Status");
}

void CXMLPasswordStatus::WriteXML(XmlElement& parent) const {
    WriteUnsigned(parent, "Status", status);
}

void CXMLMessage::Reset() {
    *this = CXMLMessage();
}

void CXMLMessage::ReadXML(const XmlElement& parent) {
    ReadText(parent, "Message", message);
    level = ReadSigned(parent, "Level");
}

void CXMLMessage::WriteXML(XmlElement& parent) const {
    WriteText(parent, "Message", message);
    WriteSigned(parent, "Level", level);
}

void CXMLUserInfo::Reset() {
    *this = CXMLUserInfo();
}

void CXMLUserInfo::ReadXML(const XmlElement& parent) {
    ReadText(parent, "Name", name);
    ReadText(parent, "Domain", domain);
    ReadText(parent, "SID", sid);
    sessionId = ReadUnsigned(parent, "SessionID");
}

void CXMLUserInfo::WriteXML(XmlElement& parent) const {
    WriteText(parent, "Name", name);
    WriteText(parent, "Domain", domain);
    WriteText(parent, "SID", sid);
    WriteUnsigned(parent, "SessionID", sessionId);
}

void CXMLProductFile::Reset() {
    *this = CXMLProductFile();
}

void CXMLProductFile::ReadXML(const XmlElement& parent) {
    ReadText(parent, "File", file);
    product = ReadUnsigned(parent, "Product");
}

// Children are found by name on reading, so their order here does not matter to ReadXML.
void CXMLProductFile::WriteXML(XmlElement& parent) const {
    WriteText(parent, "File", file);
    WriteUnsigned(parent, "Product", product);
}

} // namespace Common
