// A case that registers saved-state sections and does not remove them leaves them to every later case of the
// process: a full save then runs their hooks on records that are gone. With ZOVA_TEST_SECTIONS=report, each case
// that added sections and left them is named, with the sections, so that one run finds them all.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "base/vmstate/registry.h"

namespace zova {
namespace {

using Section = std::tuple<std::string, uint32_t, const void*>;

std::set<Section> current_sections() {
    std::set<Section> sections;
    for (const SaveStateEntry& se : savevm_entries()) {
        sections.emplace(se.idstr, se.instance_id, se.opaque);
    }
    return sections;
}

class LeftoverSections : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { before_ = current_sections(); }

    void OnTestEnd(const testing::TestInfo& info) override {
        std::string left;
        for (const Section& s : current_sections()) {
            if (!before_.contains(s)) {
                left += " " + std::get<0>(s) + "/" + std::to_string(std::get<1>(s));
            }
        }
        before_.clear();
        if (left.empty()) {
            return;
        }
        fprintf(stderr, "[ SECTIONS ] %s.%s left:%s\n", info.test_suite_name(), info.name(), left.c_str());
        fflush(stderr);
    }

    std::set<Section> before_;
};

// Installed before the cases run.
[[maybe_unused]] const bool leftover_sections_check = [] {
    const char* mode = getenv("ZOVA_TEST_SECTIONS");
    if (mode && strcmp(mode, "report") == 0) {
        testing::UnitTest::GetInstance()->listeners().Append(new LeftoverSections);
    }
    return true;
}();

}  // namespace
}  // namespace zova
