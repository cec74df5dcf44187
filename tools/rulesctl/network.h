// rulesctl device frame, network-reset and cnfltr-event: the packet filter's
// simulated adapter, the lock-out recovery of its nfqueue backend, and an audit
// line for the transport-filter device (subcommands of `device`, see device.cpp).
#pragma once

#include "command.h"

namespace Rulesctl {

extern const char* const kFrameHelp;
extern const char* const kNetworkResetHelp;
extern const char* const kCnfltrEventHelp;

// Declares the subcommand's options; the action sends the frames.
Action DefineFrame(CLI::App& command);
// The action removes the firewall rules.
Action DefineNetworkReset(CLI::App& command);
// Declares TEXT; the action queues it on the transport-filter device.
Action DefineCnfltrEvent(CLI::App& command);

} // namespace Rulesctl
