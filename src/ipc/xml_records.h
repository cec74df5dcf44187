// The records that the agent's modules exchange: each a few named values that
// are read from and written as child elements of a message's element.
//
// Element names are written as given here and read without regard to case; of
// two elements with the same name the first counts, unknown ones are ignored.
// A text field keeps its value when its element is missing or blank. A number
// reads as a signed decimal (leading digits after blanks and one sign, 0 without
// digits or element, saturating at the 32-bit limits), whose 32 bits are stored
// in unsigned fields too: an unsigned 4294967295 from a peer reads back as
// 2147483647.
#pragma once

#include "common/strings.h"
#include "ipc/xml_element.h"

#include <cstdint>

namespace Common {

// Message kinds: the decimal "ID" of a message's Action element.
enum MessageKind : std::uint32_t {
    kMessageProductFile = 10,
    kMessagePolicyStatus = 3000,
    kMessagePasswordCheck = 3001,
    kMessagePasswordStatus = 3002,
    kMessageSetPolicies = 3003,
    kMessageResetPolicies = 3004,
    kMessageUserLogon = 32000,
    kMessageUserMessage = 32002,
};

class CXMLStructObject {
public:
    virtual ~CXMLStructObject() = default;
    // Every field back to its default.
    virtual void Reset() {}
    // Every field from its child element of parent; never raises.
    virtual void ReadXML(const XmlElement& parent) { (void)parent; }
    // One child element per field appended to parent, in field order.
    virtual void WriteXML(XmlElement& parent) const { (void)parent; }
};

// Reset for an empty element, ReadXML otherwise.
void LoadFrom(CXMLStructObject& record, const XmlElement& element);

// Who sends a message and who is meant to receive it (product numbers).
class CMessageHeader : public CXMLStructObject {
public:
    std::uint32_t source = 0;
    std::uint32_t destination = 0;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 3000: the applied rules version and the engine's status (1 applied, 2 reset).
class CXMLPolicyStatus : public CXMLStructObject {
public:
    CAnsiString version;
    std::int32_t status = 0;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 3001: a password to check against the module's administration password.
class CXMLPasswordCheck : public CXMLStructObject {
public:
    CAnsiString password;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 3002: the answer to a password check, 1 right, 0 wrong.
class CXMLPasswordStatus : public CXMLStructObject {
public:
    std::uint32_t status = 0;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 32002: a message for the user about an enforced rule.
class CXMLMessage : public CXMLStructObject {
public:
    CAnsiString message;
    std::int32_t level = 0;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 32000: the user who logged on.
class CXMLUserInfo : public CXMLStructObject {
public:
    static constexpr std::uint32_t kNoSession = 4294967295u;

    CAnsiString name;
    CAnsiString domain;
    CAnsiString sid;
    std::uint32_t sessionId = kNoSession;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

// 10: a file handed over, with the product it is meant for.
class CXMLProductFile : public CXMLStructObject {
public:
    CAnsiString file;
    std::uint32_t product = 0;

    void Reset() override;
    void ReadXML(const XmlElement& parent) override;
    void WriteXML(XmlElement& parent) const override;
};

} // namespace Common
