// The text of `Rules --help`, which is also the source of the program's manual
// page (rulesctl writes it: `rulesctl help --man Rules`).
#pragma once

namespace Rules {

// Holds the help text as one raw string, so line breaks, indents and quotes reach the output
// exactly as typed. A closing parenthesis directly followed by a quote would end the string and
// must not appear in the text. main prints it with fputs, which adds no line break and gives
// percent signs no meaning, so the text carries its own last newline. It restates behaviour that
// lives in the code, such as the FILE parameter and the exit codes, and has to change with it. The
// modulo 256 also applies to negative codes: kNotInstalled, -300, would show as 212.
inline constexpr const char kAgentUsage[] = R"(Usage: Rules
       Rules /FILE=PACKAGE
       Rules --help

The rules agent of one machine root: the folder $MORVIK_ROOT, else
/var/lib/morvik. It takes rules packages, enforces their file, network,
removable-media, web-schedule and registry rules for the machine and for the
logged-on user, keeps what it enforced in a ciphered settings store so that it
can withdraw exactly that later, and audits violations into reports that it
hands to the agent core.

On a root of the NT family (machine.ini [System] Family=NT, the default) the
agent runs as a service only: started by systemd (the unit
morvik-rules.service) or by `rulesctl service run`. Started any other way it
says so and exits with a code other than 0.

On a root of the 9x family it runs as a background process. /FILE=PACKAGE
names a rules package to take at start, as the agent sees its path (a Windows
path such as C:\Incoming\rules.zip). A second start while one runs hands its
package to the running one over its pipe and exits with code 183.

SIGTERM, SIGINT and the stop control make the agent withdraw every policy it
enforces before it exits; its log ends with "* CLOSE RULES AGENT *".

The agent does not start on a folder that is not a machine root laid out by
`rulesctl init` (no machine.ini or registry.db): one line names the root,
and nothing is created there. Nor does it start on a key or value of
machine.ini [Drivers] it does not know (such as Files=simm): one line per
problem, with the file and the line, in its log and on standard error.
`rulesctl check --machine` checks every setting beforehand.

Environment:
  MORVIK_ROOT               the machine root (default /var/lib/morvik)
  MORVIK_LIBDIR             folders to load the components from, separated by
                            ':', before the program's own folder
  MORVIK_SERVICE_DISPATCH   1: the program's own service dispatcher serves it
                            (set by `rulesctl service run`)
  NOTIFY_SOCKET             set by systemd: the agent reports its state to it

Files, below the machine root:
  machine.ini               the facts of the machine and the backends
                            ([System], [Drives], [Drivers], [Audit], ...);
                            [Include] File=PATH adds a host settings file
                            (/etc/morvik/machine.ini for the package)
  secrets.ini               the cipher key and the passwords (mode 0600)
  registry.db               the machine's registry, with the saved settings
  drives/c/Program Files/Morvik/Agent/Rules.log
                            the agent's log; at 100 KiB it starts again and
                            the full file is kept as Rules.log.1. Under
                            systemd every line also goes to the journal
                            (rulesctl log shows either)
  drives/c/Program Files/Morvik/Audit/
                            the audit files, one per category

Exit codes: 0 after a stop; otherwise the system error code of the failure,
modulo 256 as every exit code (183: another instance runs; 3: the machine
root is not laid out; 74: an unknown [Drivers] setting).
)";

} // namespace Rules
