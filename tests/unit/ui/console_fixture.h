// For tests that make consoles of their own: the consoles that a case made go when it ends, so that the next
// case finds the numbering that the ones before it left.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/zom/object.h"
#include "ui/console.h"

namespace zova {

class ConsoleTest : public testing::Test {
protected:
    ConsoleTest() : before_(consoles()) {}
    ~ConsoleTest() override {
        // Newest first, so that each one goes from the end of the list.
        std::vector<ZovaConsole*> now = consoles();
        for (auto con = now.rbegin(); con != now.rend(); ++con) {
            if (std::find(before_.begin(), before_.end(), *con) != before_.end()) {
                continue;
            }
            if ((*con)->parent) {
                object_unparent(*con);
            }
            object_unref(*con);
        }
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
    std::vector<ZovaConsole*> before_;
};

}  // namespace zova
