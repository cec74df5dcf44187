// The envelope: messages built as the peers expect them, and opened whatever a
// peer leaves out.
#include "ipc/envelope.h"

#include <gtest/gtest.h>

using namespace Rules;
using namespace Common;

namespace {

// Checks the conversion between header values, payloads and message text, without pipes or files.
// Building goes through BuildMessage or BuildEnvelope to SerialiseMessage and is compared
// character by character. Opening goes the other way, from ParseMessage through OpenEnvelope,
// which fills the header and gives the Data element, to ActionOf, which reads the action's number.
// HideSecrets stands apart and is tested on plain text, including text that is not well-formed.
TEST(Envelope, BuiltMessagesTravelAsThePeersExpect) {
    CXMLPolicyStatus status;
    status.version = "1.0.12";
    status.status = 1;
    EXPECT_EQ(
        SerialiseMessage(BuildMessage(3, 32, kMessagePolicyStatus, &status)),
        "<Message><Header><Source>3</Source><Destination>32</Destination></Header>"
        "<Data><Action ID=\"3000\"><Version>1.0.12</Version><Status>1</Status></Action></Data></Message>");
    // Without a payload the Action is an empty element that carries just its ID.
    EXPECT_EQ(SerialiseMessage(BuildMessage(32, 3, kMessageResetPolicies)),
              "<Message><Header><Source>32</Source><Destination>3</Destination></Header>"
              "<Data><Action ID=\"3004\"/></Data></Message>");
    EXPECT_EQ(SerialiseMessage(BuildProductFileMessage("C:\\In\\Rules 1.zip")),
              "<Message><Header><Source>3</Source><Destination>3</Destination></Header>"
              "<Data><Action ID=\"10\"><File>C:\\In\\Rules 1.zip</File><Product>3</Product></Action></Data>"
              "</Message>");

    // BuildEnvelope takes a copy of the Data element.
    XmlElement data = XmlElement::NewTopElement("Data");
    CMessageHeader header;
    header.source = 31;
    header.destination = 3;
    const XmlElement message = BuildEnvelope(header, data);
    // If the element were shared, the message would now hold <Data><Late/></Data>.
    data.AppendChild("Late");
    EXPECT_EQ(SerialiseMessage(message),
              "<Message><Header><Source>31</Source><Destination>3</Destination></Header><Data/></Message>");
}

TEST(Envelope, OpeningReadsWhatIsThereAndDefaultsTheRest) {
    struct Case {
        const char* text;
        std::uint32_t source, destination;
        bool data;
        std::uint32_t kind;
    };
    // The second case uses lower-case names and puts the data before the header, so neither case
    // nor order matters. An ID that is absent or not a number gives kind 0.
    const Case cases[] = {
        {"<Message><Header><Source>32</Source><Destination>3</Destination></Header>"
         "<Data><Action ID=\"3003\"/></Data></Message>",
         32, 3, true, 3003},
        {"<message><data><action id='32000'/></data><header><destination>3</destination></header></message>",
         0, 3, true, 32000},
        {"<Message><Data><Action ID=\"3003\"/></Data></Message>", 0, 0, true, 3003},
        {"<Message><Header><Source>32</Source><Destination>3</Destination></Header></Message>", 32, 3, false,
         0},
        {"<Message><Data><Action/></Data></Message>", 0, 0, true, 0},
        {"<Message><Data><Action ID=\"x\"/></Data></Message>", 0, 0, true, 0},
        {"<Message><Data/></Message>", 0, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const XmlElement message = ParseMessage(c.text);
        ASSERT_FALSE(message.IsEmpty());
        CMessageHeader header;
        // 99 is expected in no case, so a field that OpenEnvelope left untouched would show.
        header.source = header.destination = 99;
        const XmlElement data = OpenEnvelope(message, header);
        EXPECT_EQ(header.source, c.source);
        EXPECT_EQ(header.destination, c.destination);
        EXPECT_EQ(!data.IsEmpty(), c.data);
        std::uint32_t kind = 99;
        // Called even when there is no Data element, as in the fourth case, where kind must still
        // be set to 0.
        ActionOf(data, kind);
        EXPECT_EQ(kind, c.kind);
    }

    // The wire form refuses a declaration; an empty message opens to defaults.
    EXPECT_TRUE(ParseMessage("<?xml version=\"1.0\"?><Message/>").IsEmpty());
    CMessageHeader header;
    // An empty message must overwrite this 7 with 0, so a header used before keeps no old value.
    header.source = 7;
    EXPECT_TRUE(OpenEnvelope(XmlElement(), header).IsEmpty());
    EXPECT_EQ(header.source, 0u);
}

} // namespace

TEST(Envelope, TheLogNeverShowsAPassword) {
    // The whole content becomes one asterisk, which hides its length too. Tag names match in any
    // case and may have a blank before the bracket, but PasswordHint is a different name and is
    // kept. Without a closing tag everything to the end is hidden; a tag cut off before its
    // bracket has no content to hide.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"<Action ID=\"3001\"><Password>s3cr&amp;t</Password></Action>",
         "<Action ID=\"3001\"><Password>*</Password></Action>"},
        {"<a><PASSWORD >x</password><password>y</PassWord></a>",
         "<a><PASSWORD >*</password><password>*</PassWord></a>"},
        {"<Password/><PasswordHint>kept</PasswordHint>", "<Password/><PasswordHint>kept</PasswordHint>"},
        {"<Password>never closed", "<Password>*"},
        {"<Password", "<Password"},
        {"<Message>nothing secret</Message>", "<Message>nothing secret</Message>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rules::HideSecrets(c.text), c.shown) << c.text;
}

TEST(Envelope, TheLogShowsAHugeMessageCut) {
    const std::string name(1'000'000, 'A');
    const std::string logon =
        "<Message><Data><Action ID=\"32000\"><Name>" + name + "</Name></Action></Data></Message>";
    const std::string shown = Rules::LoggedMessage(logon);
    EXPECT_EQ(shown.substr(0, Rules::kLoggedMessageBytes), logon.substr(0, Rules::kLoggedMessageBytes));
    EXPECT_EQ(shown.substr(Rules::kLoggedMessageBytes), " ... (" + std::to_string(logon.size()) + " bytes)");
    // A cut inside a password hides what follows as well.
    const std::string check = "<Password>" + std::string(2000, 's') + "</Password>";
    EXPECT_EQ(Rules::LoggedMessage(check), "<Password>* ... (2021 bytes)");
    EXPECT_EQ(Rules::LoggedMessage("<Message/>"), "<Message/>");
}
