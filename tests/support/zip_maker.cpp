/*
 * Runs Python scripts through the shell and returns their exit codes, with zip making as a thin
 * layer on top. The interpreter's path is looked up on first use and kept for later runs.
 */
#include "support/zip_maker.h"

#include <sys/wait.h>

#include <cstdio>

namespace TestSupport {

namespace {

// The text as one word for /bin/sh.
std::string Quoted(const std::string& text) {
    // A single quote closes the word, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

const std::string& PythonInterpreter() {
    static const std::string interpreter = [] {
        std::string path;
        if (FILE* pipe = popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
            char line[4096];
            if (fgets(line, sizeof line, pipe) != nullptr)
                path = line;
            pclose(pipe);
        }
        // print ends the path with a newline, which would otherwise become part of the quoted
        // command; an empty answer falls back to python3.
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        return path.empty() ? std::string("python3") : path;
    }();
    return interpreter;
}

int RunPython(const std::string& script, const std::vector<std::string>& args) {
    // The script goes in through standard input, so nothing is left beside the
    // files a test looks at.
    std::string command = Quoted(PythonInterpreter()) + " -";
    for (const std::string& arg : args)
        command += " " + Quoted(arg);
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr)
        return -1;
    bool written = std::fwrite(script.data(), 1, script.size(), pipe) == script.size();
    // pclose waits for Python to end, so it runs even after a short write.
    int status = pclose(pipe);
    if (!written || status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int MakeZip(const std::filesystem::path& zip, const std::string& body) {
    std::filesystem::create_directories(zip.parent_path());
    return RunPython("import sys, struct, zipfile\npath = sys.argv[1]\n" + body, {zip.string()});
}

} // namespace TestSupport
