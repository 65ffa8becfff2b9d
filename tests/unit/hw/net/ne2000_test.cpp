// The NE2000 core's saved state: a stream whose receive ring would reach past station memory is refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/vmstate/vmstate.h"
#include "hw/net/ne2000.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

TEST(Ne2000State, TheRingMustLieInStationMemory) {
    struct Case {
        uint32_t start, stop;
        int result;
    };
    const Case cases[] = {
        {0x4600, 0x8000, 0}, {0x4000, 0xc000, 0}, {0x4000, 0xff00, -EINVAL}, {0xc100, 0xc000, -EINVAL}};
    for (const Case& c : cases) {
        auto saved = std::make_unique<NE2000State>();
        saved->start = c.start;
        saved->stop = c.stop;
        std::vector<uint8_t> stream =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_ne2000, saved.get(), nullptr); });
        stream.push_back(0);  // no subsection follows
        auto loaded = std::make_unique<NE2000State>();
        EXPECT_EQ(
            load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_ne2000, loaded.get(), 2); }),
            c.result)
            << std::hex << c.start << " " << c.stop;
    }
}

}  // namespace
}  // namespace zova
