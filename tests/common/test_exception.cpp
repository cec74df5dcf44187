/*
 * Checks the text an exception carries: its code, the message belonging to that code, and the
 * context lines added by handlers or by the raise functions. Report joins these parts under a
 * title.
 */
#include "common/exception.h"

#include <gtest/gtest.h>

using namespace Common;

TEST(Exception, CodeZeroHasNoCodeLineAndEmptyMessage) {
    CSystemException e(0);
    EXPECT_TRUE(e.Message().IsEmpty());
    EXPECT_EQ(e.Report().str(), "SYSTEM ERROR:\n\n");
}

TEST(Exception, ContextIsNewestFirst) {
    CSystemException e(5);
    // AddContext returns the exception, so calls can be chained; B goes in front of A.
    e.AddContext("A").AddContext("B");
    EXPECT_EQ(e.Context().str(), "B\nA\n");
    EXPECT_EQ(e.Report().str(), "SYSTEM ERROR:\nB\nA\n\nCode: 5 (0x00000005)\nAccess is denied.");
}

TEST(Exception, AccessViolationPrintsSignedCode) {
    // Read as a signed 32-bit number, 0xC0000005 is 3221225477 - 4294967296 = -1073741819.
    CWin32Exception e(0xC0000005);
    EXPECT_NE(e.Report().str().find("Code: -1073741819 (0xC0000005)"), std::string::npos);
    EXPECT_STREQ(CWin32Exception(0xC0001234).Message().c_str(), "Unknown exception");
}

TEST(Exception, RaiseFormsTheContextLines) {
    try {
        // The empty argument leaves a space at the end of the text, and the added full stop
        // follows it.
        RaiseSystemError(2, "Registry", CAnsiString::Formatted("Opening key. %s", "").c_str());
        FAIL();
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Context().str(), "Registry: Opening key. .\n");
        EXPECT_EQ(e.Code(), 2u);
    }
    try {
        RaiseSystemError(126, "Library:", "Can not load library Sealkit.dll.");
        FAIL();
    } catch (const CStructException& e) {
        EXPECT_EQ(e.Context().str(), "Library:: Can not load library Sealkit.dll..\n");
    }
}

TEST(Exception, FileErrorsAreSystemExceptions) {
    try {
        // The path is appended to the action after one space.
        RaiseFileError(3, "Copying file", "C:\\Agent\\Rules.rls");
        FAIL();
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Context().str(), "File: Copying file C:\\Agent\\Rules.rls.\n");
        EXPECT_STREQ(e.Title(), "SYSTEM");
        EXPECT_EQ(e.Message().str(), "The system cannot find the path specified.");
    }
}
