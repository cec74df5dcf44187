#include "ipc/envelope.h"

#include "platform/base/text.h"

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
    // The cast matches %lu, as uint32_t need not be unsigned long; kind 10 becomes ID "10".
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
    // A missing ID and an ID of 0 both give kind 0, so a caller can't tell them apart.
    kind = id ? static_cast<std::uint32_t>(id->ToInt()) : 0;
    return action;
}

std::string SerialiseMessage(const XmlElement& message) {
    return message.Serialise();
}

std::string HideSecrets(std::string_view text) {
    constexpr std::string_view kOpen = "<password";
    constexpr std::string_view kClose = "</password";
    // Offsets found in this copy are used to cut the original text, so ToLower must keep the
    // length and every position. For a Password element holding abc at the start of the text, open
    // is 0, tagEnd 9 and close 13: characters 10 to 12 give way to one asterisk.
    const std::string lower = Platform::Text::ToLower(text);
    std::string shown;
    std::size_t from = 0;
    for (;;) {
        std::size_t open = lower.find(kOpen, from);
        // "<PasswordHint>" is another element.
        while (open != std::string::npos && open + kOpen.size() < lower.size() &&
               std::string_view("> \t\r\n/").find(lower[open + kOpen.size()]) == std::string_view::npos)
            open = lower.find(kOpen, open + 1);
        if (open == std::string::npos)
            break;
        const std::size_t tagEnd = lower.find('>', open);
        if (tagEnd == std::string::npos || lower[tagEnd - 1] == '/') { // unfinished, or <Password/>
            shown.append(
                text.substr(from, tagEnd == std::string::npos ? std::string::npos : tagEnd + 1 - from));
            if (tagEnd == std::string::npos)
                return shown;
            from = tagEnd + 1;
            continue;
        }
        shown.append(text.substr(from, tagEnd + 1 - from));
        shown += '*';
        const std::size_t close = lower.find(kClose, tagEnd);
        if (close == std::string::npos)
            return shown;
        // Resuming at the closing tag, not after it, leaves that tag for the next append; its
        // slash keeps kOpen from matching it.
        from = close;
    }
    shown.append(text.substr(from));
    return shown;
}

std::string LoggedMessage(std::string_view text) {
    // Cut first: hiding costs a pass over the text, and the cut cannot reveal
    // a password (an unclosed Password element is hidden to the end).
    if (text.size() <= kLoggedMessageBytes)
        return HideSecrets(text);
    return HideSecrets(text.substr(0, kLoggedMessageBytes)) + " ... (" + std::to_string(text.size()) +
           " bytes)";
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
