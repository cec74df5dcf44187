// XML messages on arbitrary text: the document and single-element parsers (with
// a limit from the input), a walk of the whole tree, the envelope as the
// endpoint opens it (header, action) and sends it on, and every message record
// read from the element as the endpoint reads a message. What a record read must
// survive a hop to another module: written, parsed and read again, every text
// field comes back the same, and after one more hop (numbers out of a field's
// range settle on the first) the written message no longer changes.
#include "ipc/envelope.h"
#include "ipc/xml_element.h"
#include "ipc/xml_records.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using Common::CAnsiString;
using Common::XmlElement;
using FuzzSupport::Check;

// Visits every element below the handle, without recursion; at most a bounded number.
void Walk(const XmlElement& top) {
    std::vector<XmlElement> stack{top};
    std::size_t seen = 0;
    while (!stack.empty() && ++seen < 100000) {
        XmlElement element = stack.back();
        stack.pop_back();
        element.Name();
        element.Text();
        element.Attribute("ID");
        for (XmlElement child = element.Child(); child; child = child.NextSibling())
            stack.push_back(child);
    }
}

std::string Written(const Common::CXMLStructObject& record) {
    XmlElement top = XmlElement::NewTopElement("Message");
    record.WriteXML(top);
    return top.Serialise();
}

template <class Record>
void Hop(const XmlElement& element, std::function<std::vector<CAnsiString>(const Record&)> texts) {
    Record first;
    Common::LoadFrom(first, element);
    std::string once = Written(first);
    Record second;
    Common::LoadFrom(second, XmlElement::ParseSingleElement(once));
    Check(texts(first) == texts(second), "a text field changed on its way to another module", once);
    std::string twice = Written(second);
    Record third;
    Common::LoadFrom(third, XmlElement::ParseSingleElement(twice));
    Check(Written(third) == twice, "a written message keeps changing", once + " / " + twice);
}

void HopEveryRecord(const XmlElement& element) {
    using namespace Common;
    Hop<CMessageHeader>(element, [](const CMessageHeader&) { return std::vector<CAnsiString>{}; });
    Hop<CXMLPolicyStatus>(element,
                          [](const CXMLPolicyStatus& r) { return std::vector<CAnsiString>{r.version}; });
    Hop<CXMLPasswordCheck>(element,
                           [](const CXMLPasswordCheck& r) { return std::vector<CAnsiString>{r.password}; });
    Hop<CXMLPasswordStatus>(element, [](const CXMLPasswordStatus&) { return std::vector<CAnsiString>{}; });
    Hop<CXMLMessage>(element, [](const CXMLMessage& r) { return std::vector<CAnsiString>{r.message}; });
    Hop<CXMLUserInfo>(element, [](const CXMLUserInfo& r) {
        return std::vector<CAnsiString>{r.name, r.domain, r.sid};
    });
    Hop<CXMLProductFile>(element, [](const CXMLProductFile& r) { return std::vector<CAnsiString>{r.file}; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    bool limited = input.ConsumeBool();
    std::size_t limit = limited ? input.ConsumeIntegralInRange<std::size_t>(0, 256) : Common::kMaxXmlBytes;
    std::string text = input.ConsumeRemainingBytesAsString();

    XmlElement document = XmlElement::ParseDocument(text, limit);
    Check(!document || text.size() <= limit, "a text over the limit was parsed");
    Walk(document);
    // As the endpoint takes a message off a pipe: envelope, action and payload,
    // then the same header and data sent on to another module.
    if (XmlElement message = Rules::ParseMessage(text)) {
        Common::CMessageHeader header;
        XmlElement data = Rules::OpenEnvelope(message, header);
        std::uint32_t kind = 0;
        HopEveryRecord(Rules::ActionOf(data, kind));
        std::string sent = Rules::SerialiseMessage(Rules::BuildEnvelope(header, data));
        Common::CMessageHeader header2;
        XmlElement data2 = Rules::OpenEnvelope(Rules::ParseMessage(sent), header2);
        std::uint32_t kind2 = 0;
        Rules::ActionOf(data2, kind2);
        Check(kind2 == kind, "the action changed when the message was sent on", sent);
        // Numbers above the signed range read back saturated, by design.
        if (header.source <= INT_MAX && header.destination <= INT_MAX)
            Check(header2.source == header.source && header2.destination == header.destination,
                  "the header changed when the message was sent on", sent);
    }
    XmlElement single = XmlElement::ParseSingleElement(text, limit);
    Check(!single || text.size() <= limit, "a text over the limit was parsed");
    if (!single)
        return 0;
    // The element as the endpoint reads a message: its records, its Action and each other child.
    HopEveryRecord(single);
    for (XmlElement child = single.Child(); child; child = child.NextSibling())
        HopEveryRecord(child);
    // Written out, the element parses again as one element with the same text.
    std::string written = single.Serialise();
    XmlElement again = XmlElement::ParseSingleElement(written);
    Check(static_cast<bool>(again), "a serialised element does not parse", written);
    Check(again.Serialise() == written, "a serialised element changes when parsed again", written);
    return 0;
}
