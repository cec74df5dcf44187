// Users of the machine as the system names them: by security identifier (SID).
#pragma once

#include <optional>
#include <string>

namespace Platform {

// The SID of a local account in its string form:
// "S-1-5-21-<a>-<b>-<c>-<1000 + uid>", where a, b and c are three 32-bit numbers
// derived from the host's /etc/machine-id (the host name when that file is
// missing or empty). The same machine always gives the same three numbers, and
// every account of one machine shares them, as the accounts of one Windows
// machine share their domain part.
std::string UserSid(unsigned uid);

// The SID of the process's effective user. HKEY_CURRENT_USER is
// HKEY_USERS\<this SID>.
std::string CurrentUserSid();

// The account name of a SID that UserSid gives for a local account of this
// machine; nothing for any other SID or an account that does not exist.
std::optional<std::string> UserNameOfSid(const std::string& sid);

} // namespace Platform
