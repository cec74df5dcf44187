// The message records: the documents the peers expect, byte for byte, and the
// readings of what peers send, odd texts included.
#include "ipc/xml_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Common;

namespace {

// An Action element with the kind (a Header element for kind 0), filled by the record.
XmlElement Action(std::uint32_t kind, const CXMLStructObject& record) {
    XmlElement action = XmlElement::NewTopElement(kind != 0 ? "Action" : "Header");
    if (kind != 0)
        action.SetAttribute("ID", std::to_string(kind));
    // WriteXML adds the record's own children; the ID is the caller's to set, here and in the
    // whole message below.
    record.WriteXML(action);
    return action;
}

// The record read from the text of an Action element.
template <class Record>
Record Read(const std::string& text, Record record = Record()) {
    // The record comes in by value, so a test can pass one that already holds values and see which
    // of them the text leaves alone.
    XmlElement action = XmlElement::ParseSingleElement(text);
    // EXPECT and not ASSERT, which would return without a value. If the handle is empty, LoadFrom
    // then sets the record back to its defaults.
    EXPECT_FALSE(action.IsEmpty()) << text;
    LoadFrom(record, action);
    return record;
}

// Pairs a record with its exact text. Each call of make gives a new, filled record, and the
// base-class pointer lets one loop handle different record types.
struct Example {
    const char* what;
    std::uint32_t kind;
    std::function<std::unique_ptr<CXMLStructObject>()> make;
    std::string text;
};

// Turns a fill function into a factory. The caller has to name Record, which cannot be deduced
// from a lambda.
template <class Record>
std::function<std::unique_ptr<CXMLStructObject>()> Make(std::function<void(Record&)> fill) {
    // Captured by value, because the parameter is gone by the time the factory runs.
    return [fill] {
        auto record = std::make_unique<Record>();
        fill(*record);
        return record;
    };
}

// Built on the first call and shared after that. The set policies row uses the base record, which
// writes no children; the header row has kind 0, so Action makes a Header without an ID.
const std::vector<Example>& Examples() {
    static const std::vector<Example> examples = {
        {"product file", kMessageProductFile, Make<CXMLProductFile>([](auto& r) {
             r.file = "C:\\Rules.rls";
             r.product = 3;
         }),
         R"(<Action ID="10"><File>C:\Rules.rls</File><Product>3</Product></Action>)"},
        {"policy status", kMessagePolicyStatus, Make<CXMLPolicyStatus>([](auto& r) {
             r.version = "1.0.12";
             r.status = 1;
         }),
         R"(<Action ID="3000"><Version>1.0.12</Version><Status>1</Status></Action>)"},
        {"password check", kMessagePasswordCheck,
         Make<CXMLPasswordCheck>([](auto& r) { r.password = "s3cret"; }),
         R"(<Action ID="3001"><Password>s3cret</Password></Action>)"},
        {"password status", kMessagePasswordStatus, Make<CXMLPasswordStatus>([](auto& r) { r.status = 1; }),
         R"(<Action ID="3002"><Status>1</Status></Action>)"},
        {"user information", kMessageUserLogon, Make<CXMLUserInfo>([](auto& r) {
             r.name = "bob";
             r.domain = "OFFICE";
             r.sid = "S-1-5-21-1-2-3-1001";
             r.sessionId = 2;
         }),
         R"(<Action ID="32000"><Name>bob</Name><Domain>OFFICE</Domain><SID>S-1-5-21-1-2-3-1001</SID>)"
         R"(<SessionID>2</SessionID></Action>)"},
        {"user message", kMessageUserMessage, Make<CXMLMessage>([](auto& r) {
             r.message = "Opening this file is not allowed.";
             r.level = 3;
         }),
         R"(<Action ID="32002"><Message>Opening this file is not allowed.</Message><Level>3</Level></Action>)"},
        {"set policies", kMessageSetPolicies, [] { return std::make_unique<CXMLStructObject>(); },
         R"(<Action ID="3003"/>)"},
        {"header", 0, Make<CMessageHeader>([](auto& r) {
             r.source = 3;
             r.destination = 32;
         }),
         R"(<Header><Source>3</Source><Destination>32</Destination></Header>)"},
    };
    return examples;
}

TEST(XmlRecords, WriteTheDocumentsThePeersExpectAndReadThemBack) {
    for (const Example& example : Examples()) {
        SCOPED_TRACE(example.what);
        EXPECT_EQ(Action(example.kind, *example.make()).Serialise(), example.text);

        // Read into a fresh record, written again: the same text.
        auto again = example.make();
        // Without this the values set by make would be written again, and the check would pass
        // even if LoadFrom read nothing.
        again->Reset();
        LoadFrom(*again, XmlElement::ParseSingleElement(example.text));
        EXPECT_EQ(Action(example.kind, *again).Serialise(), example.text);
    }
}

// The rows above check each part alone; this checks how they nest. The handles share one tree, so
// what is written through header and action shows when message is serialised.
TEST(XmlRecords, AWholePolicyStatusMessageAsItTravels) {
    XmlElement message = XmlElement::NewTopElement("Message");
    XmlElement header = message.AppendChild("Header");
    CMessageHeader from;
    from.source = 3;
    from.destination = 32;
    from.WriteXML(header);
    XmlElement action = message.AppendChild("Data").AppendChild("Action");
    action.SetAttribute("ID", "3000");
    CXMLPolicyStatus status;
    status.version = "1.0.12";
    status.status = 1;
    status.WriteXML(action);

    EXPECT_EQ(message.Serialise(), "<Message><Header><Source>3</Source><Destination>32</Destination></Header>"
                                   "<Data><Action ID=\"3000\"><Version>1.0.12</Version><Status>1</Status>"
                                   "</Action></Data></Message>");
}

TEST(XmlRecords, DefaultsAndMissingElements) {
    // A new record and one loaded from an empty handle hold the defaults.
    EXPECT_EQ(CXMLUserInfo().sessionId, 4294967295u);
    CXMLUserInfo loaded;
    loaded.name = "old";
    loaded.sessionId = 7;
    LoadFrom(loaded, XmlElement());
    EXPECT_EQ(loaded.name, "");
    EXPECT_EQ(loaded.sessionId, 4294967295u);

    // An Action without children keeps the texts and zeroes the numbers.
    CXMLUserInfo held;
    held.name = "alice";
    held.sid = "S-1-5-18";
    // An element that is there but has no children is another case than an empty handle: a missing
    // text leaves its field, a missing number is read as 0. So sessionId goes from 4294967295 to 0
    // and not back to its default.
    held = Read<CXMLUserInfo>(R"(<Action ID="32000"/>)", held);
    EXPECT_TRUE(held.name.Same("alice"));
    EXPECT_TRUE(held.sid.Same("S-1-5-18"));
    EXPECT_EQ(held.sessionId, 0u);

    CXMLPolicyStatus status;
    status.version = "2.0";
    status.status = 2;
    status = Read<CXMLPolicyStatus>(R"(<Action ID="3000"></Action>)", status);
    EXPECT_TRUE(status.version.Same("2.0"));
    EXPECT_EQ(status.status, 0);
}

TEST(XmlRecords, NumbersReadAsSignedDecimalsThatSaturate) {
    struct Case {
        const char* text;
        std::int32_t level;
    };
    // Reading skips leading blanks, takes one sign and then digits up to the first other
    // character: 12ab gives 12, while the second minus of --1 ends the number before any digit and
    // gives 0. Past 32 bits the value stays at the nearer end of the range. The lower end is
    // spelled as a subtraction because 2147483648 alone does not fit a 32-bit int.
    const Case cases[] = {
        {"-5", -5},
        {"12ab", 12},
        {"ab", 0},
        {"", 0},
        {"   ", 0},
        {" \t+42 \r\n", 42},
        {"--1", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999999", -2147483647 - 1},
        {"<![CDATA[ 17 ]]>", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text goes in unescaped, so the CDATA row reaches the parser as markup.
        EXPECT_EQ(Read<CXMLMessage>(std::string("<Action><Level>") + c.text + "</Level></Action>").level,
                  c.level);
    }

    // Unsigned fields keep the signed reading's 32 bits.
    EXPECT_EQ(Read<CXMLUserInfo>("<Action><SessionID>4294967295</SessionID></Action>").sessionId,
              2147483647u);
    // As 32 bits, -1 is 4294967295. Sent in that unsigned form, the number stops at the signed
    // maximum instead, as the check before shows.
    EXPECT_EQ(Read<CXMLPasswordStatus>("<Action><Status>-1</Status></Action>").status, 4294967295u);
}

// In the last check the first text comes after the child x; it is taken and trimmed, and the text
// after y is left out.
TEST(XmlRecords, ElementsAreFoundByNameWhateverTheirCaseOrOrder) {
    // Here Status comes before Version, the reverse of the written order, and an unknown element
    // stands first.
    const CXMLPolicyStatus status = Read<CXMLPolicyStatus>(
        "<action "
        "id='3000'><Unknown>9</Unknown><status>2</status><VERSION>3.1</VERSION><Status>5</Status></action>");
    EXPECT_EQ(status.status, 2); // the first of two
    EXPECT_TRUE(status.version.Same("3.1"));

    // A text beside child elements: the element's first text counts.
    EXPECT_TRUE(Read<CXMLProductFile>("<Action><File><x/> C:\\a.zip <y/>ignored</File></Action>")
                    .file.Same("C:\\a.zip"));
}

TEST(XmlRecords, TextsAreEscapedTrimmedAndBlankOnesIgnored) {
    // Special characters go out escaped and come back unchanged.
    CXMLPasswordCheck check;
    check.password = "a<b&c>d\"e'f";
    const std::string text = Action(kMessagePasswordCheck, check).Serialise();
    // Only the less-than sign and the ampersand must go out as entities; the other special
    // characters are held just to the round trip.
    EXPECT_EQ(text.find("a<b"), std::string::npos) << text;
    EXPECT_NE(text.find("a&lt;b&amp;c"), std::string::npos) << text;
    EXPECT_TRUE(Read<CXMLPasswordCheck>(text).password.Same("a<b&c>d\"e'f"));

    // Blanks at the ends are dropped, inner ones kept.
    EXPECT_TRUE(Read<CXMLPasswordCheck>("<Action><Password> pass word\t</Password></Action>")
                    .password.Same("pass word"));

    // An empty or blank Domain leaves the one held.
    for (const char* domain : {"<Domain/>", "<Domain></Domain>", "<Domain> \t\r\n </Domain>"}) {
        SCOPED_TRACE(domain);
        // The held domain has to survive while the name beside it is taken: a blank element is
        // skipped alone, not the record with it.
        CXMLUserInfo user;
        user.domain = "OFFICE";
        user = Read<CXMLUserInfo>(std::string("<Action><Name>bob</Name>") + domain + "</Action>", user);
        EXPECT_TRUE(user.domain.Same("OFFICE"));
        EXPECT_TRUE(user.name.Same("bob"));
    }

    // Bytes beyond ASCII pass through unchanged.
    CXMLMessage message;
    message.message = "Zugriff verweigert: \xC3\xA4\xC3\xB6\xC3\xBC";
    EXPECT_TRUE(
        Read<CXMLMessage>(Action(kMessageUserMessage, message).Serialise()).message.Same(message.message));
}

} // namespace
