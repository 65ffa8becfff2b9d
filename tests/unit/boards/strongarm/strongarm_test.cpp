// The StrongARM UART and SSP saved state: a stream whose ring start or length lies outside its FIFO is refused,
// and one at the edges loads.

#include <utility>
#include <vector>

#include "boards/strongarm/strongarm.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {
namespace {

class StrongArmStateTest : public SysBusDeviceTest {
protected:
    /// Saves a fresh device, writes value at each byte given and loads the result back.
    int load_damaged(const char* type, size_t length, size_t at, uint8_t value) {
        dev = sysbus_new(type);
        EXPECT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        EXPECT_EQ(bytes.size(), length);
        bytes.push_back(0);  // the end of the subsections
        bytes.at(at) = value;
        const int result =
            load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
        drop_device();
        return result;
    }
};

TEST_F(StrongArmStateTest, LoadRefusesRingsOutsideTheFifos) {
    struct Case {
        const char* type;
        size_t length;  // of the saved state
        const char* field;
        size_t at;
        uint8_t good, bad;
    };
    // The UART: control, divisor, control 3 and status, the 8-byte transmit ring with its start and length,
    // the 12-entry receive ring with its start and length, the break flag. The SSP: two control words, the
    // status, the 8-entry receive ring, its start and length.
    const Case cases[] = {
        {TYPE_STRONGARM_UART, 42, "tx_start", 13, 7, 8},   {TYPE_STRONGARM_UART, 42, "tx_len", 14, 8, 9},
        {TYPE_STRONGARM_UART, 42, "rx_start", 39, 11, 12}, {TYPE_STRONGARM_UART, 42, "rx_len", 40, 12, 13},
        {TYPE_STRONGARM_SSP, 24, "rx_start", 22, 7, 8},    {TYPE_STRONGARM_SSP, 24, "rx_level", 23, 8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.field);
        EXPECT_EQ(load_damaged(c.type, c.length, c.at, c.good), 0);
        EXPECT_NE(load_damaged(c.type, c.length, c.at, c.bad), 0);
        EXPECT_NE(load_damaged(c.type, c.length, c.at, 0xff), 0);
    }
}

}  // namespace
}  // namespace zova
