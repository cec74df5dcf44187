#include "ipc/pipe_library.h"
#include "platform/base/errors.h"
#include "platform/loader/com.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace Platform;

TEST(ComGuid, TextFormsAndRefusals) {
    const GUID id{0x861AC3EA, 0xA2A6, 0x4967, {0xB1, 0xDC, 0x3E, 0x48, 0x1D, 0xD5, 0x60, 0x84}};
    EXPECT_EQ(GuidToString(id), "{861AC3EA-A2A6-4967-B1DC-3E481DD56084}");
    GUID read;
    ASSERT_TRUE(GuidFromString("{861ac3ea-a2a6-4967-b1dc-3e481dd56084}", &read));
    EXPECT_EQ(read, id);
    // In turn: empty, no braces, a digit short, a digit over, X for a dash, G for a digit.
    for (const char* bad :
         {"", "861AC3EA-A2A6-4967-B1DC-3E481DD56084", "{861AC3EA-A2A6-4967-B1DC-3E481DD5608}",
          "{861AC3EA-A2A6-4967-B1DC-3E481DD560845}", "{861AC3EAXA2A6-4967-B1DC-3E481DD56084}",
          "{861AC3EA-A2A6-4967-B1DC-3E481DD5608G}"})
        EXPECT_FALSE(GuidFromString(bad, &read)) << bad;
}

TEST(ComInit, CountsPerThread) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    HRESULT other = E_FAIL;
    // A new thread starts from zero, so it gets S_OK while this one already stands at two.
    std::thread([&] {
        other = CoInitialize(nullptr);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    // Twice, because the call that gave S_FALSE counted as well.
    CoUninitialize();
    CoUninitialize();
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(IPCLib::CLSID_Pipe, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
}

TEST(ComCreate, ByProgIdFromTheRegisteredLibrary) {
    TestSupport::TempRoot root;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"IPC.Pipe", &clsid), CO_E_CLASSSTRING); // not registered yet
    ASSERT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
    ASSERT_EQ(CLSIDFromProgID(u"ipc.pipe", &clsid), S_OK);
    EXPECT_EQ(clsid, IPCLib::CLSID_Pipe);

    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid()), S_OK);
    EXPECT_EQ(OleRun(unknown.Get()), S_OK);
    ComPtr<IPCLib::IPipe> pipe;
    EXPECT_EQ(unknown->QueryInterface(IPCLib::IID_IPipe, pipe.OutVoid()), S_OK);
    ComPtr<IPCLib::IMultiPipeServer> wrong;
    EXPECT_EQ(unknown->QueryInterface(IPCLib::IID_IMultiPipeServer, wrong.OutVoid()), E_NOINTERFACE);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(unknown->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IPCLib::DIID__IMultiPipeServerEvents, point.Out()),
              CONNECT_E_NOCONNECTION);
    EXPECT_EQ(container->FindConnectionPoint(IPCLib::DIID__IPipeEvents, point.Out()), S_OK);
    // Nothing was advised, so 1 names no connection of this point.
    EXPECT_EQ(point->Unadvise(1), CONNECT_E_NOCONNECTION);

    // Classes whose library is missing or is no class library.
    const GUID missing{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const GUID plain{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
    // Registering does not need a usable library: both calls succeed, and the failure comes at
    // creation, with a code of its own for each case.
    ASSERT_EQ(RegisterInprocServer("Test.Missing", missing, "NoSuch.dll"), 0u);
    ASSERT_EQ(RegisterInprocServer("Test.Plain", plain, "TestLib.dll"), 0u);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_DLLNOTFOUND);
    EXPECT_EQ(CoCreateInstance(plain, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_ERRORINDLL);
    const GUID unknownClass{9, 9, 9, {9}};
    EXPECT_EQ(CoCreateInstance(unknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
}

TEST(ComCheckResult, FailedResultsRaise) {
    EXPECT_EQ(CheckResult(S_FALSE), S_FALSE);
    try {
        CheckResult(HResultFromWin32(ERROR_PIPE_BUSY));
        FAIL() << "no error raised";
    } catch (const ComError& error) {
        // ERROR_PIPE_BUSY is 231, hexadecimal E7, set below the 8007 that marks a failed Win32
        // result.
        EXPECT_EQ(static_cast<std::uint32_t>(error.Error()), 0x800700E7u);
        EXPECT_EQ(error.ErrorMessage(), "All pipe instances are busy.");
    }
}

} // namespace

TEST(AnsiCodePage, TextsConvertBothWaysInTheMachinesPage) {
    TestSupport::TempRoot root;
    struct Case {
        const char* setting; // machine.ini [System] CodePage
        unsigned page;
        std::string ansi;     // the 8-bit text
        std::u16string utf16; // and the same in UTF-16
    } cases[] = {
        {"", 1252, "Caf\xE9 \x80", u"Caf\u00E9 \u20AC"},
        {"1252", 1252, "Caf\xE9 \x80", u"Caf\u00E9 \u20AC"},
        {"1250", 1250, "\x8A", u"\u0160"},
        {"65001", 65001, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"Caf\u00E9 \u20AC \U0001F600"},
        {"99999", 1252, "\xE9", u"\u00E9"}, // a page the machine does not know
        {"cp850", 1252, "\xE9", u"\u00E9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        root.WriteFile("machine.ini", std::string("[System]\nCodePage=") + c.setting + "\n");
        std::string unknown;
        EXPECT_EQ(Platform::AnsiCodePage(&unknown), c.page);
        EXPECT_EQ(unknown, c.page == 1252 && *c.setting != '\0' && std::string(c.setting) != "1252"
                               ? std::string(c.setting)
                               : std::string());
        EXPECT_EQ(Platform::AnsiToUtf16(c.ansi), c.utf16);
        EXPECT_EQ(Platform::Utf16ToAnsi(c.utf16), c.ansi);
    }
    // What a page cannot hold: "?" one way, U+FFFD the other.
    root.WriteFile("machine.ini", "[System]\nCodePage=1252\n");
    EXPECT_EQ(Platform::Utf16ToAnsi(u"a\u4E2Db\xD800"
                                    u"c"),
              "a?b?c");
    EXPECT_EQ(Platform::AnsiToUtf16("a\x81z"), u"a\uFFFDz");
    root.WriteFile("machine.ini", "[System]\nCodePage=65001\n");
    EXPECT_EQ(Platform::AnsiToUtf16("a\xC3z\xE2\x82"), u"a\uFFFDz\uFFFD\uFFFD");
}
