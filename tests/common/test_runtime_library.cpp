/*
 * Checks that CRuntimeLibrary loads its library on first need, raises CSystemException with the
 * system's code when that fails, and releases the library on destruction. RaisedBy hands the
 * exception back for inspection. TestLibIsMapped asks the dynamic loader directly, so loading and
 * release are confirmed apart from what IsLoaded reports.
 */
#include "common/exception.h"
#include "common/runtime_library.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace Common;

namespace {

// Runs the action and returns the CSystemException it raises.
template <class Action>
CSystemException RaisedBy(Action action) {
    try {
        action();
    } catch (const CSystemException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return CSystemException(0);
}

bool TestLibIsMapped() {
    // RTLD_NOLOAD gives a handle only if the library is already mapped. That handle counts as a
    // reference, so it must be closed or the library would stay mapped.
    void* dl = dlopen((TestSupport::ComponentDir() / "libtestlib.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl != nullptr)
        dlclose(dl);
    return dl != nullptr;
}

} // namespace

TEST(RuntimeLibrary, MissingLibraryOrFunctionRaisesWithTheLastError) {
    TestSupport::TempRoot root;
    CRuntimeLibrary missing("Missing.dll");
    // GetFunction loads the library first, so both calls fail with the same code and context.
    for (auto e : {RaisedBy([&] { missing.Load(0); }), RaisedBy([&] { missing.GetFunction("TestAdd"); })}) {
        EXPECT_EQ(e.Code(), 126u);
        EXPECT_EQ(e.Context().str(), "Library:: Can not load library Missing.dll..\n");
        EXPECT_EQ(e.Message().str(), "The specified module could not be found.");
    }
    EXPECT_FALSE(missing.IsLoaded());

    CRuntimeLibrary lib("TestLib.dll");
    auto e = RaisedBy([&] { lib.GetFunction("Nope"); });
    EXPECT_EQ(e.Code(), 127u);
    EXPECT_EQ(e.Context().str(), "Library:: Can not load function Nope..\n");
    EXPECT_TRUE(lib.IsLoaded()); // the library itself was found
}

TEST(RuntimeLibrary, LoadsOnFirstUseAndFreesOnDestruction) {
    TestSupport::TempRoot root;
    {
        CRuntimeLibrary lib("TestLib.dll");
        EXPECT_FALSE(lib.IsLoaded());
        auto add = lib.GetFunctionAs<int (*)(int, int)>("TestAdd");
        EXPECT_TRUE(lib.IsLoaded());
        EXPECT_EQ(add(1, 2), 3);
        lib.Load(0x8); // already loaded: nothing changes
        EXPECT_EQ(lib.GetFunctionAs<int (*)(int, int)>("TestAdd"), add);
        EXPECT_TRUE(TestLibIsMapped());
    }
    // Checked after the block, once the destructor has run.
    EXPECT_FALSE(TestLibIsMapped());

    CRuntimeLibrary kernel("KERNEL32.DLL");
    kernel.Load(0);
    EXPECT_NE(kernel.GetFunction("CreateTimerQueueTimer"), nullptr);
    EXPECT_NE(kernel.GetFunction("DeleteTimerQueueTimer"), nullptr);
}
