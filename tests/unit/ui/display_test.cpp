// The display registry's start-up steps: consoles published under /backend, and the udmabuf opener.

#include "ui/display.h"

#include <gtest/gtest.h>

#include "base/zom/object.h"
#include "tests/unit/ui/console_fixture.h"
#include "ui/console.h"

namespace zova {
namespace {

// Checks start-up steps on an empty display: consoles appear in the object tree under their
// number, the udmabuf opener repeats its first result, and a display type without a back end ends
// the program.
class Display : public ConsoleTest {};

TEST_F(Display, ConsolesArePublishedByIndex) {
    ZovaConsole* con = graphic_console_create(nullptr, 0, nullptr, nullptr);
    zova_console_early_setup();
    const std::string path = "/backend/console[" + std::to_string(con->index) + "]";
    EXPECT_EQ(object_resolve_path(path, nullptr), con);
}

// Equality is all that is checked, so the test holds whether or not the host can open the device.
TEST_F(Display, UdmabufIsOpenedOnce) {
    const int first = udmabuf_open_once();
    EXPECT_EQ(udmabuf_open_once(), first);
}

TEST_F(Display, NoBackEndExists) {
    DisplayOptions opts;
    opts.type = DISPLAY_TYPE_DEFAULT;
    EXPECT_FALSE(zova_display_find_default(&opts));
    opts.type = DISPLAY_TYPE_NONE;
    zova_display_early_init(&opts);  // nothing to start
    // The block runs in a child process, so the exit does not end the test program.
    EXPECT_DEATH(
        {
            opts.type = DISPLAY_TYPE_DEFAULT;
            zova_display_early_init(&opts);
        },
        "Display 'default' is not available.");
}

}  // namespace
}  // namespace zova
