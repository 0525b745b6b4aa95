// SPDX-License-Identifier: MIT
// Window tests run offscreen with one QApplication for the whole binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>

#include "WindowFixture.h"
#include "common/TempDir.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The window records every run: never into the history of whoever runs the tests.
    const std::string state = Utf8(NewTempDir("q7-ui-state"));
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    CUiLog::Install();
    return RUN_ALL_TESTS();  // the state folder goes as the program ends
}
