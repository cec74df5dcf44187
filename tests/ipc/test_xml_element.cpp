// The XML element handle: what a message text or a queue file may hold, the
// limits that keep a hostile text harmless, and the handle's sharing of its tree.
#include "ipc/xml_element.h"

#include <gtest/gtest.h>

#include <string>

using namespace Common;

namespace {

// A refused text gives an empty handle. This parse takes a bare element only: a declaration or
// document type is turned down here, although ParseDocument takes both in the tests below.
TEST(XmlElement, ASingleElementTextHoldsOneElementAndNothingElse) {
    struct Case {
        const char* what;
        std::string text;
        bool taken;
    };
    // The last row passes its length, 9 + 1 + 10 bytes, because a string made from the bare
    // literal would end at the nul and only repeat the unclosed case.
    const Case cases[] = {
        {"one element", "<Message><Data/></Message>", true},
        {"blanks around it", " \r\n<Message/>\n\t", true},
        {"byte-order mark", "\xEF\xBB\xBF<Message/>", true},
        {"declaration", "<?xml version=\"1.0\"?><Message/>", false},
        {"document type", "<!DOCTYPE Message><Message/>", false},
        {"text before", "x<Message/>", false},
        {"text after", "<Message/>x", false},
        {"two elements", "<Message/><Message/>", false},
        {"unclosed", "<Message><Data></Message>", false},
        {"empty", "", false},
        {"not XML", "hello", false},
        {"nul inside", std::string("<Message>\0</Message>", 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const XmlElement element = XmlElement::ParseSingleElement(c.text);
        EXPECT_EQ(!element.IsEmpty(), c.taken);
        if (c.taken) {
            EXPECT_EQ(element.Name(), "Message");
        }
    }
}

TEST(XmlElement, ADocumentWithMarkAndDeclarationRoundTrips) {
    const std::string file = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<CORE><Message><Header/></Message><Message>a&amp;b</Message></CORE>";
    const XmlElement document = XmlElement::ParseDocument(file);
    ASSERT_FALSE(document.IsEmpty());
    // The handle from ParseDocument stands above the top element, which is therefore reached
    // through Child. Names match in any case, and Name gives the spelling of the text.
    const XmlElement top = document.Child("core");
    EXPECT_EQ(top.Name(), "CORE");
    EXPECT_TRUE(top.Child("Message").NextSibling("message").Text()->Same("a&b"));
    EXPECT_EQ(top.SerialiseDocument(), file);
    EXPECT_EQ(XmlElement::NewTopElement("CORE").SerialiseDocument(),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CORE/>");

    // Another declared encoding is read as declared and kept as UTF-8.
    const XmlElement latin =
        XmlElement::ParseDocument("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><M>\xE4</M>");
    // The Latin-1 byte E4 is U+00E4, which takes the two bytes C3 A4 in UTF-8.
    EXPECT_TRUE(latin.Child("M").Text()->Same("\xC3\xA4"));
    const char utf16Bytes[] = "\xFF\xFE<\0M\0>\0x\0<\0/\0M\0>\0";
    // Built with a length because the text is full of nuls: 2 bytes of mark and 16 for eight
    // characters, less only the literal's own terminator.
    const std::string utf16(utf16Bytes, sizeof utf16Bytes - 1);
    EXPECT_TRUE(XmlElement::ParseDocument(utf16).Child("M").Text()->Same("x"));

    // A text with line breaks, written and parsed again, keeps them: a CR as much as an LF.
    XmlElement message = XmlElement::NewTopElement("M");
    // An XML parser turns a raw CR or CR LF into one LF, so the CRs survive only if Serialise
    // writes them as character references.
    message.AppendText("one\r\ntwo\rthree\nfour");
    EXPECT_TRUE(XmlElement::ParseSingleElement(message.Serialise()).Text()->Same("one\r\ntwo\rthree\nfour"));
    EXPECT_TRUE(XmlElement::ParseSingleElement("<M>a&#13;&#10;b</M>").Text()->Same("a\r\nb"));

    EXPECT_TRUE(XmlElement::ParseDocument("not xml at all").IsEmpty());
    EXPECT_TRUE(XmlElement::ParseDocument("<?xml version=\"1.0\"?>").IsEmpty());
}

TEST(XmlElement, ATextOverTheLimitIsRefusedUnread) {
    // The limit counts the whole text, tags included, and is itself allowed: 3 + 3 + 4 bytes pass,
    // one letter more does not.
    EXPECT_FALSE(XmlElement::ParseSingleElement("<M>abc</M>", 10).IsEmpty());
    EXPECT_TRUE(XmlElement::ParseSingleElement("<M>abcd</M>", 10).IsEmpty());
    EXPECT_TRUE(XmlElement::ParseDocument("<M>abcd</M>", 10).IsEmpty());

    // The default limit is a pipe's frame limit.
    std::string big = "<M>" + std::string(kMaxXmlBytes - 7, 'x') + "</M>";
    // The tags take 7 bytes, so this text is exactly at the limit. The insert after the opening
    // tag keeps it well-formed and one byte over, so size alone decides.
    EXPECT_FALSE(XmlElement::ParseSingleElement(big).IsEmpty());
    big.insert(3, "x");
    EXPECT_TRUE(XmlElement::ParseSingleElement(big).IsEmpty());
}

TEST(XmlElement, OnlyThePredefinedEntitiesAreExpanded) {
    const std::string text = "<!DOCTYPE M [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                             "<!ENTITY file SYSTEM \"file:///etc/passwd\">]>"
                             "<M><T>&b;</T><F>&file;</F><P>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;</P></M>";
    // Expanded, b would be 80 letters, eight times the ten of a, and file would be read from disk.
    // The document still parses, with both references left as written.
    const XmlElement m = XmlElement::ParseDocument(text).Child("M");
    ASSERT_FALSE(m.IsEmpty());
    EXPECT_TRUE(m.Child("T").Text()->Same("&b;"));
    EXPECT_TRUE(m.Child("F").Text()->Same("&file;"));
    EXPECT_TRUE(m.Child("P").Text()->Same("<>&'\"AB"));
}

// Code that calls itself once per level would run out of stack here, and that includes freeing the
// trees when the handles go at the end.
TEST(XmlElement, DeepNestingCostsNoStack) {
    // Half a million levels inside the frame limit: parsed, printed, copied and freed.
    const std::size_t depth = 500000;
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "</a>";
    // The text has 500000 times 3 + 4 bytes, 3500000 in all. Over the limit it would be refused
    // for its size and the nesting never tried.
    ASSERT_LE(text.size(), kMaxXmlBytes);

    XmlElement top = XmlElement::ParseSingleElement(text);
    ASSERT_FALSE(top.IsEmpty());
    EXPECT_EQ(top.Serialise().size(), text.size() - 3); // the innermost <a></a> prints as <a/>
    XmlElement holder = XmlElement::NewTopElement("holder");
    EXPECT_FALSE(holder.AppendCopy(top).IsEmpty());
    EXPECT_EQ(holder.Child("a").Child("a").Name(), "a");
}

TEST(XmlElement, HandlesShareTheTree) {
    XmlElement child;
    {
        XmlElement top = XmlElement::ParseSingleElement("<Message><Data><Action ID='3'/></Data></Message>");
        child = top.Child("DATA").Child("action");
    }
    // The tree lives while any handle of it does.
    EXPECT_EQ(child.Attribute("id"), CAnsiString("3"));
    // Setting Id replaces the value of the existing ID and keeps its spelling; no second attribute
    // appears.
    child.SetAttribute("Id", "4");
    child.AppendChild("Status").AppendText("1");
    EXPECT_EQ(child.DocumentTop().Serialise(),
              "<Message><Data><Action ID=\"4\"><Status>1</Status></Action></Data></Message>");

    XmlElement top = child.DocumentTop();
    top.RemoveChild(top.Child("Data"));
    EXPECT_EQ(top.Serialise(), "<Message/>");

    // An empty handle reads as nothing and ignores writes.
    XmlElement empty;
    // The handle returned is empty too, so a chain of calls on a missing element runs through
    // without a check at each step.
    EXPECT_TRUE(empty.AppendChild("x").IsEmpty());
    empty.AppendText("x");
    empty.SetAttribute("a", "b");
    EXPECT_FALSE(empty.Text().has_value());
    EXPECT_FALSE(empty.Attribute("a").has_value());
    EXPECT_TRUE(empty.Child("x").IsEmpty());
    EXPECT_EQ(empty.Serialise(), "");
}

} // namespace
