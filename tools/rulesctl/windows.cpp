// rulesctl windows: the top-level windows of the machine root.
#include "command.h"
#include "root_access.h"

#include "platform/machine/root.h"
#include "platform/messages/window.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

// Lists top-level windows as a table of process, class and title. RunWindows first collects the
// handles, then queries each one, and prints only after every row is known, because the column
// widths depend on the longest entries.
const char* const kHelp = R"HELP(windows - list the top-level windows of the machine root

  rulesctl windows
      One line per top-level window of the processes of the machine root (the
      agent's hidden window among them): its process id, class and title, as
      an aligned table under a heading. A window whose process does not answer
      within 5 seconds is shown with "(no answer)" and process "?".

  Example:
      rulesctl --root /tmp/ws windows
)HELP";

struct Row {
    std::string process;
    std::string className;
    std::string title;
};

int RunWindows() {
    if (std::string why = UnreadableFile({Platform::RootPath("windows")}); !why.empty())
        return Fail(kExitFailed, "windows: " + why);
    std::vector<Platform::HWND> handles;
    Platform::EnumWindows(
        [](Platform::HWND window, Platform::LPARAM list) {
            reinterpret_cast<std::vector<Platform::HWND>*>(list)->push_back(window);
            return true;
        },
        reinterpret_cast<Platform::LPARAM>(&handles));
    std::vector<Row> rows{{"PROCESS", "CLASS", "TITLE"}};
    for (Platform::HWND window : handles) {
        Row row;
        Platform::DWORD pid = 0;
        if (Platform::GetWindowThreadProcessId(window, &pid) == 0 ||
            !Platform::GetClassName(window, row.className) || !Platform::GetWindowText(window, row.title)) {
            row.className = "(no answer)";
            row.title.clear();
        }
        row.process = pid != 0 ? std::to_string(pid) : "?";
        rows.push_back(row);
    }
    std::size_t processWidth = 0;
    std::size_t classWidth = 0;
    for (const Row& row : rows) {
        processWidth = std::max(processWidth, row.process.size());
        classWidth = std::max(classWidth, row.className.size());
    }
    for (const Row& row : rows) {
        std::string line = row.process;
        line.resize(processWidth + 2, ' ');
        line += row.className;
        if (!row.title.empty() || &row == &rows.front()) {
            line.resize(processWidth + 2 + classWidth + 2, ' ');
            line += row.title;
        }
        std::cout << line << "\n";
    }
    return kExitOk;
}

const Registrar registrar({"windows", "list the top-level windows of the machine root", kHelp,
                           [](CLI::App&) -> Action { return [] { return RunWindows(); }; }});

} // namespace

} // namespace Rulesctl
