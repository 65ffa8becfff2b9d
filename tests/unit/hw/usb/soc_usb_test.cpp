// The USB register blocks of SoC boards, through their windows: the i.MX USB PHY with its set, clear and toggle
// aliases and soft reset, the DWC3 global registers beside their xHCI, the layouts of the Chipidea and FUSBH200
// EHCI controllers, and the DWC2's registers and host channels without a device. Against a device that answers
// when the test says so, the packets that the DWC2, MUSB and OHCI controllers leave with a device when a channel
// stops, an endpoint halts or an endpoint list skips one.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

/// A full-speed device whose endpoint 1 (IN and OUT) NAKs while told to, and otherwise keeps each packet until
/// the test answers it.
struct HeldUsbDevice : USBDevice {
    bool nak = false;
    std::vector<USBPacket*> held;
    int cancelled = 0;
    int naks = 0;
};

constexpr USBDescEndpoint held_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_OUT | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
};
constexpr USBDescIface held_iface[] = {{.bInterfaceNumber = 0, .bNumEndpoints = 2, .eps = held_eps}};
constexpr USBDescConfig held_config[] = {{.bNumInterfaces = 1, .bConfigurationValue = 1, .nif = 1, .ifs = held_iface}};
constexpr USBDescDevice held_device{
    .bcdUSB = 0x0110, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = held_config};
constexpr const char* held_strings[256] = {};
constexpr USBDesc held_desc{.id = {.idVendor = 0x1234, .idProduct = 0x5678}, .full = &held_device, .str = held_strings};

void held_realize(HeldUsbDevice* s, Error**) { usb_desc_init(s); }

void held_control(HeldUsbDevice* s, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    if (usb_desc_handle_control(s, p, request, value, index, length, data) < 0) {
        p->status = USB_RET_STALL;
    }
}

void held_data(HeldUsbDevice* s, USBPacket* p) {
    if (s->nak) {
        s->naks++;
        p->status = USB_RET_NAK;
        return;
    }
    s->held.push_back(p);
    p->status = USB_RET_ASYNC;
}

void held_cancel(HeldUsbDevice* s, USBPacket* p) {
    std::erase(s->held, p);
    s->cancelled++;
}

void held_class_init(USBDeviceClass* uc) {
    uc->product_name = "held";
    uc->descriptors = &held_desc;
    uc->realize = hook<held_realize>;
    uc->control_request = hook<held_control>;
    uc->data_transfer = hook<held_data>;
    uc->cancel = hook<held_cancel>;
}

const TypeRegistration<HeldUsbDevice, USBDeviceClass> held_type{{
    .name = "unit-test-held-usb",
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<held_class_init>,
}};

/// Answers the oldest packet the device holds: `bytes` of data for IN, then `status`.
void answer(HeldUsbDevice* s, int status, std::string_view bytes = {}) {
    ASSERT_FALSE(s->held.empty());
    USBPacket* p = s->held.front();
    s->held.erase(s->held.begin());
    if (p->pid == USB_TOKEN_IN) {
        usb_packet_copy(p, const_cast<char*>(bytes.data()), std::min(bytes.size(), p->iov.size));
    }
    p->status = status;
    usb_packet_complete(s, p);
}

/// On the controller's first port itself: a controller with one port would otherwise put a hub there.
HeldUsbDevice* plug_held(USBBus* bus) {
    USBDevice* d = usb_device_new("unit-test-held-usb");
    zdev_prop_set_string(d, "port", "1");
    EXPECT_TRUE(usb_realize_device(d, bus, &error_abort));
    return static_cast<HeldUsbDevice*>(d);
}

int64_t held_test_now = 0;

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        BigLockGuard lock;
        set_preferred_target_page_bits(12);
        finalize_target_page_bits();
        // Controllers schedule bottom halves in the main loop.
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
    }
    void start(const char* type, const std::function<void(Device*)>& configure = {}, int region = 0) {
        dev = sysbus_new(type);
        if (configure) {
            configure(dev);
        }
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        device_cold_reset(dev);
        address_space_setup(&as, sysbus_mmio_get_region(dev, region), "test-window");
        ready = true;
    }
    /// Takes the window and the device away.
    void stop() {
        if (std::exchange(ready, false)) {
            address_space_teardown(&as);
        }
        if (dev) {
            object_unparent(std::exchange(dev, nullptr));
        }
        // The space and the device let go of what they hold after a grace period, and the space's last view lets
        // go of the device's regions, and so of the device and its link to the DMA region, a grace period later.
        rcu_drain_callbacks();
        rcu_drain_callbacks();
        if (std::exchange(dma_ready, false)) {
            object_unparent(&dma);
        }
    }
    void TearDown() override { stop(); }
    uint32_t read(hwaddr offset) {
        uint8_t b[4] = {};
        address_space_read_bytes(&as, offset, MEMTXATTRS_UNSPECIFIED, b);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint32_t read_sized(hwaddr offset, unsigned size) {
        return uint32_t(address_space_load(&as, offset, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void write_sized(hwaddr offset, uint32_t value, unsigned size) {
        address_space_store(&as, offset, value, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void write(hwaddr offset, uint32_t value) {
        const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        address_space_write(&as, offset, MEMTXATTRS_UNSPECIFIED, b);
    }

    BigLockGuard lock;
    SysBusDevice* dev = nullptr;
    AddressSpace as;
    bool ready = false;
    MemoryRegion dma;       ///< What the DWC2 reaches, for the tests that give it something.
    MemoryRegion dma_part;  ///< A part of that, which ends with it.
    bool dma_ready = false;
};

TEST_F(Window, UsbPhyAliasesAndSoftReset) {
    start("imx.usbphy");
    EXPECT_EQ(read(0x00), 0x001e1c00u);
    for (hwaddr alias : {0x04, 0x08, 0x0c}) {
        EXPECT_EQ(read(alias), 0x001e1c00u);
    }
    write(0x08, 0x00001c00);  // clear
    write(0x14, 0x00000100);  // set
    write(0x1c, 0x00000001);  // toggle
    EXPECT_EQ(read(0x00), 0x001e0000u);
    EXPECT_EQ(read(0x10), 0x10060706u);
    // The control register's set alias with bit 31 reloads the four registers.
    write(0x38, 0x80000000);
    write(0x34, 0x80000000);
    EXPECT_EQ(read(0x00), 0x001e1c00u);
    EXPECT_EQ(read(0x10), 0x10060607u);
    EXPECT_EQ(read(0x30), 0xc0200000u);
    // Toggling bit 31 off reloads nothing; toggling it on reloads.
    write(0x00, 0x1);
    write(0x3c, 0x80000000);
    EXPECT_EQ(read(0x00), 0x1u);
    write(0x3c, 0x80000000);
    EXPECT_EQ(read(0x00), 0x001e1c00u);
    // Read-only registers; register 0x40 has no aliases.
    write(0x60, 0x1234);
    write(0x80, 0x1234);
    EXPECT_EQ(read(0x60), 0u);
    EXPECT_EQ(read(0x80), 0x04020000u);
    write(0x40, 0x55);
    EXPECT_EQ(read(0x40), 0x55u);
    EXPECT_EQ(read(0x44), 0u);

    // Every word of the bank and past it; the digest was taken from the bank before its registers became a map.
    EXPECT_EQ(register_sweep_digest(register_sweep_transcript({
                  .size = 0x100,
                  .read = [this](hwaddr offset, unsigned) { return read(offset); },
                  .write = [this](hwaddr offset, uint32_t value, unsigned) { write(offset, value); },
                  .reset = [this] { device_cold_reset(dev); },
              })),
              0x327f037ba5cdf930u);
}

TEST_F(Window, Dwc3GlobalRegisters) {
    start("usb_dwc3", [](Device* d) { zdev_prop_set_uint32(d, "DWC_USB3_USERID", 0xcafe0001); });
    EXPECT_EQ(read(0xc120), 0x5533330au);
    write(0xc120, 0);
    EXPECT_EQ(read(0xc120), 0x5533330au);
    EXPECT_EQ(read(0xc140), 0x40204049u);  // host mode
    EXPECT_EQ(read(0xc600), 0x478u);
    // GUID holds the property whatever is written.
    EXPECT_EQ(read(0xc128), 0xcafe0001u);
    write(0xc128, 0x11111111);
    EXPECT_EQ(read(0xc128), 0xcafe0001u);
    // GSTS: only bits 4 and 5 change, written 1 to clear.
    write(0xc118, 0xffffffff);
    EXPECT_EQ(read(0xc118), 0x7e800000u);
    // A core soft reset restores GUSB2PHYCFG but not GUCTL.
    write(0xc200, 0x00000001);
    write(0xc12c, 0x0c808011);
    EXPECT_NE(read(0xc200), 0x40102410u);
    write(0xc110, read(0xc110) | (1 << 11));
    EXPECT_EQ(read(0xc200), 0x40102410u);
    EXPECT_EQ(read(0xc12c), 0x0c808011u);
    // No register at 0xc138; the xHCI capability registers sit at 0.
    EXPECT_EQ(read(0xc138), 0u);
    EXPECT_EQ(read(0x0) & 0xff, 0x40u);
}

TEST_F(Window, ChipideaLayout) {
    start("usb-chipidea");
    EXPECT_EQ(read(0x100) & 0xff, 0x40u);  // CAPLENGTH
    EXPECT_EQ(read(0x104), 1u);            // one port
    EXPECT_EQ(read(0x120), 0x1u);          // device controller registers
    EXPECT_EQ(read(0x124), 0x100u);
    EXPECT_EQ(read(0x140), 0x00080000u);  // USBCMD
    EXPECT_EQ(read(0x184), 0x00001000u);  // the one PORTSC, powered
    EXPECT_EQ(read(0x1a4), 0u);
}

TEST_F(Window, Fusbh200Layout) {
    start("fusbh200-ehci-usb");
    EXPECT_EQ(read(0x00) & 0xff, 0x10u);
    EXPECT_EQ(read(0x30), 0x00001000u);  // PORTSC: the operational registers end at 0x30
    EXPECT_EQ(read(0x34), 0x41u);
    EXPECT_EQ(read(0x40), 0x508u);
    EXPECT_EQ(read(0x38), 0u);
}

// The blocks the system-bus variants add beside the EHCI core, every offset of each in bytes, halfwords and
// words: the FUSBH200's vendor words and the Chipidea's miscellaneous, device controller and endpoint words.
TEST_F(Window, EhciVendorBlocksEveryRegister) {
    struct Block {
        const char* type;
        hwaddr base;
        hwaddr size;
        uint64_t digest[3];
    };
    const Block blocks[] = {
        {"fusbh200-ehci-usb", 0x34, 0x4c, {0xb25100d22d878b81ull, 0x3ae17898e9cf01d9ull, 0xcb15d88808b36984ull}},
        {"usb-chipidea", 0x000, 0x100, {0xac2e68b54b7477cdull, 0xd680d4ba7d858645ull, 0x681a605d68befd8dull}},
        {"usb-chipidea", 0x120, 0x8, {0x635bacacd7e0aca5ull, 0xddfd7a04e799f5adull, 0x8d48681b5d5f3617ull}},
        {"usb-chipidea", 0x1a4, 0x3c, {0xd217745826b2bbcdull, 0x467fbeeebba9a897ull, 0x2447ba2c5787acfcull}},
    };
    for (const Block& b : blocks) {
        for (unsigned n = 0; n < 3; n++) {
            const unsigned access = 1u << n;
            start(b.type);
            const std::string text = register_sweep_transcript({
                .size = b.size,
                .step = access,
                .access = access,
                .read = [&](hwaddr offset, unsigned size) { return read_sized(b.base + offset, size); },
                .write = [&](hwaddr offset, uint64_t value,
                             unsigned size) { write_sized(b.base + offset, uint32_t(value), size); },
                .reset = [this] { device_cold_reset(dev); },
            });
            EXPECT_EQ(register_sweep_digest(text), b.digest[n]) << b.type << " " << b.base << " " << access;
            stop();
        }
    }
}

TEST_F(Window, Dwc2RegistersAndChannels) {
    memory_region_init_container(&dma, nullptr, "dwc2-test-dma", 0x10000);
    dma_ready = true;
    start("dwc2-usb", [this](Device* d) { object_property_set_link(d, "dma-mr", &dma, &error_abort); });
    EXPECT_EQ(read(0x040), 0x4f54294au);  // GSNPSID
    EXPECT_EQ(read(0x048), 0x250dc016u);  // GHWCFG2
    EXPECT_EQ(read(0x014), 0x14000021u);  // GINTSTS
    EXPECT_EQ(read(0x440), 0x00001000u);  // HPRT0: powered, no device
    // Reset requests complete on the next read.
    write(0x010, 0x1);
    EXPECT_EQ(read(0x010), 0x80000000u);
    // The enable of a disabled port cannot be set by a write.
    write(0x440, 0x1004);
    EXPECT_EQ(read(0x440) & 0x4, 0u);
    // Unimplemented ranges read 0.
    EXPECT_EQ(read(0x070), 0u);
    EXPECT_EQ(read(0x600), 0u);
    EXPECT_EQ(read(0x1000), 0u);
    // A channel enabled for no device stays enabled; disabling it halts it.
    write(0x50c, 0x3fff);  // HCINTMSK of channel 0
    write(0x510, (1u << 19) | 64);
    write(0x500, (1u << 31) | 64);
    EXPECT_EQ(read(0x500) >> 31, 1u);
    write(0x500, (1u << 30) | 64);
    EXPECT_EQ(read(0x500) & 0xc0000000u, 0u);
    EXPECT_EQ(read(0x508), 0x2u);  // halted
    EXPECT_EQ(read(0x414), 0x1u);  // HAINT
    // HAINTMSK alone raises nothing; clearing HCINT lowers HAINT.
    write(0x418, 0x1);
    EXPECT_EQ(read(0x014) & (1u << 25), 0u);
    write(0x508, 0x2);
    EXPECT_EQ(read(0x414), 0u);
    // Read-only host registers ignore writes.
    write(0x414, 0xff);
    EXPECT_EQ(read(0x414), 0u);
    // The last bytes of the host block are no channel's, and show nothing of the port.
    EXPECT_EQ(read_sized(0x4fe, 2), 0u);
    EXPECT_EQ(read_sized(0x4fd, 1), 0u);
    write_sized(0x4fe, 0xffff, 2);
    write_sized(0x4ff, 0xff, 1);
    EXPECT_EQ(read(0x440), 0x00001000u);
    EXPECT_EQ(read(0x4fc), 0u);
}

TEST_F(Window, Dwc2ChannelsTransferToADevice) {
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&dma, nullptr, "dwc2-test-ram", 0x10000, &error_abort));
    dma_ready = true;
    start("dwc2-usb", [this](Device* d) { object_property_set_link(d, "dma-mr", &dma, &error_abort); });
    uint8_t* mem = memory_region_get_ram_ptr(&dma);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    ASSERT_NE(usb_create_and_realize(bus, "usb-kbd"), nullptr);
    EXPECT_EQ(read(0x440) & 0x3, 0x3u);  // connected, connect detected
    // Releasing the port reset enables the port and raises the port interrupt.
    write(0x440, 0x1100);
    write(0x440, 0x1000);
    EXPECT_EQ(read(0x440) & 0xc, 0xcu);
    EXPECT_TRUE(read(0x014) & (1u << 24));

    // SETUP of GET_DESCRIPTOR(device) on channel 0, then its data stage on channel 1.
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::copy(std::begin(setup), std::end(setup), mem);
    write(0x50c, 0x3fff);
    write(0x510, (3u << 29) | (1u << 19) | 8);
    write(0x514, 0);
    write(0x500, (1u << 31) | 64);
    EXPECT_EQ(read(0x500) >> 31, 0u);
    EXPECT_EQ(read(0x508), 0x3u);  // complete and halted
    write(0x52c, 0x3fff);
    write(0x530, (2u << 29) | (1u << 19) | 18);
    write(0x534, 0x100);
    write(0x520, (1u << 31) | (1u << 15) | 64);
    EXPECT_EQ(read(0x528), 0x3u);
    EXPECT_EQ(read(0x530) & 0x1fffffff, 0u);  // nothing left
    EXPECT_EQ(read(0x534), 0x112u);           // the DMA address moved on
    EXPECT_EQ(mem[0x100], 18);
    EXPECT_EQ(mem[0x101], 1);
}

TEST_F(Window, Tusb6010AndItsMusbCore) {
    start("tusb6010", nullptr, 1);
    // The window repeats every 4 KiB.
    EXPECT_EQ(read_sized(0x9fc, 4), 0x54059adfu);
    EXPECT_EQ(read_sized(0x19fc, 4), 0x54059adfu);
    EXPECT_EQ(read_sized(0x9d8, 4), 0xa596u);
    // Wrapper registers take 32-bit accesses only.
    EXPECT_EQ(read_sized(0x800, 2), 0u);
    // The core's hardware version, 16 and 8 bits wide.
    EXPECT_EQ(read_sized(0x46c, 2), 0x0590u);
    EXPECT_EQ(read_sized(0x46c, 1), 0x90u);
    EXPECT_EQ(read_sized(0x401, 1), 0x20u);  // power
    // FIFO windows at (value × 8) mod 2048: 0x103 lands where 0x03 does, at 24.
    write_sized(0x40e, 1, 1);  // index: endpoint 1
    write_sized(0x464, 0x103, 2);
    write_sized(0x466, 0x003, 2);
    write_sized(0x424, 0xab, 1);
    EXPECT_EQ(read_sized(0x424, 1), 0xabu);
    // Interrupt sources the guest sets, and the mask.
    write_sized(0x87c, 0, 4);
    write_sized(0x874, 0x10000, 4);
    EXPECT_EQ(read_sized(0x870, 4), 0x10000u);
    write_sized(0x878, 0x10000, 4);
    EXPECT_EQ(read_sized(0x870, 4), 0u);
}

TEST_F(Window, MusbControlTransferThroughTheFifo) {
    start("tusb6010", nullptr, 1);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    ASSERT_NE(usb_create_and_realize(bus, "usb-kbd"), nullptr);
    write_sized(0x460, 1, 1);                // session
    EXPECT_EQ(read_sized(0x460, 1), 0x5du);  // full-speed A-device, VBUS valid, session
    write_sized(0x401, 0x28, 1);             // bus reset
    write_sized(0x40e, 0, 1);
    write_sized(0x464, 0, 2);
    write_sized(0x466, 0, 2);
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    for (uint8_t b : setup) {
        write_sized(0x420, b, 1);
    }
    write_sized(0x502, 0x0a, 2);  // SETUP and TX packet ready
    EXPECT_EQ(read_sized(0x402, 2) & 1, 1u);
    EXPECT_EQ(read_sized(0x502, 2) & 0x02, 0u);
    write_sized(0x502, 0x20, 2);  // request the data stage
    EXPECT_EQ(read_sized(0x502, 2) & 0x01, 1u);
    EXPECT_EQ(read_sized(0x508, 2), 18u);
    EXPECT_EQ(read_sized(0x420, 1), 18u);
    EXPECT_EQ(read_sized(0x420, 1), 1u);
}

TEST_F(Window, MusbSetupForAnEndpointOtherThanTheControlOneGoesNowhere) {
    start("tusb6010", nullptr, 1);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    ASSERT_NE(usb_create_and_realize(bus, "usb-kbd"), nullptr);
    write_sized(0x460, 1, 1);     // session
    write_sized(0x401, 0x28, 1);  // bus reset
    write_sized(0x40e, 0, 1);
    write_sized(0x464, 0, 2);
    write_sized(0x466, 0, 2);
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    auto send_setup = [&] {
        for (uint8_t b : setup) {
            write_sized(0x420, b, 1);
        }
        write_sized(0x502, 0x0a, 2);  // SETUP and TX packet ready
    };
    // Endpoint 0 aimed at the keyboard's endpoint 1: no SETUP can go there, and nothing comes back.
    write_sized(0x50a, 0x01, 1);
    send_setup();
    EXPECT_EQ(read_sized(0x402, 2) & 1, 0u);  // no endpoint 0 interrupt
    EXPECT_EQ(read_sized(0x502, 2) & 0x01, 0u);
}

// An OUT packet for an address where no device answers leaves nothing in the FIFO: the next packet carries only
// its own bytes, and the FIFO's fill position does not grow with every packet that goes nowhere.
TEST_F(Window, MusbPacketThatGoesNowhereLeavesTheFifoEmpty) {
    start("tusb6010", nullptr, 1);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    write_sized(0x460, 1, 1);     // session
    write_sized(0x401, 0x28, 1);  // bus reset
    write_sized(0x510, 8, 2);     // TX maximum packet size of endpoint 1
    write_sized(0x51a, 0x21, 1);  // TX type: bulk, to the device's endpoint 1
    auto send = [&](char fill) {
        for (int i = 0; i < 8; i++) {
            write_sized(0x424, uint8_t(fill), 1);
        }
        write_sized(0x512, 0x01, 2);  // TX packet ready
    };
    write_sized(0x488, 5, 2);  // an address without a device
    for (int round = 0; round < 3; round++) {
        send('a');
    }
    EXPECT_TRUE(held->held.empty());
    write_sized(0x488, 0, 2);  // the device's address
    send('b');
    ASSERT_EQ(held->held.size(), 1u);
    USBPacket* p = held->held.front();
    ASSERT_EQ(p->iov.size, 8u);
    std::string data(8, '\0');
    usb_packet_copy(p, data.data(), data.size());
    EXPECT_EQ(data, "bbbbbbbb");
    answer(held, USB_RET_SUCCESS);
}

// A controller that goes takes its bus off the list of USB buses, whether or not it releases the bus itself:
// the next controller's bus would otherwise be linked to freed memory.
TEST_F(Window, EachControllerTakesItsBusAlong) {
    const struct {
        const char* type;
        std::function<void(Device*)> configure;
        int region;
    } controllers[] = {{"dwc2-usb",
                        [this](Device* d) {
                            memory_region_init_container(&dma, nullptr, "dwc2-bus-test-dma", 0x10000);
                            dma_ready = true;
                            object_property_set_link(d, "dma-mr", &dma, &error_abort);
                        },
                        0},
                       {"usb-chipidea", {}, 0},
                       {"fusbh200-ehci-usb", {}, 0},
                       {"sysbus-ohci", {}, 0},
                       {"tusb6010", {}, 1},
                       // The bus of an embedded xHCI core.
                       {"usb_dwc3", {}, 0}};
    for (const auto& controller : controllers) {
        SCOPED_TRACE(controller.type);
        start(controller.type, controller.configure, controller.region);
        ASSERT_NE(usb_bus_find(-1), nullptr);
        stop();
        EXPECT_EQ(usb_bus_find(-1), nullptr);
    }
}

// A disabled channel is done: the scheduler retries it no more, and the packet it had with the device is
// withdrawn, so that nothing reaches HCDMA after the guest was told that the channel halted.
TEST_F(Window, Dwc2DisabledChannelLeavesNothingWithTheDevice) {
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&dma, nullptr, "dwc2-test-ram", 0x10000, &error_abort));
    dma_ready = true;
    start("dwc2-usb", [this](Device* d) { object_property_set_link(d, "dma-mr", &dma, &error_abort); });
    uint8_t* mem = memory_region_get_ram_ptr(&dma);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    write(0x440, 0x1100);
    write(0x440, 0x1000);
    constexpr uint32_t bulk_in_ep1 = (2u << 18) | (1u << 15) | (1u << 11) | 64;
    for (const bool nak : {true, false}) {
        SCOPED_TRACE(nak ? "retried after a NAK" : "in flight");
        std::fill(mem, mem + 0x400, 0);
        held->nak = nak;
        held->cancelled = 0;
        write(0x508, 0x3fff);
        write(0x50c, 0x3fff);
        write(0x510, (1u << 19) | 8);
        write(0x514, 0x200);
        write(0x500, (1u << 31) | bulk_in_ep1);
        EXPECT_EQ(held->held.size(), nak ? 0u : 1u);
        write(0x500, (1u << 30) | bulk_in_ep1);
        EXPECT_EQ(read(0x500) >> 30, 0u);
        EXPECT_TRUE(read(0x508) & 0x2);  // halted
        EXPECT_EQ(held->cancelled, nak ? 0 : 1);
        // The device has data now; the scheduler runs.
        held->nak = false;
        for (int i = 0; i < 3; i++) {
            aio_poll(zova_get_aio_context(), false);
        }
        EXPECT_TRUE(held->held.empty());
        while (!held->held.empty()) {
            answer(held, USB_RET_SUCCESS, "abcdefgh");
        }
        EXPECT_EQ(mem[0x200], 0);
        EXPECT_EQ(read(0x514), 0x200u);
    }
}

// A device that leaves while it holds a channel's packet takes nothing along: the packet is withdrawn, the channel
// halts with a transaction error, and enabling it again after the device is gone touches nothing of it.
TEST_F(Window, Dwc2DepartingDeviceGivesBackItsPacket) {
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&dma, nullptr, "dwc2-test-ram", 0x10000, &error_abort));
    dma_ready = true;
    start("dwc2-usb", [this](Device* d) { object_property_set_link(d, "dma-mr", &dma, &error_abort); });
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    write(0x440, 0x1100);
    write(0x440, 0x1000);
    constexpr uint32_t bulk_in_ep1 = (2u << 18) | (1u << 15) | (1u << 11) | 64;
    write(0x50c, 0x3fff);
    write(0x510, (1u << 19) | 8);
    write(0x514, 0x200);
    write(0x500, (1u << 31) | bulk_in_ep1);
    ASSERT_EQ(held->held.size(), 1u);
    usb_device_detach(held);
    EXPECT_TRUE(held->held.empty());
    EXPECT_EQ(held->cancelled, 1);
    EXPECT_EQ(read(0x500) >> 31, 0u);
    EXPECT_EQ(read(0x508) & 0x82, 0x82u);  // halted with a transaction error
    object_unparent(held);
    write(0x508, 0x3fff);
    write(0x500, (1u << 31) | bulk_in_ep1);
    EXPECT_EQ(read(0x508), 0u);
}

// A packet that the device answers later, whose DMA address the guest put on the controller's own channel
// registers: the completion copies outside any register handler, and that copy is refused.
TEST_F(Window, Dwc2CompletionCannotWriteIntoItsOwnRegisters) {
    memory_region_init_container(&dma, nullptr, "dwc2-test-dma", 0x10000);
    dma_ready = true;
    start("dwc2-usb", [this](Device* d) { object_property_set_link(d, "dma-mr", &dma, &error_abort); });
    MemoryRegion* regs = sysbus_mmio_get_region(dev, 0);
    memory_region_init_as_alias(&dma_part, &dma, "dwc2-own-registers", regs, 0, memory_region_size(regs));
    memory_region_attach_subregion(&dma, 0x8000, &dma_part);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    write(0x440, 0x1100);
    write(0x440, 0x1000);
    constexpr uint32_t bulk_in_ep1 = (2u << 18) | (1u << 15) | (1u << 11) | 64;
    write(0x50c, 0x3fff);
    write(0x510, (1u << 19) | 8);
    write(0x514, 0x8000 + 0x50c);  // onto HCINTMSK and HCTSIZ of this very channel
    write(0x500, (1u << 31) | bulk_in_ep1);
    ASSERT_EQ(held->held.size(), 1u);
    answer(held, USB_RET_SUCCESS, "abcdefgh");
    for (int i = 0; i < 3; i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(0x50c), 0x3fffu);
    EXPECT_NE(read(0x510) & 0x1fffffff, 0x68676665u & 0x1fffffff);
    memory_region_del_subregion(&dma, &dma_part);
}

// Two endpoints of the controller that read one endpoint of the device: when the first packet halts it, the
// second, queued behind, leaves the device's queue and is reported as stalled.
TEST_F(Window, MusbPacketQueuedBehindAHaltIsTakenOffTheQueue) {
    start("tusb6010", nullptr, 1);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    write_sized(0x460, 1, 1);     // session
    write_sized(0x401, 0x28, 1);  // bus reset
    for (hwaddr ep : {1, 2}) {
        const hwaddr regs = 0x500 + ep * 0x10;
        write_sized(regs + 0x4, 64, 2);    // RX maximum packet size
        write_sized(regs + 0xc, 0x21, 1);  // RX type: bulk, from the device's endpoint 1
        write_sized(regs + 0x6, 0x20, 2);  // request a packet
    }
    ASSERT_EQ(held->held.size(), 1u);  // the second waits in the device's queue
    answer(held, USB_RET_STALL);
    USBEndpoint* uep = usb_ep_get(held, USB_TOKEN_IN, 1);
    EXPECT_TRUE(uep->queue.empty());
    for (hwaddr ep : {1, 2}) {
        SCOPED_TRACE(ep);
        EXPECT_TRUE(read_sized(0x500 + ep * 0x10 + 0x6, 2) & 0x40);  // RX stall
    }
    // The next request reaches the device again.
    write_sized(0x516, 0x20, 2);
    EXPECT_EQ(held->held.size(), 1u);
    answer(held, USB_RET_SUCCESS, "abcd");
    EXPECT_TRUE(read_sized(0x516, 2) & 0x1);  // RX packet ready
    EXPECT_EQ(read_sized(0x518, 2), 4u);
}

// An interrupt IN endpoint whose interval is 0 polls a device that NAKs once a frame, not again at once: resent
// from its own completion, it would otherwise recurse for as long as the device has nothing to say.
TEST_F(Window, MusbInterruptPollWithoutIntervalWaitsAFrame) {
    held_test_now = 1'000'000'000;
    cpu_clock_hooks.virtual_clock_ns = [] { return held_test_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    start("tusb6010", nullptr, 1);
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    held->nak = true;
    write_sized(0x460, 1, 1);     // session
    write_sized(0x401, 0x28, 1);  // bus reset
    write_sized(0x514, 64, 2);    // RX maximum packet size of endpoint 1
    write_sized(0x51c, 0x31, 1);  // RX type: interrupt, from the device's endpoint 1
    write_sized(0x51d, 0, 1);     // RX interval 0
    write_sized(0x516, 0x20, 2);  // request a packet
    EXPECT_EQ(held->naks, 1);
    EXPECT_EQ(read_sized(0x516, 2) & 0x1, 0u);
    held->nak = false;
    held_test_now += 1'000'000;
    zova_clock_run_all_expired();
    ASSERT_EQ(held->held.size(), 1u);  // asked again a frame later
    answer(held, USB_RET_SUCCESS, "abcd");
    held_test_now += 1'000'000;  // an interrupt transfer reports at the frame's end
    zova_clock_run_all_expired();
    EXPECT_TRUE(read_sized(0x516, 2) & 0x1);  // RX packet ready
    EXPECT_EQ(read_sized(0x518, 2), 4u);
}

// A TD whose packet completed while the bulk list was off, then skipped with its endpoint, leaves no completion
// behind: the next TD of that endpoint waits for its own packet.
TEST_F(Window, OhciSkippedEndpointTakesItsCompletionAlong) {
    GuestRam ram(0x10000, "ohci-test-ram");
    held_test_now = 1'000'000'000;
    cpu_clock_hooks.virtual_clock_ns = [] { return held_test_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    const auto frames = [](int count) {
        for (int i = 0; i < count; i++) {
            const int64_t target = held_test_now + 1'000'000;
            for (;;) {
                const int64_t delay = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
                if (delay < 0 || held_test_now + delay > target) {
                    break;
                }
                held_test_now += delay;
                zova_clock_run_all_expired();
            }
            held_test_now = target;
            zova_clock_run_all_expired();
        }
    };
    start("sysbus-ohci");
    USBBus* bus = USB_BUS(DEVICE(dev)->child_bus.front());
    auto* held = plug_held(bus);
    constexpr uint32_t hcca = 0x1000, ed = 0x2000, td1 = 0x3000, td2 = 0x3010, tail = 0x3020;
    constexpr uint32_t ed_in_ep1 = (1u << 7) | (2u << 11) | (64u << 16), ed_skip = 1u << 14;
    const auto put_td = [&](uint32_t at, uint32_t buffer, uint32_t next) {
        ram.put<uint32_t>(at, (0xfu << 28) | (2u << 19) | (1u << 18));  // IN, short allowed, not accessed
        ram.put<uint32_t>(at + 4, buffer);
        ram.put<uint32_t>(at + 8, next);
        ram.put<uint32_t>(at + 12, buffer + 7);
    };
    put_td(td1, 0x4000, td2);
    put_td(td2, 0x4100, tail);
    ram.put<uint32_t>(ed, ed_in_ep1);
    ram.put<uint32_t>(ed + 4, tail);
    ram.put<uint32_t>(ed + 8, td1);
    ram.put<uint32_t>(ed + 12, 0);
    write(0x18, hcca);
    write(0x28, ed);           // bulk head
    write(0x54, 1u << 4);      // reset, and so enable, the device's port
    write(0x08, 1u << 2);      // bulk list filled
    write(0x04, 0x80 | 0x20);  // operational, bulk list on
    frames(1);
    ASSERT_EQ(held->held.size(), 1u);
    // The answer comes while the list is off; then the endpoint is skipped.
    write(0x04, 0x80);
    answer(held, USB_RET_SUCCESS, "12345678");
    ram.put<uint32_t>(ed, ed_in_ep1 | ed_skip);
    write(0x04, 0x80 | 0x20);
    write(0x08, 1u << 2);
    frames(1);
    // The driver drops the first TD and takes the endpoint up again with the second.
    ram.put<uint32_t>(ed + 8, td2);
    ram.put<uint32_t>(ed, ed_in_ep1);
    write(0x08, 1u << 2);
    frames(1);
    ASSERT_EQ(held->held.size(), 1u);
    frames(2);
    EXPECT_EQ(ram.get<uint32_t>(ed + 8) & ~0xfu, td2);  // still waiting for its packet
    EXPECT_EQ(ram.get<uint32_t>(td2) >> 28, 0xfu);
    if (!held->held.empty()) {
        answer(held, USB_RET_SUCCESS, "abcdefgh");
    }
    EXPECT_EQ(ram.bytes(0x4100, 8), "abcdefgh");
    EXPECT_EQ(ram.get<uint32_t>(td2) >> 28, 0u);
    EXPECT_EQ(ram.get<uint32_t>(ed + 8) & ~0xfu, tail);
    stop();
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
}

// Every word and every byte of the OHCI window with three ports and with fifteen, the clock held still, and
// what was traced.
TEST_F(Window, OhciEveryRegister) {
    held_test_now = 1'000'000'000;
    cpu_clock_hooks.virtual_clock_ns = [] { return held_test_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    for (const auto& [ports, access, expected] :
         {std::tuple{3u, 4u, 0x64667aa7386c8012ull}, std::tuple{3u, 1u, 0x77dc4e83ed383fbdull},
          std::tuple{15u, 4u, 0xe3269be43788635dull}}) {
        start("sysbus-ohci", [ports](Device* d) { zdev_prop_set_uint32(d, "num-ports", ports); });
        const std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return read_sized(offset, size); },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { write_sized(offset, value, size); },
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"usb_ohci*"},
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << ports << " " << access;
        stop();
    }
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
}

// Every byte, halfword and word of the TUSB6010's window (its own registers, the MUSB core's and its FIFO aliases)
// with no device on the port, bytes and halfwords with a keyboard on it, and a halfword at every byte; the clock
// held still; the messages.
TEST_F(Window, Tusb6010EveryRegister) {
    held_test_now = 1'000'000'000;
    cpu_clock_hooks.virtual_clock_ns = [] { return held_test_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    for (auto [keyboard, access, expected] :
         {std::tuple{false, 1u, 0x9d3457e4a85db076ull}, std::tuple{false, 2u, 0x2b20029fe641d51dull},
          std::tuple{false, 4u, 0x4603d80dbb7611e7ull}, std::tuple{true, 1u, 0xd87ca09500717b80ull},
          std::tuple{true, 2u, 0x59b7d48cc5488907ull}, std::tuple{false, 3u, 0x622b8691da4ad5f5ull}}) {
        // Halfwords at every byte, odd ones too, with the code 3.
        const unsigned step = access == 3 ? 1 : access;
        access = access == 3 ? 2 : access;
        start("tusb6010", nullptr, 1);
        if (keyboard) {
            ASSERT_NE(usb_create_and_realize(USB_BUS(DEVICE(dev)->child_bus.front()), "usb-kbd"), nullptr);
        }
        const std::string text = register_sweep_transcript({
            .size = 0xa00,
            .step = step,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return read_sized(offset, size); },
            .write = [this](hwaddr offset, uint64_t value,
                            unsigned size) { write_sized(offset, uint32_t(value), size); },
            .reset = [this] { device_cold_reset(dev); },
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << keyboard << " " << access << " " << step;
        stop();
    }
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
}

// A write of RXCSR keeps the FIFO-full bit that a received packet set, which the sweep cannot set; writing 0 takes
// the packet-ready bit.
TEST_F(Window, MusbRxStatusWriteKeepsTheFifoFullBit) {
    start("tusb6010", nullptr, 1);
    auto* held = plug_held(USB_BUS(DEVICE(dev)->child_bus.front()));
    write_sized(0x460, 1, 1);     // session
    write_sized(0x401, 0x28, 1);  // bus reset
    write_sized(0x514, 64, 2);
    write_sized(0x51c, 0x21, 1);
    write_sized(0x516, 0x20, 2);
    answer(held, USB_RET_SUCCESS, "abcd");
    EXPECT_EQ(read_sized(0x516, 2) & 0x3, 0x3u);
    write_sized(0x516, 0, 2);
    EXPECT_EQ(read_sized(0x516, 2) & 0x3, 0x2u);
}

// The wrapper's set and clear words only set and clear: written twice, the bits stay as the first write left them,
// which a sweep of zeros and ones cannot tell from a toggle.
TEST_F(Window, Tusb6010SetAndClearWordsWrittenTwice) {
    start("tusb6010", nullptr, 1);
    for (hwaddr status : {0x840, 0x850, 0x860, 0x870}) {
        SCOPED_TRACE(status);
        for (int i = 0; i < 2; i++) {
            write_sized(status + 4, 0x5, 4);
        }
        EXPECT_EQ(read_sized(status, 4) & 0x5, 0x5u);
        for (int i = 0; i < 2; i++) {
            write_sized(status + 8, 0x1, 4);
        }
        EXPECT_EQ(read_sized(status, 4) & 0x5, 0x4u);
    }
}

}  // namespace
}  // namespace zova
