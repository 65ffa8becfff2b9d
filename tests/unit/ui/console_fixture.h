// For tests that make consoles of their own: each case starts from an empty display, whatever consoles and
// listeners the cases before it left (display devices keep theirs for the process); the consoles that the case
// made go when it ends, and what was there before comes back.

#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/zom/object.h"
#include "ui/console.h"

namespace zova {

class ConsoleTest : public testing::Test {
protected:
    ConsoleTest() : before_(zova_display_set_aside()) {}
    ~ConsoleTest() override {
        // Newest first, so that each one goes from the end of the list.
        std::vector<ZovaConsole*> now = consoles();
        for (auto con = now.rbegin(); con != now.rend(); ++con) {
            if ((*con)->parent) {
                object_unparent(*con);
            }
            object_unref(*con);
        }
        zova_display_put_back(std::move(before_));
    }

    /// The consoles in the order of their numbers.
    static std::vector<ZovaConsole*> consoles() {
        std::vector<ZovaConsole*> all;
        for (unsigned i = 0; ZovaConsole* con = zova_console_lookup_by_index(i); i++) {
            all.push_back(con);
        }
        return all;
    }

private:
    DisplaySetAside before_;
};

}  // namespace zova
