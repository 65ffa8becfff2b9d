// The microdrive card and, through it, the IDE task file of a CompactFlash drive: the CIS and configuration
// registers, the address decodings, register values after reset, IDENTIFY and sector transfers by PIO with
// their interrupts, the CompactFlash commands, and the saved state of a drive in the middle of a PIO block.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/options/opts.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/ide/microdrive.h"
#include "hw/pcmcia/pxa2xx_pcmcia.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"

#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr uint32_t ATTR = 0x200;
// Task-file registers in the primary I/O decoding.
constexpr uint32_t DATA = 0x1f0, FEATURE = 0x1f1, NSECTOR = 0x1f2, SECTOR = 0x1f3, LCYL = 0x1f4, HCYL = 0x1f5,
                   SELECT = 0x1f6, COMMAND = 0x1f7, ALTSTATUS = 0x3f6;
constexpr int SECTORS = 64;

class MicrodriveTest : public MainLoopTest {
protected:
    MicrodriveTest() {
        std::ofstream file(image_.path(), std::ios::binary);
        for (int i = 0; i < SECTORS; i++) {
            file << std::string(512, char(i));
        }
        file.close();
        static int count;
        const std::string text = "if=none,format=raw,id=md" + std::to_string(count++) + ",file=" + image_.path();
        ZovaOpts* opts = zova_opts_parse_text(&zova_drive_opts, text, false, &error_abort);
        DriveInfo* dinfo = drive_new(opts, IF_IDE, &error_abort);
        md_ = dscm1xxxx_create(dinfo);
        irq_ = zova_allocate_irq(IRQHandler([this](int, int level) { line_ = level; }), 0);
        socket_ = PXA2XX_PCMCIA(zdev_new(TYPE_PXA2XX_PCMCIA));
        sysbus_realize_and_unref(socket_, &error_abort);
        pxa2xx_pcmcia_set_irq_cb(socket_, irq_, nullptr);
        EXPECT_EQ(pcmcia_socket_attach(socket_, md_), 0);
        md_attr_write(md_, ATTR, 2);  // Primary I/O decoding.
    }

    // The card goes too, and its saved state with it, which a full save of a later case would hold.
    ~MicrodriveTest() override {
        pcmcia_socket_detach(socket_);
        object_unparent(md_);
        object_unparent(socket_);
        zova_free_irq(irq_);
    }

    uint8_t reg(uint32_t at) { return uint8_t(md_io_read(md_, at)); }
    void set(uint32_t at, uint8_t value) { md_io_write(md_, at, value); }

    void wait_drq() {
        run_until([this] { return (reg(ALTSTATUS) & (BUSY_STAT | DRQ_STAT)) == DRQ_STAT; });
    }

    std::vector<uint16_t> read_words(int count) {
        std::vector<uint16_t> words;
        for (int i = 0; i < count; i++) {
            words.push_back(md_io_read(md_, DATA));
        }
        return words;
    }

    /// Interrupts are active low on the socket line.
    bool pending() const { return line_ == 0; }

    TempImage image_{SECTORS * 512};
    MicrodriveState* md_ = nullptr;
    PXA2xxSocket* socket_ = nullptr;
    IRQ* irq_ = nullptr;
    int line_ = -1;
};

TEST_F(MicrodriveTest, CisAndConfigurationRegisters) {
    EXPECT_EQ(md_->attribute_base, ATTR);
    EXPECT_EQ(md_attribute_read(md_, 0x000), 0x01);
    EXPECT_EQ(md_attribute_read(md_, 0x001), 0x00);
    EXPECT_EQ(md_attribute_read(md_, 0x002), 0x03);
    EXPECT_EQ(md_attribute_read(md_, 0x004), 0xdb);
    EXPECT_EQ(md_attribute_read(md_, 0x074), 0x00);
    EXPECT_EQ(md_attribute_read(md_, 0x076), 0x02);
    EXPECT_EQ(md_attribute_read(md_, 330), 0x00);
    EXPECT_EQ(md_attribute_read(md_, ATTR + 4), 0x0c);
    // The class gives the same CIS as attribute memory holds it.
    const PCMCIACardClass* pcc = PCMCIA_CARD_GET_CLASS(md_);
    ASSERT_EQ(pcc->cis_len, 330);
    for (uint32_t at = 0; at < 330; at++) {
        EXPECT_EQ(pcc->cis[at], md_attribute_read(md_, at)) << at;
    }
    // Through the socket, attribute memory is the card's.
    uint64_t value = 0;
    memory_region_io_read(&socket_->attr_iomem, 0x1e, &value, MO_8, {});
    EXPECT_EQ(value, 0x20u);  // the manufacturer-id tuple
    // SRESET resets the card: the decoding goes back to memory mapped and no interrupt is pending.
    md_attr_write(md_, ATTR, 0x80);
    EXPECT_EQ(md_attribute_read(md_, ATTR), 0x00);
    EXPECT_FALSE(pending());
    LogCapture log(LOGMASK_GUEST_ERRORS);
    md_attr_write(md_, ATTR + 8, 0);
    EXPECT_EQ(log.take(), "md_attr_write: Bad attribute space register 08\n");
}

// The sixteen registers of the contiguous I/O decoding and the configuration registers, in halfwords as the card
// takes them; the saved state before the reset and at the end, and the socket's line.
TEST_F(MicrodriveTest, EveryRegister) {
    const VMStateDescription* vmsd = PCMCIA_CARD_GET_CLASS(md_)->vmsd;
    const auto state = [&] {
        std::string text = "state";
        for (uint8_t b : saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, md_, nullptr); })) {
            text += " " + std::to_string(b);
        }
        return text + " line " + std::to_string(line_) + "\n";
    };
    md_attr_write(md_, ATTR, 1);
    std::string text = register_sweep_transcript({
        .size = 0x10,
        .step = 1,
        .access = 2,
        .read = [&](hwaddr at, unsigned) { return uint64_t(md_io_read(md_, uint32_t(at))); },
        .write = [&](hwaddr at, uint64_t value, unsigned) { md_io_write(md_, uint32_t(at), uint16_t(value)); },
        .reset =
            [&] {
                text += state();
                device_cold_reset(md_);
                md_attr_write(md_, ATTR, 1);
            },
    });
    text += state();
    text += register_sweep_transcript({
        .size = 8,
        .step = 1,
        .access = 1,
        .read = [&](hwaddr at, unsigned) { return uint64_t(md_attribute_read(md_, ATTR + uint32_t(at))); },
        .write = [&](hwaddr at, uint64_t value, unsigned) { md_attr_write(md_, ATTR + uint32_t(at), uint8_t(value)); },
        .reset = [&] { device_cold_reset(md_); },
    });
    text += state();
    EXPECT_EQ(register_sweep_digest(text), 0xd840af83be116545ull);
}

TEST_F(MicrodriveTest, DecodingsReachTheTaskFile) {
    // Status through the primary decoding, alternate status at 0x3f6, and the same in the other decodings.
    EXPECT_EQ(reg(COMMAND), 0x50);
    EXPECT_EQ(reg(ALTSTATUS), 0x50);
    md_attr_write(md_, ATTR, 3);
    EXPECT_EQ(reg(0x177), 0x50);
    EXPECT_EQ(reg(0x376), 0x50);
    md_attr_write(md_, ATTR, 1);
    EXPECT_EQ(reg(0x27), 0x50);
    md_attr_write(md_, ATTR, 0);
    EXPECT_EQ(reg(0x7), 0x50);
}

TEST_F(MicrodriveTest, RegistersAfterResetAndUnitSelection) {
    EXPECT_EQ(reg(NSECTOR), 1);
    EXPECT_EQ(reg(SECTOR), 1);
    EXPECT_EQ(reg(LCYL) | reg(HCYL) << 8, 0x0000);
    EXPECT_EQ(reg(SELECT), 0xa0);
    // Unit 1 is empty: its status reads 0, and a command to it is ignored.
    set(SELECT, 0x10);
    EXPECT_EQ(md_->bus.ifs[0].select, 0xb0);
    EXPECT_EQ(md_->bus.ifs[1].select, 0xb0);
    EXPECT_EQ(reg(COMMAND), 0);
    set(COMMAND, 0xec);
    EXPECT_EQ(md_->bus.ifs[1].status, 0x50);
    EXPECT_EQ(md_->bus.ifs[1].lcyl, 0xff);
    set(SELECT, 0x00);
    // Registers written while DRQ is set are dropped.
    set(COMMAND, 0xec);
    set(NSECTOR, 9);
    EXPECT_EQ(md_->bus.ifs[0].nsector, 1u);
}

TEST_F(MicrodriveTest, IdentifyIsTheCompactFlashBlock) {
    set(COMMAND, 0xec);
    EXPECT_TRUE(pending());
    EXPECT_EQ(reg(COMMAND), 0x58);
    EXPECT_FALSE(pending());  // Reading the status lowers the interrupt.
    const std::vector<uint16_t> words = read_words(256);
    EXPECT_EQ(words[0], 0x848a);
    EXPECT_EQ(words[7] << 16 | words[8], SECTORS);
    // The current geometry repeats the default one, with the capacity that it gives.
    EXPECT_EQ(std::vector<uint16_t>(words.begin() + 54, words.begin() + 57),
              (std::vector<uint16_t>{words[1], words[3], words[6]}));
    EXPECT_EQ(uint32_t(words[58]) << 16 | words[57], uint32_t(words[1]) * words[3] * words[6]);
    EXPECT_EQ(words[59], 0);  // no multiple count set yet
    std::string model;
    for (int i = 27; i < 47; i++) {
        model += char(words[i] >> 8);
        model += char(words[i] & 0xff);
    }
    EXPECT_EQ(model, "ZOVA HARDDISK                           ");
    EXPECT_EQ(reg(ALTSTATUS), 0x50);
    // Past the block the data port reads nothing.
    EXPECT_EQ(md_io_read(md_, DATA), 0);
}

TEST_F(MicrodriveTest, PioReadAndWriteOfSectors) {
    set(SELECT, 0xe0);
    set(SECTOR, 5);
    set(LCYL, 0);
    set(HCYL, 0);
    set(NSECTOR, 3);
    set(COMMAND, 0x20);
    for (int block = 0; block < 3; block++) {
        wait_drq();
        EXPECT_TRUE(pending()) << block;
        EXPECT_EQ(reg(COMMAND) & DRQ_STAT, DRQ_STAT);
        const std::vector<uint16_t> words = read_words(256);
        EXPECT_EQ(words[0], (5 + block) * 0x101) << block;
        EXPECT_EQ(words[255], (5 + block) * 0x101) << block;
    }
    EXPECT_EQ(reg(SECTOR), 8);
    // One sector written by PIO reaches the image.
    set(SECTOR, 9);
    set(NSECTOR, 1);
    set(COMMAND, 0x30);
    for (int i = 0; i < 256; i++) {
        md_io_write(md_, DATA, 0xa55a);
    }
    run_until([this] { return !(reg(ALTSTATUS) & BUSY_STAT); });
    std::ifstream file(image_.path(), std::ios::binary);
    file.seekg(9 * 512);
    std::string sector(512, '\0');
    file.read(sector.data(), 512);
    EXPECT_EQ(sector.substr(0, 4), std::string("\x5a\xa5\x5a\xa5"));
    // A read beyond the medium is aborted.
    set(SECTOR, SECTORS);
    set(NSECTOR, 2);
    set(COMMAND, 0x20);
    EXPECT_EQ(reg(COMMAND), 0x41);
    EXPECT_EQ(reg(FEATURE), ABRT_ERR);
}

TEST_F(MicrodriveTest, TheDataPortMovesLongWordsToo) {
    set(COMMAND, 0xec);
    reg(COMMAND);
    const std::vector<uint16_t> words = read_words(256);
    set(COMMAND, 0xec);
    reg(COMMAND);
    for (int i = 0; i < 127; i++) {
        ASSERT_EQ(ide_data_readl(&md_->bus, 0), uint32_t(words[2 * i + 1]) << 16 | words[2 * i]) << i;
    }
    // A long word that the block no longer holds is not read, and leaves the last word in place.
    EXPECT_EQ(md_io_read(md_, DATA), words[254]);
    EXPECT_EQ(ide_data_readl(&md_->bus, 0), 0u);
    EXPECT_EQ(md_io_read(md_, DATA), words[255]);
    EXPECT_EQ(reg(ALTSTATUS), 0x50);

    set(SELECT, 0xe0);
    set(SECTOR, 9);
    set(LCYL, 0);
    set(HCYL, 0);
    set(NSECTOR, 1);
    set(COMMAND, 0x30);
    for (int i = 0; i < 128; i++) {
        ide_data_writel(&md_->bus, 0, 0x12345678);
    }
    run_until([this] { return !(reg(ALTSTATUS) & BUSY_STAT); });
    std::ifstream file(image_.path(), std::ios::binary);
    file.seekg(9 * 512);
    std::string sector(512, '\0');
    file.read(sector.data(), 512);
    EXPECT_EQ(sector.substr(508), std::string("\x78\x56\x34\x12"));
}

TEST_F(MicrodriveTest, CompactFlashCommands) {
    IDEState* s = &md_->bus.ifs[0];
    // Multiple mode starts off on CompactFlash and count 0 keeps it off.
    EXPECT_EQ(s->mult_sectors, 0);
    set(NSECTOR, 0);
    set(COMMAND, 0xc6);
    EXPECT_EQ(s->mult_sectors, 0);
    EXPECT_EQ(reg(COMMAND) & ERR_STAT, 0);
    // READ MULTIPLE without multiple mode aborts.
    set(NSECTOR, 1);
    set(COMMAND, 0xc4);
    EXPECT_EQ(reg(COMMAND), 0x41);
    // TRANSLATE SECTOR reports the address in CHS and LBA form.
    set(SELECT, 0xe0);
    set(SECTOR, 0x34);
    set(LCYL, 0x12);
    set(COMMAND, 0x87);
    const std::vector<uint16_t> translated = read_words(4);
    EXPECT_EQ(translated[2] & 0xff, 0x00);
    EXPECT_EQ(translated[3] & 0xff, 0x34);  // Bits 7-0 of the LBA.
    ide_end_pio_transfer(s);
    // Metadata: written through the buffer, read back after a change flag.
    s->io_buffer[2] = 0x77;
    set(FEATURE, 0x04);
    set(LCYL, 0);
    set(COMMAND, 0xb8);
    EXPECT_EQ(uint8_t(s->metadata[0]), 0x77);
    ide_end_pio_transfer(s);
    set(FEATURE, 0x03);
    set(COMMAND, 0xb8);
    EXPECT_EQ(s->io_buffer[2], 0x77);
    // An offset beyond the metadata fails without data.
    ide_end_pio_transfer(s);
    set(LCYL, 1);
    set(COMMAND, 0xb8);
    EXPECT_EQ(s->status, ERR_STAT);
    EXPECT_EQ(s->error, ABRT_ERR);
    // EXECUTE DEVICE DIAGNOSTIC leaves the signature of a drive with a medium.
    s->status = READY_STAT;
    set(COMMAND, 0x90);
    EXPECT_EQ(reg(FEATURE), 0x01);
    EXPECT_EQ(reg(LCYL) | reg(HCYL) << 8, 0);
}

TEST_F(MicrodriveTest, SavedStateKeepsAPioBlockInFlight) {
    set(COMMAND, 0xec);
    read_words(10);
    const VMStateDescription* vmsd = zdev_get_vmsd(md_);
    std::vector<uint8_t> stream = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, md_, nullptr); });
    stream.push_back(0);  // What follows the section in a whole stream, where the search for subsections ends.
    const uint16_t expected = md_->bus.ifs[0].identify_data[20] | md_->bus.ifs[0].identify_data[21] << 8;
    // Move the cursor away, then load: the transfer resumes where it was saved.
    ide_end_pio_transfer(&md_->bus.ifs[0]);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, md_, 3); }), 0);
    EXPECT_EQ(reg(ALTSTATUS) & DRQ_STAT, DRQ_STAT);
    EXPECT_EQ(md_io_read(md_, DATA), expected);
    EXPECT_EQ(read_words(245).size(), 245u);
    EXPECT_EQ(reg(ALTSTATUS) & DRQ_STAT, 0);
    // A stream whose end function is out of range is refused. The index follows the subsection's name and
    // version, the block count, the buffer, and the cursor's offset and length.
    const std::string name = "ide_drive/pio_state";
    std::vector<uint8_t> bad = stream;
    auto at = std::search(bad.begin(), bad.end(), name.begin(), name.end());
    ASSERT_NE(at, bad.end());
    const size_t index = size_t(at - bad.begin()) + name.size() + 4 + 4 + IDE_IO_BUFFER_LEN + 4 + 4;
    ASSERT_LT(index, bad.size());
    ASSERT_EQ(bad[index], 2);  // End of a PIO transfer.
    bad[index] = 6;
    EXPECT_NE(load_bytes(bad, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, md_, 3); }), 0);
}

}  // namespace
}  // namespace zova
