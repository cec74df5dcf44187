#include "platform/base/errors.h"
#include "platform/loader/library.h"
#include "platform/threads/timer_queue.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace Platform;
namespace fs = std::filesystem;

namespace {

using AddFunction = int (*)(int, int);

class Loader : public ::testing::Test {
protected:
    TestSupport::TempRoot root;

    // The tests point the loader elsewhere; later tests find the components again.
    ~Loader() override { setenv("MORVIK_LIBDIR", TestSupport::ComponentDir().c_str(), 1); }

    // Puts a copy of the test library below the machine root under the file name.
    fs::path Plant(const fs::path& relative) const {
        fs::path target = root / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(TestSupport::ComponentDir() / "libtestlib.so", target,
                      fs::copy_options::overwrite_existing);
        return target;
    }

    // Loads the name, expects TestAdd to work, frees it.
    static void ExpectLoads(const std::string& name) {
        SCOPED_TRACE(name);
        HMODULE module = LoadLibrary(name.c_str());
        ASSERT_NE(module, nullptr) << "last error " << GetLastError();
        auto add = reinterpret_cast<AddFunction>(GetProcAddress(module, "TestAdd"));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(2, 3), 5);
        EXPECT_TRUE(FreeLibrary(module));
    }

    static void ExpectFails(const std::string& name, DWORD code) {
        SCOPED_TRACE(name);
        SetLastError(0);
        HMODULE module = LoadLibrary(name.c_str());
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), code);
        if (module != nullptr)
            FreeLibrary(module);
    }
};

} // namespace

TEST(LibraryNames, MapToSharedObjects) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Sealkit.dll", "libsealkit.so"},
        {"Dunzip32.dll", "libdunzip32.so"},
        {"TARNEX.DLL", "libtarnex.so"},
        {"ndisapi.dll", "libndisapi.so"},
        {"C:\\Program Files\\Morvik\\Agent\\Packkit.dll", "libpackkit.so"},
        {"/opt/agent/INETMIB1.DLL", "libinetmib1.so"},
        {"Gellum", "libgellum.so"},
        {"Gellum.", "libgellum.so"},
        {"archive.v2.dll", "libarchive.v2.so"},
        {"C:\\folder\\", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SharedObjectName(c.name), c.file) << c.name;

    EXPECT_EQ(SystemLibraryName("kernel32"), "KERNEL32.DLL");
    EXPECT_EQ(SystemLibraryName("Shell32.dll"), "SHELL32.DLL");
    EXPECT_EQ(SystemLibraryName("C:\\WINDOWS\\system32\\advapi32.DLL"), "ADVAPI32.DLL");
    EXPECT_EQ(SystemLibraryName("IPHLPAPI.DLL"), "IPHLPAPI.DLL");
    EXPECT_EQ(SystemLibraryName("USER32.DLL"), "");
    EXPECT_EQ(SystemLibraryName("kernel32x.dll"), "");
}

TEST_F(Loader, LoadsComponentFromLibraryFolder) {
    HMODULE module = LoadLibrary("TestLib.dll");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    auto add = reinterpret_cast<AddFunction>(GetProcAddress(module, "TestAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(20, 22), 42);

    // Only the library's own exports count: not its hidden functions, nor what
    // its dependencies (the C library) export.
    for (const char* name : {"Nope", "TestHidden", "abs", "malloc", ""}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
    }

    // A second load is the same module with one more reference.
    HMODULE again = LoadLibrary("TESTLIB.DLL", LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(again, module);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_NE(GetProcAddress(module, "TestAdd"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(nullptr, "TestAdd"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Loader, SearchesTheLibraryFoldersInOrder) {
    fs::path first = root / "first";
    fs::create_directories(first);
    setenv("MORVIK_LIBDIR", (first.string() + "::relative:" + TestSupport::ComponentDir().string()).c_str(),
           1);
    ExpectLoads("TestLib.dll");

    // A broken file in an earlier folder is found first and reported.
    std::ofstream(first / "libtestlib.so") << "not a library";
    ExpectFails("TestLib.dll", ERROR_BAD_EXE_FORMAT);

    ExpectFails("Missing.dll", ERROR_MOD_NOT_FOUND);
    ExpectFails("", ERROR_INVALID_PARAMETER);
}

TEST_F(Loader, AFailureSaysWhy) {
    fs::path first = root / "first";
    fs::create_directories(first);
    setenv("MORVIK_LIBDIR", (first.string() + ":" + TestSupport::ComponentDir().string()).c_str(), 1);
    ExpectFails("Missing.dll", ERROR_MOD_NOT_FOUND);
    std::string why = LoadLibraryFailure();
    EXPECT_NE(why.find("libmissing.so"), std::string::npos) << why;
    EXPECT_NE(why.find(first.string() + ", " + TestSupport::ComponentDir().string()), std::string::npos)
        << why;

    // The dynamic loader's own words for a file that is no library.
    std::ofstream(first / "libtestlib.so") << "not a library";
    ExpectFails("TestLib.dll", ERROR_BAD_EXE_FORMAT);
    why = LoadLibraryFailure();
    EXPECT_NE(why.find((first / "libtestlib.so").string()), std::string::npos) << why;
    EXPECT_NE(why.find("file too short"), std::string::npos) << why;

    fs::remove(first / "libtestlib.so");
    ExpectLoads("TestLib.dll");
    EXPECT_EQ(LoadLibraryFailure(), "");
}

TEST_F(Loader, BareNameLoadsNothingFromElsewhere) {
    // Not in the library folders: neither the current folder, nor a relative
    // entry of the list, nor the process's general library path is searched.
    Plant("cwd/libtestlib.so");
    Plant("cwd/sub/libtestlib.so");
    fs::path previous = fs::current_path();
    fs::current_path(root / "cwd");
    setenv("MORVIK_LIBDIR", "sub:.:", 1);
    ExpectFails("TestLib.dll", ERROR_MOD_NOT_FOUND);
    fs::current_path(previous);

    if (void* system = dlopen("libsqlite3.so", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(system);
        ExpectFails("Sqlite3.dll", ERROR_MOD_NOT_FOUND);
    }
}

TEST_F(Loader, NameWithFolderLoadsFromThatFolderOnly) {
    setenv("MORVIK_LIBDIR", "", 1);
    ExpectLoads((TestSupport::ComponentDir() / "TestLib.dll").string());

    // Windows folders live below the machine root, found without regard to case.
    Plant("drives/c/Program Files/Morvik/libtestlib.so");
    Plant("unc/Server/Share/Tools/libtestlib.so");
    ExpectLoads("C:\\Program Files\\Morvik\\TestLib.dll");
    ExpectLoads("c:/PROGRAM FILES/morvik/TestLib.dll");
    ExpectLoads("\\\\server\\share\\tools\\TestLib.dll");
    ExpectLoads("C:\\Program Files\\Morvik\\..\\MORVIK\\.\\TestLib.dll");
    ExpectLoads("\\\\server\\share\\tools\\..\\Tools\\TestLib.dll");

    // Nothing outside the drive's folder is reachable through a Windows path:
    // ".." above the root of the drive or share is refused, as for every
    // Windows path of the machine.
    Plant("libtestlib.so");
    Plant("drives/libtestlib.so");
    for (const char* name : {"C:\\..\\TestLib.dll", "C:\\..\\..\\..\\TestLib.dll", "\\\\..\\..\\TestLib.dll",
                             "\\\\server\\..\\TestLib.dll", "C:\\Program Files\\TestLib.dll",
                             "C:\\..\\..\\Program Files\\Morvik\\.\\TestLib.dll",
                             "\\\\server\\share\\..\\..\\Tools\\TestLib.dll", "\\\\server\\TestLib.dll"})
        ExpectFails(name, ERROR_MOD_NOT_FOUND);

    // A relative folder would depend on the current folder: refused even where
    // the library folder holds it.
    setenv("MORVIK_LIBDIR", (root / "drives").c_str(), 1);
    for (const char* name :
         {"c\\Program Files\\Morvik\\TestLib.dll", "..\\drives\\TestLib.dll", "C:TestLib.dll"})
        ExpectFails(name, ERROR_MOD_NOT_FOUND);
}

TEST_F(Loader, ALinkOutOfTheDriveIsRefused) {
    setenv("MORVIK_LIBDIR", "", 1);
    // A folder and a file below C:\ that lead to a copy outside the drive's folder.
    Plant("outside/libtestlib.so");
    fs::create_directories(root / "drives/c/Program Files/Morvik/Tools");
    fs::create_directory_symlink(root / "outside", root / "drives/c/Program Files/Morvik/Plugins");
    fs::create_symlink(root / "outside/libtestlib.so",
                       root / "drives/c/Program Files/Morvik/Tools/libtestlib.so");
    for (const char* name : {"C:\\Program Files\\Morvik\\Plugins\\TestLib.dll",
                             "c:\\program files\\morvik\\plugins\\TestLib.dll",
                             "C:\\Program Files\\Morvik\\Tools\\TestLib.dll"}) {
        ExpectFails(name, ERROR_MOD_NOT_FOUND);
        std::string why = LoadLibraryFailure();
        EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
        EXPECT_NE(why.find("out of drive C:"), std::string::npos) << why;
        EXPECT_NE(why.find(name), std::string::npos) << why;
    }

    fs::create_directories(root / "unc/Server/Share");
    fs::create_directory_symlink(root / "outside", root / "unc/Server/Share/Ext");
    ExpectFails("\\\\server\\share\\ext\\TestLib.dll", ERROR_MOD_NOT_FOUND);
    EXPECT_NE(LoadLibraryFailure().find("out of share \\\\server\\share"), std::string::npos)
        << LoadLibraryFailure();

    // A link that stays on the drive is followed, as every Windows path follows it.
    Plant("drives/c/Program Files/Morvik/libtestlib.so");
    fs::create_directory_symlink("Program Files/Morvik", root / "drives/c/Agent");
    ExpectLoads("C:\\agent\\TestLib.dll");
}

TEST_F(Loader, LoadsFromADriveMappedToAHostFolder) {
    setenv("MORVIK_LIBDIR", "", 1);
    fs::path host = root / "host/data";
    Plant("host/data/Tools/libtestlib.so");
    Plant("drives/e/Tools/libtestlib.so"); // not E:, whose folder is elsewhere
    root.WriteFile("machine.ini", "[Drives]\r\nD=fixed:" + host.string() +
                                      "\r\nE=removable:" + (root / "no-stick").string() + "\r\n");
    ExpectLoads("D:\\tools\\TestLib.dll");
    ExpectLoads("d:\\Tools\\..\\TOOLS\\TestLib.dll");

    // A drive without media, a drive the machine has not, a missing folder, ".." above
    // the mapped root: not found, and why.
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"E:\\Tools\\TestLib.dll", "drive E: is not ready"},
        {"Q:\\Tools\\TestLib.dll", "no drive Q:"},
        {"D:\\Missing\\TestLib.dll", "no folder D:\\Missing"},
        {"D:\\..\\data\\Tools\\TestLib.dll", "above the root"},
    };
    for (const auto& c : cases) {
        ExpectFails(c.name, ERROR_MOD_NOT_FOUND);
        EXPECT_NE(LoadLibraryFailure().find(c.why), std::string::npos) << LoadLibraryFailure();
    }
}

namespace {
bool familyExportAvailable = false;
bool FamilyExportAvailable() {
    return familyExportAvailable;
}
int SystemSeven() {
    return 7;
}
} // namespace

TEST_F(Loader, SystemLibrariesAreTablesOfPlatformFunctions) {
    // A planted file of the same name never stands in for a system library.
    Plant("planted/libkernel32.so");
    setenv("MORVIK_LIBDIR", (root / "planted").c_str(), 1);

    HMODULE kernel = LoadLibrary("KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(LoadLibrary("kernel32"), kernel);
    EXPECT_EQ(LoadLibrary("C:\\WINDOWS\\system32\\Kernel32.dll"), kernel);
    EXPECT_EQ(GetProcAddress(kernel, "CreateTimerQueueTimer"),
              reinterpret_cast<FARPROC>(static_cast<PFN_CreateTimerQueueTimer>(&CreateTimerQueueTimer)));
    EXPECT_EQ(GetProcAddress(kernel, "DeleteTimerQueueTimer"),
              reinterpret_cast<FARPROC>(static_cast<PFN_DeleteTimerQueueTimer>(&DeleteTimerQueueTimer)));
    for (const char* name : {"TestAdd", "createtimerqueuetimer", "GetSystemWindowsDirectoryW"}) {
        EXPECT_EQ(GetProcAddress(kernel, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    EXPECT_TRUE(FreeLibrary(kernel));
    EXPECT_NE(GetProcAddress(kernel, "CreateTimerQueueTimer"), nullptr); // system libraries stay

    for (const char* name : {"SHELL32.DLL", "advapi32.dll", "IpHlpApi"})
        EXPECT_NE(LoadLibrary(name), nullptr) << name;
    ExpectFails("USER32.DLL", ERROR_MOD_NOT_FOUND);

    // Exports registered by platform files, some only on one family of machines.
    auto seven = reinterpret_cast<FARPROC>(&SystemSeven);
    EXPECT_FALSE(RegisterSystemExport("USER32.DLL", "SystemSeven", seven));
    EXPECT_FALSE(RegisterSystemExport("ADVAPI32.DLL", nullptr, seven));
    EXPECT_TRUE(RegisterSystemExport("advapi32", "SystemSeven", seven, &FamilyExportAvailable));
    HMODULE advapi = LoadLibrary("ADVAPI32.DLL");
    familyExportAvailable = false; // as the family of another run of this test left it
    EXPECT_EQ(GetProcAddress(advapi, "SystemSeven"), nullptr);
    familyExportAvailable = true;
    auto function = reinterpret_cast<int (*)()>(GetProcAddress(advapi, "SystemSeven"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(), 7);
}
