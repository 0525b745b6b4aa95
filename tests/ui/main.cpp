// Window tests run offscreen with one QApplication for the whole binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>

#include "WindowFixture.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    CUiLog::Install();
    return RUN_ALL_TESTS();
}
