// rulesctl check --machine.
#pragma once

#include <ostream>

namespace Rulesctl {

// Prints one line per unknown section, key or value of the machine root's
// machine.ini (and the file it includes) and secrets.ini, with its line, and a
// summary; 0 when there is none, 1 otherwise or when a file cannot be read. A
// secret's value is never printed.
int CheckMachineSettings(std::ostream& out);

} // namespace Rulesctl
