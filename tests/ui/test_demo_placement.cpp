// SPDX-License-Identifier: MIT
// Where the demo puts its two windows: both whole on the screen and apart,
// side by side whenever the screen is wide enough for both. The binary runs
// offscreen on a 1280x720 screen of its own, which it writes before Qt starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <QApplication>
#include <QScreen>

#include "device/Clock.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "ui/demo/ControlWindow.h"

namespace {
// The frames the demo's windows have on the offscreen platform (2 px margins).
const QSize MAIN_FRAME(781, 377);
const QSize CONTROL_FRAME(370, 124);

// Where a dialog without a parent comes up: centred in the available area.
QRect Centred(const QRect& available, const QSize& size)
{
    return QRect(available.x() + (available.width() - size.width()) / 2,
                 available.y() + (available.height() - size.height()) / 2, size.width(), size.height());
}

bool SideBySide(const QRect& a, const QRect& b)
{
    const bool apartInX = a.right() < b.left() || b.right() < a.left();
    const bool overlapInY = a.top() <= b.bottom() && b.top() <= a.bottom();
    return apartInX && overlapInY;
}

struct PlacementCase {
    const char* name;
    QRect available;
    QRect mainFrame;
    bool sideBySide;  // else one above the other, or (bothFit false) overlapping
    bool mainMoves;
    bool bothFit = true;
};

std::string Text(const QRect& r)
{
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

std::ostream& operator<<(std::ostream& os, const PlacementCase& c)
{
    return os << c.name;
}

class DemoPlacementTable : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(DemoPlacementTable, BothWholeOnScreenAndApart)
{
    const PlacementCase& c = GetParam();
    const DemoWindowPlaces places = PlaceDemoWindows(c.available, c.mainFrame, CONTROL_FRAME);
    const QRect main(places.main, c.mainFrame.size());
    const QRect control(places.control, CONTROL_FRAME);
    SCOPED_TRACE(::testing::Message() << "available " << Text(c.available) << ", main " << Text(main) << ", control "
                                      << Text(control));

    EXPECT_TRUE(c.available.contains(control));
    EXPECT_EQ(places.main != c.mainFrame.topLeft(), c.mainMoves);
    if (c.bothFit) {
        EXPECT_TRUE(c.available.contains(main));
        EXPECT_FALSE(main.intersects(control));
        EXPECT_EQ(SideBySide(main, control), c.sideBySide);
    } else {
        // Wider than the screen: its top left corner, and so its title bar, stays on it.
        EXPECT_TRUE(c.available.contains(places.main));
    }
}

const QRect FULL_HD(0, 0, 1920, 1080);
// A second monitor right of the first, with a 32 px panel along its top.
const QRect SECOND(1920, 32, 1280, 688);

INSTANTIATE_TEST_SUITE_P(
    Screens, DemoPlacementTable,
    ::testing::Values(
        PlacementCase{"hd_1280x720", QRect(0, 0, 1280, 720), Centred(QRect(0, 0, 1280, 720), MAIN_FRAME), true, true},
        PlacementCase{"wxga_1280x800", QRect(0, 0, 1280, 800), Centred(QRect(0, 0, 1280, 800), MAIN_FRAME), true, true},
        PlacementCase{"full_hd_1920x1080", FULL_HD, Centred(FULL_HD, MAIN_FRAME), true, false},
        PlacementCase{"xga_1024x768", QRect(0, 0, 1024, 768), Centred(QRect(0, 0, 1024, 768), MAIN_FRAME), false,
                      false},
        PlacementCase{"svga_800x600", QRect(0, 0, 800, 600), Centred(QRect(0, 0, 800, 600), MAIN_FRAME), false, true},
        PlacementCase{"main_at_right_edge", FULL_HD, QRect(QPoint(1100, 300), MAIN_FRAME), true, false},
        PlacementCase{"main_partly_off_left", FULL_HD, QRect(QPoint(-200, 300), MAIN_FRAME), true, true},
        PlacementCase{"second_monitor_with_panel", SECOND, Centred(SECOND, MAIN_FRAME), true, true},
        PlacementCase{"vga_640x480", QRect(0, 0, 640, 480), Centred(QRect(0, 0, 640, 480), MAIN_FRAME), false, true,
                      false}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// The demo's own windows, placed as the demo places them, on the 1280x720 screen.
TEST(DemoPlacement, DemoWindowsSideBySideOn1280x720)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 720))
        << "the offscreen platform did not take the screen configuration";
    CVirtualHidBus bus;
    CVirtualClock clock;
    CRQ5170_UPGRADEDlg dlg(bus, clock);
    CControlWindow control(bus);
    dlg.show();
    PlaceDemoWindows(dlg, control);
    control.show();
    QApplication::processEvents();

    const QRect available = dlg.screen()->availableGeometry();
    const QRect main = dlg.frameGeometry();
    const QRect frame = control.frameGeometry();
    SCOPED_TRACE(::testing::Message() << "main " << Text(main) << ", control " << Text(frame));
    EXPECT_TRUE(available.contains(main));
    EXPECT_TRUE(available.contains(frame));
    EXPECT_TRUE(SideBySide(main, frame));
    dlg.Shutdown();
}
}  // namespace

int main(int argc, char** argv)
{
    char dir[] = "/tmp/q7-demo-placement-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string config = std::string(dir) + "/screen.json";
    std::ofstream(config) << R"({"windowFrameMargins": true, "screens": [{"name": "Screen720", "x": 0, "y": 0,)"
                             R"( "width": 1280, "height": 720, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    // The window records every run: never into the history of whoever runs the tests.
    setenv("XDG_STATE_HOME", dir, 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
