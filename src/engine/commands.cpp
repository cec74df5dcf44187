// Messages from the pipes: the product file from a second instance or the agent
// core. The console connector's commands are logged and ignored until they are
// handled.
#include "engine/rules.h"

#include "common/exception.h"
#include "platform/errors.h"

namespace Rules {

std::int32_t CRules::OnMessage(const XmlElement& message, const PeerRef& source, std::int32_t /*client*/) {
    try {
        CMessageHeader header;
        const XmlElement data = OpenEnvelope(message, header);
        if (data.IsEmpty() || header.destination != kPeerRules)
            return 0;
        std::uint32_t kind = 0;
        const XmlElement action = ActionOf(data, kind);
        // The pipe it came through decides who sent it, not its Source.
        switch (source.product) {
        case kPeerRules:
        case kPeerAgentCore:
            if (kind == Common::kMessageProductFile)
                HandleProductFile(action);
            return 0;
        case kPeerConsole:
            log_.Printf("Message %u from the console connector ignored.", static_cast<unsigned>(kind));
            return 0;
        default:
            return 1;
        }
    } catch (const Common::CStructException& error) {
        Platform::SetLastError(error.Code());
    } catch (const Platform::ComError& error) {
        Platform::SetLastError(static_cast<DWORD>(error.Error()));
    } catch (...) {
    }
    Common::CSystemException report(Platform::GetLastError());
    report.AddContext("Processing pipe message.");
    log_.LogException(report);
    return 0;
}

void CRules::OnConnected(const PeerRef& /*peer*/, std::int32_t /*client*/) {}

void CRules::OnDisconnected(const PeerRef& /*peer*/, std::int32_t /*client*/) {}

void CRules::HandleProductFile(const XmlElement& action) {
    Common::CXMLProductFile file;
    Common::LoadFrom(file, action);
    if (file.product == kPeerRules)
        ProcessRulesFile(file.file);
}

} // namespace Rules
