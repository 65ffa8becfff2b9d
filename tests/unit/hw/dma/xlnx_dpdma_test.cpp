// The DisplayPort DMA: a descriptor chain copied into the client's buffer line by line, its checks and their
// error bits, write-back of the done flag, triggers that writes to CNTL clear, and the buffer's bound.

#include <vector>

#include "hw/dma/xlnx_dpdma.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

constexpr hwaddr ISR = 0x004, IMR = 0x008, IEN = 0x00c, EISR = 0x014, GBL = 0x104, STRT = 0x204, CNTL = 0x218,
                 STATUS = 0x21c, PYLD_SZ = 0x224, DSCR_ID = 0x228;
constexpr uint32_t LAST = 1u << 19, COMPL_INTR = 1u << 8, UPDATE = 1u << 9, IGNORE_DONE = 1u << 10;

class DpdmaTest : public SocDmaTest {
protected:
    void SetUp() override {
        memory_region_attach_subregion(get_system_memory_root(), 0, &ram_region);
        create("xlnx.dpdma", 1);
        s = reinterpret_cast<XlnxDPDMAState*>(dev);
    }
    void TearDown() override { memory_region_del_subregion(get_system_memory_root(), &ram_region); }
    void descr(uint32_t at, uint32_t control, uint32_t id, uint32_t size, uint32_t line, uint32_t stride16,
               uint32_t source, uint32_t next = 0, bool done = false) {
        uint32_t w[16] = {0xa5 | control, id, size, line | stride16 << 18, 0, done ? 1u << 31 : 0, 0, next, source};
        for (int i = 0; i < 15; i++) {
            w[15] += w[i];
        }
        for (int i = 0; i < 16; i++) {
            poke32(at + 4 * i, w[i]);
        }
    }
    void trigger(unsigned channel) {
        write(CNTL + 0x100 * channel, 1);
        write(GBL, 1u << channel);
    }
    XlnxDPDMAState* s = nullptr;
};

// The start register's extension and a descriptor's source extension are the address bits above 32.
TEST_F(DpdmaTest, ExtensionsAddressMemoryAbove4GiB) {
    constexpr uint64_t HIGH = uint64_t{8} << 32;
    MemoryRegion high;
    memory_region_init_as_alias(&high, nullptr, "dma-test-ram-high", &ram_region, 0, RAM_SIZE);
    memory_region_attach_subregion(get_system_memory_root(), HIGH, &high);
    std::vector<uint8_t> buffer(16, 0);
    xlnx_dpdma_set_host_data_location(s, 0, buffer.data(), buffer.size());
    pattern(0x1000, 16);
    descr(0x100, LAST, 3, 16, 16, 1, 0x1000);
    poke32(0x100 + 24, 8u << 16);  // the source's extension
    write(STRT - 4, 8);
    write(STRT, 0x100);
    trigger(0);
    EXPECT_EQ(xlnx_dpdma_start_operation(s, 0, false), 16u);
    EXPECT_EQ(read(EISR), 0u);
    EXPECT_EQ(read(ISR) & (1u << 12), 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), ram + 0x1000, 16), 0);
    memory_region_del_subregion(get_system_memory_root(), &high);
    object_unparent(&high);
}

TEST_F(DpdmaTest, ChainCopiesLinesIntoTheBuffer) {
    EXPECT_EQ(read(IMR), 0x07ffffffu);
    std::vector<uint8_t> buffer(64, 0);
    xlnx_dpdma_set_host_data_location(s, 0, buffer.data(), buffer.size());
    pattern(0x1000, 64);
    // Two descriptors: 2 lines of 8 bytes 32 apart, then one line of 16, the last.
    descr(0x100, COMPL_INTR, 7, 16, 8, 2, 0x1000, 0x200);
    descr(0x200, LAST | UPDATE, 8, 16, 16, 1, 0x1080);
    write(STRT, 0x100);
    EXPECT_EQ(xlnx_dpdma_start_operation(s, 0, false), 0u);  // not triggered
    trigger(0);
    EXPECT_EQ(read(GBL), 0u);
    EXPECT_EQ(xlnx_dpdma_start_operation(s, 0, false), 32u);
    EXPECT_EQ(std::memcmp(buffer.data(), ram + 0x1000, 8), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + 8, ram + 0x1020, 8), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + 16, ram + 0x1080, 16), 0);
    EXPECT_EQ(read(DSCR_ID), 8u);
    EXPECT_EQ(read(PYLD_SZ), 16u);
    EXPECT_EQ(read(STATUS), (0xa5u << 13) | (1u << 11) | (1u << 7));
    EXPECT_EQ(peek32(0x200 + 20) >> 31, 1u);  // written back as done
    EXPECT_EQ(read(ISR), 1u);
    EXPECT_EQ(levels[0], 0);
    write(IEN, 1);
    EXPECT_EQ(levels[0], 0);  // unmasking alone does not update the line
    write(ISR, 0);
    EXPECT_EQ(levels[0], 1);
    write(ISR, 1);
    EXPECT_EQ(levels[0], 0);

    // A transfer larger than the buffer stops at its end, whole lines only; a line size of 0 copies nothing.
    struct Case {
        uint32_t size, line;
        size_t copied;
    };
    for (const Case& c : {Case{256, 32, 64}, Case{96, 48, 48}, Case{64, 0, 0}}) {
        descr(0x300, LAST, 9, c.size, c.line, 2, 0x1000);
        write(STRT, 0x300);
        EXPECT_EQ(xlnx_dpdma_start_operation(s, 0, false), c.copied) << c.line;
    }
}

TEST_F(DpdmaTest, DescriptorChecks) {
    struct Case {
        uint32_t control;
        bool done;
        bool bad_preamble;
        uint32_t eisr;
    };
    const unsigned ch = 2;
    for (const Case& c : {Case{LAST, false, true, 1u << (7 + ch)}, Case{LAST, true, false, 1u << (25 + ch)},
                          Case{LAST | IGNORE_DONE, true, false, 0}}) {
        write(EISR, 0xffffffff);
        descr(0x400, c.control, 1, 0, 0, 0, 0, 0, c.done);
        if (c.bad_preamble) {
            poke32(0x400, (peek32(0x400) & ~0xffu) | 0xa4);
        }
        write(STRT + 0x100 * ch, 0x400);
        trigger(ch);
        xlnx_dpdma_start_operation(s, ch, false);
        EXPECT_EQ(read(EISR), c.eisr);
    }
    xlnx_dpdma_signal_vsync(s);
    EXPECT_EQ(read(ISR) & (1u << 27), 1u << 27);
    save_reset_load();
    EXPECT_EQ(read(IMR), 0x07ffffffu);
}

}  // namespace
}  // namespace zova
