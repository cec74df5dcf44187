// The envelope of a message between the agent's modules: a Message element with
// a Header (who sends, who receives) and a Data part holding one Action element
// (the kind in its "ID" attribute, the payload as its children). On a pipe a
// message is the Message element as one unindented text without declaration.
#pragma once

#include "common/strings.h"
#include "ipc/xml_records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Rules {

using Common::CAnsiString;
using Common::CMessageHeader;
using Common::CXMLStructObject;
using Common::XmlElement;

// Product numbers on the pipes.
inline constexpr std::uint32_t kPeerRules = 3;
inline constexpr std::uint32_t kPeerAgentCore = 31;
inline constexpr std::uint32_t kPeerConsole = 32;

// The peer a message came through: its product, and the kind of pipe (1 a
// client pipe, 2 a multi-client server pipe; 0 for a message from a queue file),
// and for a server pipe the host user of the process at the other end.
struct PeerRef {
    std::uint32_t product = 0;
    std::int32_t kind = 0;
    std::int64_t user = -1; // the peer's uid; -1 for a client pipe, a queue file, or not known
};

// A new Message element: Header filled from the header, then a copy of the Data element.
XmlElement BuildEnvelope(const CMessageHeader& header, const XmlElement& data);

// A new Message element from source to destination: Data holding an Action of
// the kind, filled by the payload (none for kinds without one).
XmlElement BuildMessage(std::uint32_t source, std::uint32_t destination, std::uint32_t kind,
                        const CXMLStructObject* payload = nullptr);

// The header of a Message element (Source and Destination 0 without a Header)
// and its Data element (empty without one).
XmlElement OpenEnvelope(const XmlElement& message, CMessageHeader& header);

// The Action element of a Data element and its kind (0 when it has no readable ID).
XmlElement ActionOf(const XmlElement& data, std::uint32_t& kind);

// The wire form: the Message element as one text, and back. A text that is not
// exactly one element (a declaration or anything beside it) gives an empty handle.
std::string SerialiseMessage(const XmlElement& message);
XmlElement ParseMessage(std::string_view text);

// The wire form as the log may show it: the content of every Password element
// (any case; to the end of the text when it is not closed) replaced by "*".
std::string HideSecrets(std::string_view text);

// The wire form as a log line shows it: secrets hidden, and a text longer than
// kLoggedMessageBytes cut there with its length, so that one huge message cannot
// push the rest of the log out.
inline constexpr std::size_t kLoggedMessageBytes = 1024;
std::string LoggedMessage(std::string_view text);

// The message that hands a file to the running rules module: from this module to
// itself, kind 10, the file's full path, Product 3. A second instance of the
// program and `rulesctl send-file` send this same message.
XmlElement BuildProductFileMessage(const CAnsiString& path);

} // namespace Rules
