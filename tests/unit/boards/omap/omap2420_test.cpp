// The OMAP2420 system control module: its revision, pad configuration words and bytes, the PSA configuration,
// fixed words, read-only registers and wrong widths.

#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// Drives the system control module through guest physical addresses, as guest code would. The
// fixture puts an L4 bus at 0x48000000 in a container region and attaches the module to the agent
// looked up by number 40; each test then builds its own address space over that container. One
// test checks chosen registers with hand-written values, the other sweeps the whole 4 KiB block at
// three widths and compares digests. Both must tear their address space down before the fixture
// releases the container.
constexpr OmapL4Region regions[] = {{0x00000, 0x1000, 32}, {0x01000, 0x1000, 32}};
constexpr OmapL4Agent agents[] = {{40, 0, 2, 1}};

class Omap2420SysctlTest : public SocDmaTest {
protected:
    Omap2420SysctlTest() {
        memory_region_init_container(&container, nullptr, "omap2-sysctl-test", UINT64_MAX);
        l4 = omap_l4_create(&container, 0x48000000, 1);
        sysc = omap_sysctl_init(omap_l4ta_get(l4.get(), regions, agents, 40), nullptr, nullptr);
    }
    ~Omap2420SysctlTest() override {
        // The module goes before the bus it is attached to, and both before the container. Left to
        // the member destructors, they would still exist when the container is released here.
        sysc.reset();
        l4.reset();
        memory_region_release(&container);
    }
    MemoryRegion container;
    OmapL4Ptr l4;
    OmapSysctlPtr sysc;
};

TEST_F(Omap2420SysctlTest, Registers) {
    AddressSpace as;
    address_space_setup(&as, &container, "omap2-sysctl-test");
    // The value starts at zero, so a read of one or two bytes leaves the other bytes zero.
    auto r = [&as](hwaddr addr, unsigned size = 4) {
        uint32_t value = 0;
        address_space_read_bytes(&as, addr, MEMTXATTRS_UNSPECIFIED,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
        return value;
    };
    auto w = [&as](hwaddr addr, uint32_t value, unsigned size = 4) {
        address_space_write(&as, addr, MEMTXATTRS_UNSPECIFIED,
                            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
    };
    EXPECT_EQ(r(0x48000000), 0x20u);
    EXPECT_EQ(r(0x48000030), 0x000f0f0fu);
    EXPECT_EQ(r(0x48000140), 0x00000800u);
    // The byte at 0x31 is bits 8 to 15 of the word at 0x30. Of the 0xff written, 0x1f is kept, and
    // the other three bytes of the word stay as they were.
    w(0x48000031, 0xff, 1);
    EXPECT_EQ(r(0x48000030), 0x000f1f0fu);
    EXPECT_EQ(r(0x48000031, 1), 0x1fu);
    // This register does not read back as written: 0x20 gives 0x02, while 0x1c gives the same bits
    // with bit 0 set, 0x1d.
    w(0x480002b8, 0x20);
    EXPECT_EQ(r(0x480002b8), 0x02u);
    w(0x480002b8, 0x1c);
    EXPECT_EQ(r(0x480002b8), 0x1du);
    EXPECT_EQ(r(0x480002fc), 0xdecafbadu);
    EXPECT_EQ(r(0x48000274), 0x0c000000u);
    w(0x48000274, 0xffffffff);
    // Bits 11 to 13 stay zero when all ones are written.
    EXPECT_EQ(r(0x48000274), 0xffffc7ffu);
    omap_sysctl_reset(sysc.get());
    EXPECT_EQ(r(0x48000274), 0x0c000000u);
    EXPECT_EQ(r(0x48000030), 0x000f0f0fu);
    // Logging starts after the valid accesses, so the text covers the three bad ones. The messages
    // give offsets within the module, not bus addresses.
    log.start(LOGMASK_GUEST_ERRORS);
    w(0x48000000, 0);
    r(0x48000004);
    r(0x48000200, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_sysctl_write: Read-only register 00000000\n"), std::string::npos);
    EXPECT_NE(text.find("omap_sysctl_read: Bad register 0x000004\n"), std::string::npos);
    EXPECT_NE(text.find("omap_sysctl_read8: Bad register 0x000200\n"), std::string::npos);
    address_space_teardown(&as);
}

TEST_F(Omap2420SysctlTest, EveryRegister) {
    AddressSpace as;
    address_space_setup(&as, &container, "omap2-sysctl-test");
    for (const auto& [access, expected] : {std::pair{4u, 0x25794034147df2d5ull}, std::pair{2u, 0xc32e925904247c45ull},
                                           std::pair{1u, 0x8d1986deb9707244ull}}) {
        const std::string text = register_sweep_transcript({
            .size = 0x1000,
            .step = access,
            .access = access,
            .read =
                [&as](hwaddr offset, unsigned size) {
                    uint32_t value = 0;
                    address_space_read_bytes(&as, 0x48000000 + offset, MEMTXATTRS_UNSPECIFIED,
                                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
                    return value;
                },
            .write =
                [&as](hwaddr offset, uint32_t value, unsigned size) {
                    address_space_write(&as, 0x48000000 + offset, MEMTXATTRS_UNSPECIFIED,
                                        std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
                },
            .reset = [this] { omap_sysctl_reset(sysc.get()); },
        });
        // A mismatch shows that the transcript changed but not where; the width printed with it
        // tells which pass differs.
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
    address_space_teardown(&as);
}

}  // namespace
}  // namespace zova
