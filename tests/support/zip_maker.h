// Zips made the way outside tools make them, hostile ones included: by a short
// Python script using its zipfile module.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// The Python interpreter itself, found once: starting it through a version
// manager's shim costs a good part of a second each time.
const std::string& PythonInterpreter();

// Runs the script text with the arguments (sys.argv[1] on); Python's exit code,
// -1 when it did not exit normally.
int RunPython(const std::string& script, const std::vector<std::string>& args = {});

// Writes a zip by running `body` with `sys`, `struct` and `zipfile` imported and
// `path` the zip to write; the zip's folder is made first. Python's exit code.
int MakeZip(const std::filesystem::path& zip, const std::string& body);

} // namespace TestSupport
