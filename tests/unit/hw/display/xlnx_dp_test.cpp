// The ZynqMP DisplayPort core: its registers, AUX requests to the simulated monitor's DPCD and EDID, the
// interrupt and vertical blank, the planes that the DisplayPort DMA fills, the blender and the audio mixer.

#include <cstring>
#include <vector>

#include "hw/display/xlnx_dp.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "ui/console.h"

namespace zova {
namespace {

// Core registers.
constexpr hwaddr TX_ENABLE = 0x080, AUX_CMD = 0x100, AUX_WFIFO = 0x104, AUX_ADDR = 0x108, SIGNAL_STATE = 0x130,
                 AUX_RDATA = 0x134, AUX_RCODE = 0x138, RDATA_COUNT = 0x148, HRES = 0x194, VRES = 0x198,
                 INT_STATUS = 0x3a0, INT_MASK = 0x3a4, INT_EN = 0x3a8, INT_DS = 0x3ac;
// The other regions, within the container.
constexpr hwaddr VBLEND = 0xa000, AVBUF = 0xb000, AUDIO = 0xc000;
constexpr hwaddr GLOBAL_ALPHA = VBLEND + 0x00c, AV_FORMAT = AVBUF + 0x000;
// DisplayPort DMA registers.
constexpr hwaddr DMA_GBL = 0x104, DMA_STRT = 0x204, DMA_CNTL = 0x218;

constexpr uint32_t VBLANK = 1u << 13, UNDERFLOW = 1u << 21;
constexpr uint32_t AUX_WRITE = 8, AUX_READ = 9, I2C_READ = 1, I2C_WRITE_MOT = 4;

class XlnxDpTest : public SocDmaTest {
protected:
    void SetUp() override {
        memory_region_attach_subregion(get_system_memory_root(), 0, &ram_region);
        dpdma = sysbus_new("xlnx.dpdma");
        ASSERT_TRUE(sysbus_realize_and_unref(dpdma, &error_abort));
        device_cold_reset(dpdma);
        create("xlnx.v-dp", 1,
               [this](SysBusDevice* d) { ASSERT_TRUE(object_property_set_link(d, "dpdma", dpdma, &error_abort)); });
        // The registers are reached through the system address space, as the guest reaches them.
        memory_region_attach_subregion(get_system_memory_root(), BASE, mr);
        con = zova_console_lookup_by_device(dev, 0);
        ASSERT_NE(con, nullptr);
    }
    void TearDown() override {
        memory_region_del_subregion(get_system_memory_root(), mr);
        object_unparent(dev);
        dev = nullptr;
        object_unparent(dpdma);
        rcu_drain_callbacks();
        memory_region_del_subregion(get_system_memory_root(), &ram_region);
    }

    static constexpr hwaddr BASE = 0x10000000;
    uint32_t read(hwaddr offset, unsigned size = 4) {
        return uint32_t(address_space_load(&system_address_space, BASE + offset, size, std::endian::native,
                                           MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void write(hwaddr offset, uint32_t value, unsigned size = 4) {
        address_space_store(&system_address_space, BASE + offset, value, size, std::endian::native,
                            MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    uint32_t dma_read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(dpdma, 0), offset, &value, MO_32, {});
        return uint32_t(value);
    }
    void dma_write(hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(dpdma, 0), offset, value, MO_32, {});
    }
    // One descriptor, the last, copying `size` contiguous bytes from `source`, and the channel triggered at it.
    void dma_frame(unsigned channel, uint32_t at, uint32_t source, uint32_t size) {
        uint32_t w[16] = {0xa5 | 1u << 19, 1, size, size, 0, 0, 0, 0, source};
        for (int i = 0; i < 16; i++) {
            poke32(at + 4 * i, w[i]);
        }
        dma_write(DMA_STRT + 0x100 * channel, at);
        dma_write(DMA_CNTL + 0x100 * channel, 1);
        dma_write(DMA_GBL, 1u << channel);
    }

    // An AUX request: the command, its byte count and, for writes, the bytes queued first.
    uint32_t aux(uint32_t cmd, uint32_t address, unsigned count, const std::vector<uint8_t>& bytes = {}) {
        for (uint8_t b : bytes) {
            write(AUX_WFIFO, b);
        }
        write(AUX_ADDR, address);
        write(AUX_CMD, cmd << 8 | (count - 1));
        return read(AUX_RCODE);
    }
    std::vector<uint8_t> reply(unsigned count) {
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < count; i++) {
            bytes.push_back(uint8_t(read(AUX_RDATA)));
        }
        return bytes;
    }

    DisplaySurface* shown() { return zova_console_current_surface(con); }
    void refresh() { con->hw_ops->gfx_update(con->hw); }

    SysBusDevice* dpdma = nullptr;
    ZovaConsole* con = nullptr;
};

TEST_F(XlnxDpTest, RegistersAfterResetAndWriteMasks) {
    struct Value {
        hwaddr offset;
        uint32_t value;
    };
    for (const Value& v : {Value{0x0f8, 0x04010000},
                           {0x0fc, 0x01020000},
                           {0x14c, 0x10},
                           {0x1b0, 0x40},
                           {0x1cc, 0x20},
                           {0x200, 0x10003},
                           {0x280, 0x43},
                           {INT_MASK, 0xfffff03f},
                           {INT_EN, 0xfffff03f},
                           {INT_DS, 0xfffff03f},
                           {VBLEND + 0x020, 0x1000},
                           {VBLEND + 0x090, 0x1000},
                           {VBLEND + 0x024, 0},
                           {AVBUF + 0x008, 0x180},
                           {AVBUF + 0x070, 0x8},
                           {AVBUF + 0x08c, 0xfff},
                           {AVBUF + 0x200, 0x10101},
                           {AVBUF + 0x228, 0x10101},
                           {AVBUF + 0x224, 0}}) {
        EXPECT_EQ(read(v.offset), v.value) << std::hex << v.offset;
    }
    EXPECT_EQ(read(SIGNAL_STATE), 1u);

    // Stored masked, ignored, or read as something else than the stored word.
    struct Write {
        hwaddr offset;
        uint32_t value;
        uint32_t reads;
    };
    for (const Write& w : {Write{0x000, 0xffffffff, 0xff},
                           {0x004, 0xff, 0xf},
                           {0x01c, 1, 0},
                           {0x0f8, 0, 0x04010000},
                           {AUX_ADDR, 0xffffffff, 0xfffff},
                           {0x1a8, 0xff, 0x86},
                           {0x1ac, 0xffffffff, 0xffffff},
                           {0x200, 0xffffffff, 0x10003},
                           {0x308, 0x1234, 0},
                           {0x350, 0x1234, 0},
                           {0x360, 0x1234, 0x1234},
                           {AUX_WFIFO, 0x12, 0},
                           {VBLEND + 0x000, 0xffffffff, 0xfff},
                           {VBLEND + 0x014, 0xff, 0x17},
                           {VBLEND + 0x068, 0xffffffff, 0x3fff7fff},
                           {VBLEND + 0x1dc, 0xffffffff, 0x0fff0fff},
                           {AVBUF + 0x124, 0xff, 2},
                           {AVBUF + 0x100, 0xffffffff, 0xffffff03},
                           {AVBUF + 0x130, 0x55, 0x55},
                           {AUDIO + 0x04, 0xff, 1},
                           {AUDIO + 0x4c, 0xdeadbeef, 0xdeadbeef}}) {
        write(w.offset, w.value);
        EXPECT_EQ(read(w.offset), w.reads) << std::hex << w.offset;
    }

    // The audio mixer takes narrow accesses: a read gives the low bytes, a write replaces the word.
    write(AUDIO, 0x11223344);
    EXPECT_EQ(read(AUDIO, 1), 0x44u);
    EXPECT_EQ(read(AUDIO, 2), 0x3344u);
    write(AUDIO, 0xab, 1);
    EXPECT_EQ(read(AUDIO), 0xabu);

    // Unimplemented buffer-manager words are logged and keep their value.
    log.start(LOGMASK_UNIMP);
    write(AVBUF + 0x008, 0x1);
    write(AVBUF + 0x224, 0x1);
    EXPECT_EQ(read(AVBUF + 0x008), 0x180u);
    EXPECT_EQ(log.take(), "avbufm: unimplemented register 0x0008\navbufm: unimplemented register 0x0224\n");

    // The core, buffer-manager, blender and mixer words are saved; reset restores the reset values.
    write(0x000, 0x0a);
    write(AVBUF + 0x010, 0x7f);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> state = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    device_cold_reset(dev);
    EXPECT_EQ(read(0x000), 0u);
    EXPECT_EQ(read(AUDIO), 0u);
    state.push_back(0);
    ASSERT_EQ(load_bytes(state, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);
    EXPECT_EQ(read(0x000), 0x0au);
    EXPECT_EQ(read(AVBUF + 0x010), 0x7fu);
    EXPECT_EQ(read(AUDIO), 0xabu);
}

TEST_F(XlnxDpTest, NativeAuxReachesTheDpcd) {
    log.start(LOGMASK_GUEST_ERRORS);
    ASSERT_EQ(aux(AUX_READ, 0, 3), 0u);
    EXPECT_EQ(read(RDATA_COUNT), 3u);
    EXPECT_EQ(read(SIGNAL_STATE), 5u);  // reply received, once
    EXPECT_EQ(read(SIGNAL_STATE), 1u);
    EXPECT_EQ(reply(3), (std::vector<uint8_t>{0x10, 0x14, 0x04}));
    EXPECT_EQ(read(AUX_RDATA), 0u);
    EXPECT_EQ(log.take(), "xlnx_dp_aux_pop_rx_fifo: Reading empty RX_FIFO\n");

    // A native write of two bytes, read back.
    ASSERT_EQ(aux(AUX_WRITE, 0x100, 2, {0x0a, 0x84}), 0u);
    ASSERT_EQ(aux(AUX_READ, 0x100, 2), 0u);
    EXPECT_EQ(reply(2), (std::vector<uint8_t>{0x0a, 0x84}));

    // A read of more than the DPCD holds is refused and queues nothing.
    ASSERT_EQ(aux(AUX_READ, 0x7fffe, 4), 1u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(AUX_RDATA), 0u);
    EXPECT_NE(log.take().find("Reading empty RX_FIFO"), std::string::npos);

    // An address-only request moves no bytes.
    write(AUX_ADDR, 0);
    write(AUX_CMD, 0x1000 | AUX_READ << 8 | 0xf);
    EXPECT_EQ(read(AUX_CMD), 0x190fu);
    EXPECT_EQ(read(RDATA_COUNT), 0u);
}

TEST_F(XlnxDpTest, I2cOverAuxReadsTheEdid) {
    ASSERT_EQ(aux(I2C_WRITE_MOT, 0x50, 1, {0x00}), 0u);
    std::vector<uint8_t> edid;
    for (int chunk = 0; chunk < 8; chunk++) {
        ASSERT_EQ(aux(5, 0x50, 16), 0u);  // read, middle of transaction
        std::vector<uint8_t> part = reply(16);
        edid.insert(edid.end(), part.begin(), part.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.begin() + 8),
              (std::vector<uint8_t>{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}));
    unsigned sum = 0;
    for (uint8_t b : edid) {
        sum += b;
    }
    EXPECT_EQ(sum % 256, 0u);

    // Nobody at 0x51: the I2C NACK code, and the receive FIFO stays empty.
    EXPECT_EQ(aux(I2C_READ, 0x51, 4), 4u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(AUX_RDATA), 0u);
    write(AUX_CMD, 0x200);  // write status
    write(AUX_CMD, 0x300);  // no such command
    read(SIGNAL_STATE);
    EXPECT_EQ(log.take(), "xlnx_dp_aux_pop_rx_fifo: Reading empty RX_FIFO\nxlnx_dp: Write i2c status not implemented\n"
                          "xlnx_dp_aux_set_command: invalid command: 3\n");

    // The transmit FIFO holds 16 bytes; a 17th is dropped, and a write sends the 16.
    log.start(LOGMASK_GUEST_ERRORS);
    std::vector<uint8_t> bytes(17);
    for (unsigned i = 0; i < 17; i++) {
        bytes[i] = uint8_t(0x40 + i);
    }
    ASSERT_EQ(aux(AUX_WRITE, 0x300, 16, bytes), 0u);
    EXPECT_NE(log.take().find("FIFO full"), std::string::npos);
    ASSERT_EQ(aux(AUX_READ, 0x300, 16), 0u);
    EXPECT_EQ(reply(16), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
}

TEST_F(XlnxDpTest, InterruptLineAndVerticalBlank) {
    write(TX_ENABLE, 1);
    advance(NANOSECONDS_PER_SECOND / 30 + 1);
    EXPECT_EQ(read(INT_STATUS) & VBLANK, VBLANK);
    EXPECT_EQ(levels[0], 0);  // masked
    write(INT_EN, VBLANK);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(INT_MASK), 0xfffff03fu & ~VBLANK);
    write(INT_STATUS, VBLANK);
    EXPECT_EQ(levels[0], 0);
    advance(NANOSECONDS_PER_SECOND / 30 + 1);
    EXPECT_EQ(levels[0], 1);

    // The mask register itself does not recompute the line; the next event does.
    write(INT_DS, VBLANK);
    EXPECT_EQ(levels[0], 0);
    write(INT_MASK, 0);
    EXPECT_EQ(levels[0], 0);
    advance(NANOSECONDS_PER_SECOND / 30 + 1);
    EXPECT_EQ(levels[0], 1);

    // Stopping the transmitter stops the vertical blank.
    write(INT_MASK, 0xffffffff);
    write(INT_STATUS, 0xffffffff);
    write(TX_ENABLE, 0);
    advance(NANOSECONDS_PER_SECOND);
    EXPECT_EQ(read(INT_STATUS), 0u);
}

TEST_F(XlnxDpTest, PlanesFollowResolutionFormatAndAlpha) {
    DisplaySurface* first = shown();
    write(HRES, 4);
    EXPECT_EQ(shown(), first);  // no height yet
    write(VRES, 2);
    ASSERT_EQ(surface_width(shown()), 4);
    EXPECT_EQ(surface_height(shown()), 2);
    EXPECT_EQ(shown()->format, PIXMAN_r8g8b8a8);

    write(AV_FORMAT, 0x600);
    EXPECT_EQ(shown()->format, PIXMAN_r5g6b5);
    EXPECT_EQ(surface_width(shown()), 4);

    log.start(LOGMASK_GUEST_ERRORS);
    write(AV_FORMAT, 0x0407);
    EXPECT_EQ(log.take(), "xlnx_dp_change_graphic_fmt: unsupported graphic format 1024\n"
                          "xlnx_dp_change_graphic_fmt: unsupported video format 7\n");
    EXPECT_EQ(shown()->format, PIXMAN_r5g6b5);
    write(AV_FORMAT, 0x100);
    EXPECT_EQ(shown()->format, PIXMAN_a8b8g8r8);

    // An opaque global alpha blends nothing; a translucent one shows a blend output plane.
    DisplaySurface* graphics = shown();
    write(GLOBAL_ALPHA, 0x1ff);
    EXPECT_EQ(shown(), graphics);
    write(GLOBAL_ALPHA, 0x101);
    EXPECT_NE(shown(), graphics);
    EXPECT_EQ(shown()->format, PIXMAN_a8b8g8r8);

    // A zero width leaves the planes alone; a huge resolution is refused.
    DisplaySurface* output = shown();
    write(HRES, 0);
    EXPECT_EQ(shown(), output);
    log.start(LOGMASK_GUEST_ERRORS);
    write(VRES, 0xffff);  // the width is still 0
    EXPECT_EQ(shown(), output);
    write(HRES, 0xffff);
    EXPECT_EQ(shown(), output);
    EXPECT_NE(log.take().find("too large"), std::string::npos);
}

TEST_F(XlnxDpTest, RefreshFetchesTheFrameThroughTheDma) {
    write(HRES, 4);
    write(VRES, 2);
    pattern(0x2000, 8);
    dma_frame(3, 0x100, 0x2000, 32);

    refresh();  // transmitter disabled: nothing fetched
    EXPECT_EQ(*static_cast<const uint32_t*>(surface_data(shown())), 0u);
    EXPECT_EQ(dma_read(0x004) & (1u << 27), 0u);

    write(TX_ENABLE, 1);
    refresh();
    EXPECT_EQ(std::memcmp(surface_data(shown()), ram + 0x2000, 32), 0);
    EXPECT_EQ(dma_read(0x004) & (1u << 27), 1u << 27);  // vertical sync signalled
    EXPECT_EQ(read(INT_STATUS) & UNDERFLOW, 0u);

    // A channel that is not triggered delivers nothing: underflow.
    dma_write(DMA_CNTL + 0x300, 1);
    refresh();
    EXPECT_EQ(read(INT_STATUS) & UNDERFLOW, UNDERFLOW);
}

TEST_F(XlnxDpTest, BlendWeighsGraphicsAndVideoByTheGlobalAlpha) {
    write(HRES, 2);
    write(VRES, 1);
    write(GLOBAL_ALPHA, 1 | 0x80 << 1);
    write(TX_ENABLE, 1);
    // Graphics r8g8b8a8, video x8b8g8r8, one pixel each side.
    poke32(0x2000, 0xc8643200u);  // r 200, g 100, b 50
    poke32(0x2004, 0xffffffffu);
    poke32(0x3000, 0x00000000u);
    poke32(0x3004, 0x00ff8000u);  // r 0, g 128, b 255
    dma_frame(3, 0x100, 0x2000, 8);
    dma_frame(0, 0x200, 0x3000, 8);
    refresh();
    ASSERT_EQ(read(INT_STATUS) & UNDERFLOW, 0u);

    auto* out = static_cast<const uint32_t*>(surface_data(shown()));
    auto channel = [&](int pixel, int shift) { return int(out[pixel] >> shift & 0xff); };
    // graphics * 128/256 + video * 127/256, within a rounding step.
    EXPECT_NEAR(channel(0, 24), 100, 1);
    EXPECT_NEAR(channel(0, 16), 50, 1);
    EXPECT_NEAR(channel(0, 8), 25, 1);
    EXPECT_NEAR(channel(1, 24), 128 + 0, 1);
    EXPECT_NEAR(channel(1, 16), 128 + 64, 1);
    EXPECT_NEAR(channel(1, 8), 128 + 127, 1);

    // Without a video frame the refresh underflows.
    dma_write(DMA_CNTL, 1);
    refresh();
    EXPECT_EQ(read(INT_STATUS) & UNDERFLOW, UNDERFLOW);
}

// While there is nothing to play the voice is fed silence, which leaves the unplayed count at 0: the next callback
// fetches again, so audio that the DMA offers later is taken.
TEST_F(XlnxDpTest, SilenceLeavesTheAudioChannelsToBeFetched) {
    // The audio core plays only while the machine runs.
    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(true, RUN_STATE_RUNNING);
    write(0x300, 1);  // audio on
    advance(100'000'000);
    constexpr hwaddr DSCR_ID = 0x200 + 0x100 * 4 + 0x28;
    EXPECT_EQ(dma_read(DSCR_ID), 0u);
    pattern(0x3000, 1024);
    dma_frame(4, 0x200, 0x3000, 4096);
    advance(100'000'000);
    EXPECT_EQ(dma_read(DSCR_ID), 1u);  // the audio descriptor was read
    write(0x300, 0);
    vm_state_notify(false, RUN_STATE_PAUSED);
    runstate_set(RUN_STATE_RESTORE_VM);
    runstate_set(RUN_STATE_PRELAUNCH);
}

TEST(XlnxDpAudioMix, GainsSumsAndLimits) {
    constexpr size_t N = 4;
    struct Case {
        const char* what;
        std::vector<int16_t> in0;
        size_t c0;
        std::vector<int16_t> in1;
        size_t c1;
        uint32_t volumes;
        size_t unplayed;
        std::vector<int16_t> out;
    };
    const Case cases[] = {
        {"both volumes 0", {1, 2, 3, 4}, 8, {5, 6, 7, 8}, 8, 0, 0, {}},
        {"stream 1 alone, unity", {}, 0, {5, -6, 7, -8}, 8, 8192u << 16, 8, {5, -6, 7, -8}},
        {"stream 0 halved", {100, -100, 3, 0}, 8, {}, 0, 4096, 8, {50, -50, 1, 0}},
        {"both, summed", {1000, 2000, 0, 0}, 4, {10, 20, 0, 0}, 4, 8192u << 16 | 8192, 4, {1010, 2020}},
        {"different lengths: stream 0 only",
         {1000, 2000, 3000, 4000},
         8,
         {10, 20, 0, 0},
         4,
         8192u << 16 | 8192,
         8,
         {1000, 2000, 3000, 4000}},
        {"limited to +-32767",
         {-20000, 20000, 0, 0},
         4,
         {-20000, 20000, 0, 0},
         4,
         8192u << 16 | 8192,
         4,
         {-32767, 32767}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> in0 = c.in0, in1 = c.in1;
        in0.resize(N);
        in1.resize(N);
        std::vector<int64_t> temp(N);
        std::vector<int16_t> out(N, 0x5555);
        const size_t unplayed =
            xlnx_dp_audio_mix(in0.data(), c.c0, in1.data(), c.c1, c.volumes, temp.data(), out.data(), N);
        EXPECT_EQ(unplayed, c.unplayed) << c.what;
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + long(unplayed / 2)), c.out) << c.what;
    }
    // A count beyond the buffers is cut to them.
    std::vector<int16_t> in(N, 7), out(N);
    std::vector<int64_t> temp(N);
    EXPECT_EQ(xlnx_dp_audio_mix(in.data(), 1 << 20, in.data(), 0, 8192, temp.data(), out.data(), N), N * 2);
}

}  // namespace
}  // namespace zova
