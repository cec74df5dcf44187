// rulesctl check's judgement of a rules file or package, for the commands
// that hand one to the agent.
#pragma once

#include <filesystem>
#include <ostream>

namespace Rulesctl {

// What the agent of the machine root makes of the file or package: the report
// on `out`, a refusal ("rulesctl: FILE: refused: ...") on `err`. 0 the agent
// would take it, 1 it would refuse it or it cannot be read.
int CheckRules(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

} // namespace Rulesctl
