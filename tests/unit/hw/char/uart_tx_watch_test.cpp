// The UARTs whose transmit side waits for room in the character device: one removed while a byte waits leaves no
// watch behind, so the room that comes later reaches no freed device, and the bytes that wait share one watch.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "schema/char.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {
namespace {

struct UartCase {
    const char* type;
    /// Register writes that let the transmitter send, then the write of the byte.
    std::vector<std::pair<hwaddr, uint32_t>> writes;
};

class UartTxWatchTest : public SysBusDeviceTest, public testing::WithParamInterface<UartCase> {
protected:
    UartTxWatchTest() {
        EXPECT_NE(mkdtemp(dir), nullptr);
        base = std::string(dir) + "/p";
        EXPECT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
        EXPECT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
        // The reading end, filled so that the device's first byte must wait.
        out = open((base + ".out").c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(out, 0);
        char block[4096] = {};
        while (::write(out, block, sizeof block) > 0) {
        }
        ChardevHostdev pipe;
        pipe.device = base;
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_PIPE, .u = pipe}, &error_abort);
    }
    ~UartTxWatchTest() override {
        drop_device();
        zmp_chardev_remove(id, &error_abort);
        close(out);
        unlink((base + ".in").c_str());
        unlink((base + ".out").c_str());
        rmdir(dir);
    }

    char dir[32] = "/tmp/uart-watch-XXXXXX";
    std::string base;
    std::string id = "uart-watch-pipe";
    int out = -1;
};

TEST_P(UartTxWatchTest, ARemovedUartLeavesNoTransmitWatch) {
    const UartCase& c = GetParam();
    dev = sysbus_new(c.type);
    zdev_prop_set_chr(dev, "chardev", zova_chr_find(id));
    ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
    device_cold_reset(dev);
    mr = sysbus_mmio_get_region(dev, 0);

    // The sources that the byte's write makes are the transmit watch's.
    const guint probe = g_idle_add([](void*) { return gboolean(G_SOURCE_REMOVE); }, nullptr);
    g_source_remove(probe);
    for (const auto& [offset, value] : c.writes) {
        write(offset, value);
    }
    std::vector<guint> made;
    for (guint tag = probe + 1; tag <= probe + 16; tag++) {
        if (g_main_context_find_source_by_id(nullptr, tag)) {
            made.push_back(tag);
        }
    }
    ASSERT_FALSE(made.empty()) << "the byte did not wait";

    drop_device();
    for (const guint tag : made) {
        EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr) << tag - probe;
    }
    // Room comes, and nothing sends the byte any more.
    char block[4096];
    while (::read(out, block, sizeof block) > 0) {
    }
    for (int i = 0; i < 100; i++) {
        g_main_context_iteration(nullptr, false);
    }
    char ch = 0;
    EXPECT_EQ(::read(out, &ch, 1), -1);
}

TEST_P(UartTxWatchTest, BytesThatWaitShareOneWatch) {
    const UartCase& c = GetParam();
    dev = sysbus_new(c.type);
    zdev_prop_set_chr(dev, "chardev", zova_chr_find(id));
    ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
    device_cold_reset(dev);
    mr = sysbus_mmio_get_region(dev, 0);

    const guint probe = g_idle_add([](void*) { return gboolean(G_SOURCE_REMOVE); }, nullptr);
    g_source_remove(probe);
    const auto sources = [probe] {
        int n = 0;
        for (guint tag = probe + 1; tag <= probe + 256; tag++) {
            n += g_main_context_find_source_by_id(nullptr, tag) != nullptr;
        }
        return n;
    };
    for (const auto& [offset, value] : c.writes) {
        write(offset, value);
    }
    const int first = sources();
    ASSERT_GT(first, 0) << "the byte did not wait";
    // More bytes for the same stalled peer, as a driver that ignores the status writes them: the watch of the
    // first one waits for them all.
    const auto [data, byte] = c.writes.back();
    for (int i = 0; i < 40; i++) {
        write(data, byte);
    }
    EXPECT_EQ(sources(), first);
}

INSTANTIATE_TEST_SUITE_P(
    Uarts, UartTxWatchTest,
    testing::Values(UartCase{"bcm2835-aux", {{0x40, 'x'}}},                  // AUX_MU_IO
                    UartCase{"kd7354a.uart", {{0x00, 'x'}}},                 // transmit
                    UartCase{"imx.serial", {{0x40, 'x'}}},                   // UTXD, the transmitter on at reset
                    UartCase{"stm32f2xx-usart", {{0x04, 'x'}}},              // DR
                    UartCase{"exynos4210.uart", {{0x20, 'x'}}},              // UTXH
                    UartCase{"digic-uart", {{0x00, 'x'}}},                   // TX
                    UartCase{"pxa2xx-fir", {{0x00, 0x09}, {0x0c, 'x'}}},     // ICCR0 with ITR and TXE, ICDR
                    UartCase{"xlnx.xps-uartlite", {{0x04, 'x'}}},            // TX
                    UartCase{"cadence_uart", {{0x00, 0x14}, {0x30, 'x'}}}),  // CR with RX and TX on, FIFO
    NameByDeviceType{});

}  // namespace
}  // namespace zova
