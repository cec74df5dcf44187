// A user as the console connector's logon announces it.
#pragma once

#include "ipc/xml_records.h"

namespace TestSupport {

inline Common::CXMLUserInfo LoggedOnUser(const char* name, const char* sid, const char* domain = "DOMAIN") {
    Common::CXMLUserInfo user;
    user.name = name;
    user.domain = domain;
    user.sid = sid;
    user.sessionId = 1;
    return user;
}

} // namespace TestSupport
