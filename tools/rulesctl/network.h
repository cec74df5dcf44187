// rulesctl device frame and device network-reset: the packet filter's
// simulated adapter and the lock-out recovery of its nfqueue backend
// (subcommands of `device`, see device.cpp).
#pragma once

#include "command.h"

namespace Rulesctl {

extern const char* const kFrameHelp;
extern const char* const kNetworkResetHelp;

// Declares the subcommand's options; the action sends the frames.
Action DefineFrame(CLI::App& command);
// The action removes the firewall rules.
Action DefineNetworkReset(CLI::App& command);

} // namespace Rulesctl
