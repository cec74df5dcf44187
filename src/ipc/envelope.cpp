#include "ipc/envelope.h"

namespace Rules {

XmlElement BuildEnvelope(const CMessageHeader& header, const XmlElement& data) {
    XmlElement message = XmlElement::NewTopElement("Message");
    XmlElement headerElement = message.AppendChild("Header");
    header.WriteXML(headerElement);
    message.AppendCopy(data);
    return message;
}

XmlElement BuildMessage(std::uint32_t source, std::uint32_t destination, std::uint32_t kind,
                        const CXMLStructObject* payload) {
    // As BuildEnvelope of the header and the Data element, built in place.
    CMessageHeader header;
    header.source = source;
    header.destination = destination;
    XmlElement message = BuildEnvelope(header, XmlElement());
    XmlElement action = message.AppendChild("Data").AppendChild("Action");
    action.SetAttribute("ID", CAnsiString::Formatted("%lu", static_cast<unsigned long>(kind)));
    if (payload != nullptr)
        payload->WriteXML(action);
    return message;
}

XmlElement OpenEnvelope(const XmlElement& message, CMessageHeader& header) {
    LoadFrom(header, message.Child("Header"));
    return message.Child("Data");
}

XmlElement ActionOf(const XmlElement& data, std::uint32_t& kind) {
    XmlElement action = data.Child("Action");
    const std::optional<CAnsiString> id = action.Attribute("ID");
    kind = id ? static_cast<std::uint32_t>(id->ToInt()) : 0;
    return action;
}

std::string SerialiseMessage(const XmlElement& message) {
    return message.Serialise();
}

XmlElement ParseMessage(std::string_view text) {
    return XmlElement::ParseSingleElement(text);
}

XmlElement BuildProductFileMessage(const CAnsiString& path) {
    Common::CXMLProductFile file;
    file.file = path;
    file.product = kPeerRules;
    return BuildMessage(kPeerRules, kPeerRules, Common::kMessageProductFile, &file);
}

} // namespace Rules
