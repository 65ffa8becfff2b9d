// The KD7354A SD/eMMC host: a register file in the standard host controller's layout, programmed I/O through
// the buffer data port, and a byte transfer into a 16-word FIFO that a command with a block count starts.

#include <algorithm>
#include <array>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps the guest's register values and acts on writes to the command, status and data port
// registers. A command goes to the card at once, its reply lands in the response registers, and a
// non-zero block count then starts the FIFO transfer. The data port is a separate path that
// collects one block in a buffer and counts blocks off, gated by the buffer enable bits in the
// present state. Both paths share the block count and report through the interrupt status, from
// which the line is derived.
constexpr char TYPE_KD7354A_SDHOST[] = "kd7354.sdhost";
constexpr char TYPE_KD7354A_SDHOST_BUS[] = "kd7354a.sdhost.bus";

enum Reg : hwaddr {
    SDHC_BLKCNT = 0x00,
    SDHC_BLKSIZE = 0x04,
    SDHC_ARGUMENT = 0x08,
    SDHC_CMDREG = 0x0c,
    SDHC_RSPREG0 = 0x10,
    SDHC_RSPREG1 = 0x14,
    SDHC_RSPREG2 = 0x18,
    SDHC_RSPREG3 = 0x1c,
    SDHC_BDATA = 0x20,
    SDHC_PRNSTS = 0x24,
    SDHC_HOSTCTL = 0x28,
    SDHC_CLKCON = 0x2c,
    SDHC_TIMEOUTCON = 0x2e,  // with SDHC_SWRST, the upper half of the clock control word
    SDHC_SWRST = 0x2f,
    SDHC_NORINTSTS = 0x30,
    SDHC_NORINTSTSEN = 0x34,
    SDHC_NORINTSIGEN = 0x38,
    SDHC_HOSTCTL2 = 0x3c,
    SDHC_CAPAB = 0x40,
    SDHC_VENDOR = 0x204,
    SDHC_DLL_DLY = 0x208,
};

// Command register: transfer mode below, command above.
constexpr uint32_t CMD_BLKCNT_EN = 1u << 1;
constexpr uint32_t CMD_ACMD12 = 1u << 2;
constexpr uint32_t CMD_READ = 1u << 4;
constexpr uint32_t CMD_MULTI = 1u << 5;
constexpr uint32_t CMD_RSP136 = 1u << 16;
constexpr uint32_t CMD_RSP48 = 1u << 17;
constexpr BitField CMD_INDEX{24, 6};

// Interrupt status.
constexpr uint32_t INT_CMD_DONE = 1u << 0;
constexpr uint32_t INT_XFER_DONE = 1u << 1;
constexpr uint32_t INT_WBUF_READY = 1u << 4;
constexpr uint32_t INT_RBUF_READY = 1u << 5;
constexpr uint32_t INT_FIFO_EVENT = 1u << 8;
constexpr uint32_t INT_CMD_TIMEOUT = 1u << 16;
// The status bits that raise the line. It covers each of the INT_ bits named above.
constexpr uint32_t INT_LINE_MASK = 0x37f013f;

// Present state.
constexpr uint32_t PRS_CMD_INHIBIT = 1u << 1;
constexpr uint32_t PRS_DAT_INHIBIT = 1u << 2;
constexpr uint32_t PRS_WRITE_ACTIVE = 1u << 8;
constexpr uint32_t PRS_READ_ACTIVE = 1u << 9;
constexpr uint32_t PRS_BUF_WRITE_EN = 1u << 10;
constexpr uint32_t PRS_BUF_READ_EN = 1u << 11;
// The card's line levels, read live.
constexpr BitField PRS_DAT_LINES{20, 4};
// This field and the one above overlay the stored present state on a read and are not written back
// to it.
constexpr BitField PRS_CMD_LINE{24};

constexpr int FIFO_WORDS = 16;
// Upper limit for one block on the data port, whatever size the guest programs.
constexpr size_t BUFFER_SIZE = 512;

struct KD7354ASDHostState : SysBusDevice {
    SDBus sdbus;
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    int32_t fifo_pos = 0;
    int32_t fifo_len = 0;
    std::array<uint32_t, FIFO_WORDS> fifo{};
    std::array<uint8_t, BUFFER_SIZE> buffer{};
    // Bytes of the current block already moved through the data port. Between accesses it stays
    // below the block size, and so below BUFFER_SIZE.
    uint16_t data_count = 0;
    bool buffer_loaded = false;  ///< `buffer` holds the block that data_count runs through.
    // The data port takes one off per block, the FIFO transfer one per byte.
    uint32_t block_count = 0;
    uint32_t block_size = 0;
    uint32_t command = 0;
    uint32_t command_arg = 0;
    std::array<uint32_t, 4> response{};
    uint32_t host_ctrl1 = 0;
    uint32_t host_ctrl2 = 0;
    uint32_t clk_ctrl = 0;
    // Besides being read by the guest, this gates the data port: the buffer enable bits decide
    // whether an access is accepted, and PRS_WRITE_ACTIVE whether a full block goes to the card.
    uint32_t present_state = 0;
    uint32_t irq_status = 0;
    uint32_t irq_enable = 0;
    uint32_t irq_signal_enable = 0;
    uint32_t vendor_ctrl = 0;
    uint32_t dll_delay = 0;
    uint32_t host_ver = 0;
    uint32_t capabilities = 0;
};

constexpr ObjectCast<KD7354ASDHostState> KD7354A_SDHOST{TYPE_KD7354A_SDHOST};

/// The bytes of a block, never more than the buffer holds.
uint32_t host_block_size(const KD7354ASDHostState* s) { return std::min<uint32_t>(s->block_size & 0xfff, BUFFER_SIZE); }

// The line follows the latched status alone, and the enable registers take no part here. Code that
// sets a status bit has to call this afterwards for the guest to be interrupted.
void kd7354a_sdhost_update_irq(KD7354ASDHostState* s) { zova_set_irq(s->irq, (s->irq_status & INT_LINE_MASK) != 0); }

// Closes a data port transfer: sends the stop command if the guest asked for it, releases the busy
// and buffer bits and reports completion.
void kd7354a_sdhost_end_transfer(KD7354ASDHostState* s) {
    if (s->command & CMD_ACMD12) {
        SDRequest request{.cmd = 12, .arg = 0};
        std::array<uint8_t, 16> rsp{};
        // A card that gives no answer leaves nothing of this host's memory in the register.
        const int len = sdbus_do_command(&s->sdbus, &request, rsp.data());
        // The automatic stop's reply goes to the last response word, so the reply of the data
        // command in the first word survives.
        s->response[3] = len >= 4 ? uint32_t(rsp[0] << 24 | rsp[1] << 16 | rsp[2] << 8 | rsp[3]) : 0;
    }
    s->present_state &=
        ~(PRS_CMD_INHIBIT | PRS_DAT_INHIBIT | PRS_WRITE_ACTIVE | PRS_READ_ACTIVE | PRS_BUF_WRITE_EN | PRS_BUF_READ_EN);
    s->irq_status |= INT_XFER_DONE;
    s->buffer_loaded = false;
    // Raised directly because the read path does not call kd7354a_sdhost_update_irq afterwards.
    // INT_XFER_DONE is in the line mask, so a later update agrees.
    zova_set_irq(s->irq, 1);
}

/// Reads one block from the card into the buffer, once per block.
void kd7354a_sdhost_fetch_block(KD7354ASDHostState* s) {
    // A counted multi-block transfer with nothing left must not take another block from the card.
    if ((s->command & CMD_BLKCNT_EN) && (s->command & CMD_MULTI) && s->block_count == 0) {
        return;
    }
    const uint32_t size = host_block_size(s);
    sdbus_read_data(&s->sdbus, std::span(s->buffer).first(size));
    s->buffer_loaded = true;
    s->irq_status |= INT_RBUF_READY;
    s->present_state |= PRS_BUF_READ_EN;
    // The count still includes the block just fetched, so 1 means it is the last one. The data
    // lines are then free even though the guest has yet to empty the buffer.
    if (!(s->command & CMD_MULTI) || s->block_count == 1) {
        s->present_state &= ~PRS_DAT_INHIBIT;
    }
}

// Does not check for room: callers make sure that fewer than FIFO_WORDS words are queued, or the
// oldest word would be overwritten.
void kd7354a_sdhost_fifo_push(KD7354ASDHostState* s, uint32_t word) {
    s->fifo[size_t((s->fifo_pos + s->fifo_len) % FIFO_WORDS)] = word;
    s->fifo_len++;
}

// Runs the byte transfer that follows a command, with block_count as the number of bytes left. It
// stops early when a read fills the FIFO or a write empties it, and the remaining count stays in
// the register.
void kd7354a_sdhost_fifo_transfer(KD7354ASDHostState* s) {
    if (s->command & CMD_READ) {
        if (!sdbus_data_ready(&s->sdbus)) {
            // The card has no data, but the command itself may have set status bits, so the line
            // is still updated.
            kd7354a_sdhost_update_irq(s);
            return;
        }
        uint32_t word = 0;
        int n = 0;
        // An empty FIFO takes at most 64 bytes, so a count of 512 stops with 448 left and no
        // completion reported. The length changes only after a fourth byte, so a stop on a full
        // FIFO never cuts a word.
        while (s->block_count && s->fifo_len < FIFO_WORDS) {
            word |= uint32_t(sdbus_read_byte(&s->sdbus)) << (8 * n);
            s->block_count--;
            if (++n == 4) {
                kd7354a_sdhost_fifo_push(s, word);
                s->present_state |= PRS_READ_ACTIVE;
                word = 0;
                n = 0;
            }
        }
        if (s->block_count == 0) {
            // A count that is not a multiple of four ends in a partial word with zero upper bytes.
            // Six bytes 01 to 06 give 0x04030201 and 0x00000605.
            if (n && s->fifo_len < FIFO_WORDS) {
                kd7354a_sdhost_fifo_push(s, word);
            }
            if (s->irq_enable & INT_FIFO_EVENT) {
                s->irq_status |= INT_FIFO_EVENT;
            }
            if (s->irq_enable & INT_XFER_DONE) {
                s->irq_status |= INT_XFER_DONE;
            }
        }
    } else {
        uint32_t word = 0;
        int left = 0;
        bool dry = false;
        while (s->block_count) {
            if (left == 0) {
                // Checked only between words, so running dry leaves no half-sent word behind.
                if (s->fifo_len == 0) {
                    dry = true;
                    break;
                }
                word = s->fifo[size_t(s->fifo_pos)];
                s->fifo_pos = (s->fifo_pos + 1) % FIFO_WORDS;
                s->fifo_len--;
                s->present_state |= PRS_WRITE_ACTIVE;
                left = 4;
            }
            sdbus_write_byte(&s->sdbus, uint8_t(word));
            word >>= 8;
            left--;
            s->block_count--;
        }
        // The FIFO event is reported when the data ran out or when everything was sent with
        // nothing queued. Completion below depends on the count alone, so a dry FIFO with bytes
        // left gives the event without completion.
        if ((s->block_count == 0 && s->fifo_len == 0) || dry) {
            if (s->irq_enable & INT_FIFO_EVENT) {
                s->irq_status |= INT_FIFO_EVENT;
            }
        }
        if (s->block_count == 0 && (s->irq_enable & INT_XFER_DONE)) {
            s->irq_status |= INT_XFER_DONE;
        }
    }
    kd7354a_sdhost_update_irq(s);
}

// Runs when the guest writes the command register. The order matters: reply and status bits first,
// then the reset of the data port position, then completion or the FIFO transfer, both of which
// end by updating the line.
void kd7354a_sdhost_send_command(KD7354ASDHostState* s) {
    SDRequest request{.cmd = uint8_t(CMD_INDEX.get(s->command)), .arg = s->command_arg};
    std::array<uint8_t, 16> rsp{};
    const int rlen = sdbus_do_command(&s->sdbus, &request, rsp.data());
    auto be32 = [&](int i) {
        return uint32_t(rsp[size_t(i)] << 24 | rsp[size_t(i + 1)] << 16 | rsp[size_t(i + 2)] << 8 | rsp[size_t(i + 3)]);
    };
    if (rlen < 0) {
        s->irq_status |= INT_CMD_TIMEOUT;
    } else {
        if (s->command & (CMD_RSP136 | CMD_RSP48)) {
            // The reply length has to match the form the guest asked for, otherwise the registers
            // are cleared. If no reply was asked for, the old contents stay.
            if (rlen == 4 && (s->command & CMD_RSP48)) {
                s->response = {be32(0), 0, 0, 0};
            } else if (rlen == 16 && (s->command & CMD_RSP136)) {
                // The last byte of a long reply, its checksum, is left out as in the standard
                // layout, so everything moves down by eight bits. Byte 14 becomes the lowest byte
                // of the first word, and the top byte of the fourth word is zero.
                s->response = {be32(11), be32(7), be32(3), uint32_t(rsp[0] << 16 | rsp[1] << 8 | rsp[2])};
            } else {
                s->response = {};
            }
        }
        // This host's firmware polls for a time-out on the operating-condition command, and reads the
        // extended register block through the buffer.
        if (request.cmd == 41) {
            s->irq_status |= INT_CMD_TIMEOUT;
        } else if (request.cmd == 8 && s->command_arg == 0) {
            // Command 8 with a zero argument is taken as the eMMC read of the extended registers.
            // Nothing is fetched yet: enabling the buffer lets the first data port read pull the
            // block in.
            s->irq_status |= INT_RBUF_READY;
            s->present_state |= PRS_BUF_READ_EN;
            s->irq_status |= INT_CMD_DONE;
        } else {
            s->irq_status |= INT_CMD_DONE;
        }
    }
    // A status poll may come in the middle of a transfer, whose block stays in the buffer; any other command
    // ends or starts one.
    if (request.cmd != 13) {
        s->data_count = 0;
        s->buffer_loaded = false;
    }
    // No byte count means no FIFO transfer, so completion is reported at once if the guest enabled
    // it.
    if (s->block_count == 0) {
        if (s->irq_enable & INT_XFER_DONE) {
            s->irq_status |= INT_XFER_DONE;
        }
        kd7354a_sdhost_update_irq(s);
        return;
    }
    kd7354a_sdhost_fifo_transfer(s);
}

// Returns the next bytes of the block, lowest first, and moves to the next block or ends the
// transfer when this one is used up. A refused read returns 0 and leaves the position alone.
uint32_t kd7354a_sdhost_read_dataport(KD7354ASDHostState* s, hwaddr offset, unsigned size) {
    // The byte lane has to continue where the last access stopped. After a single byte at 0x20 the
    // position is 1, so the next read must be at 0x21.
    if (offset - SDHC_BDATA != s->data_count % 4) {
        log_guest_error("Non-sequential access to Buffer Data Port register is prohibited\n");
        return 0;
    }
    if (!(s->present_state & PRS_BUF_READ_EN)) {
        log_guest_error("read from empty buffer\n");
        return 0;
    }
    const uint32_t block = host_block_size(s);
    // With a size of 0 the end-of-block test below would hold at once and count off a block that
    // never moved.
    if (block == 0) {
        return 0;  // no block to move
    }
    // Only the first block after a command or a size change is fetched here. Later ones are
    // fetched as soon as the block before them is used up.
    if (!s->buffer_loaded) {
        kd7354a_sdhost_fetch_block(s);
    }
    uint32_t value = 0;
    // A read past the end of the block is cut short. With a size of 6 the second word carries two
    // bytes and zeros above them.
    for (unsigned i = 0; i < size && s->data_count < block; i++) {
        value |= uint32_t(s->buffer[s->data_count]) << (8 * i);
        s->data_count++;
    }
    if (s->data_count >= block) {
        // Cleared before the fetch below, which sets it again if another block arrives.
        s->present_state &= ~PRS_BUF_READ_EN;
        s->data_count = 0;
        s->buffer_loaded = false;
        s->block_count--;
        if (!(s->command & CMD_MULTI) || s->block_count == 0) {
            kd7354a_sdhost_end_transfer(s);
        } else {
            kd7354a_sdhost_fetch_block(s);
        }
    }
    return value;
}

// Gathers bytes until a block is full, then passes the whole block to the card. The card sees
// nothing of a block that is still incomplete.
void kd7354a_sdhost_write_dataport(KD7354ASDHostState* s, uint32_t value, unsigned size) {
    // Each write has to start on a word boundary of the block, so a narrow write in the middle of
    // a block blocks the next one.
    if (s->data_count % 4) {
        log_guest_error("Non-sequential access to Buffer Data Port register is prohibited\n");
        return;
    }
    if (!(s->present_state & PRS_BUF_WRITE_EN)) {
        log_guest_error("Can't write to data buffer: buffer full\n");
        return;
    }
    const uint32_t block = host_block_size(s);
    if (block == 0) {
        return;
    }
    for (unsigned i = 0; i < size; i++) {
        s->buffer[s->data_count++] = uint8_t(value >> (8 * i));
        if (s->data_count < block) {
            continue;
        }
        s->data_count = 0;
        s->present_state &= ~PRS_BUF_WRITE_EN;
        // Without an active write the full block is not sent, and the buffer stays closed because
        // its enable bit was cleared just above.
        if (!(s->present_state & PRS_WRITE_ACTIVE)) {
            continue;
        }
        // A counted transfer with no blocks left sends nothing more and keeps the buffer closed.
        if ((s->command & CMD_BLKCNT_EN) && s->block_count == 0) {
            continue;
        }
        if (s->command & CMD_BLKCNT_EN) {
            s->block_count--;
        }
        sdbus_write_data(&s->sdbus, std::span(s->buffer).first(block));
        // Opens the buffer for the next block. This has to come before the end of the transfer,
        // which closes it again after the last one.
        s->present_state |= PRS_BUF_WRITE_EN;
        // A single-block command ends after one block, counted or not. A multi-block command ends
        // here only if it is counted and the count has reached 0, and otherwise goes on.
        if (((s->command & CMD_MULTI) && (s->command & CMD_BLKCNT_EN) && s->block_count == 0) ||
            !(s->command & CMD_MULTI)) {
            kd7354a_sdhost_end_transfer(s);
        } else if (s->irq_enable & INT_WBUF_READY) {
            s->irq_status |= INT_WBUF_READY;
        }
        kd7354a_sdhost_update_irq(s);
    }
}

// The offset is rounded down to its word to pick the register, and narrow reads are cut from that
// word at the end.
uint64_t kd7354a_sdhost_read(KD7354ASDHostState* s, hwaddr offset, unsigned size) {
    uint32_t value;
    switch (offset & ~hwaddr{3}) {
    case SDHC_BLKCNT: value = s->block_count; break;
    case SDHC_BLKSIZE: value = s->block_size; break;
    case SDHC_ARGUMENT: value = s->command_arg; break;
    case SDHC_CMDREG: value = s->command; break;
    case SDHC_RSPREG0:
    case SDHC_RSPREG1:
    case SDHC_RSPREG2:
    case SDHC_RSPREG3: value = s->response[((offset & ~hwaddr{3}) - SDHC_RSPREG0) / 4]; break;
    // Returns directly because the data port already puts its bytes in the low lanes. The
    // narrowing below would shift them away.
    case SDHC_BDATA: return kd7354a_sdhost_read_dataport(s, offset, size);
    case SDHC_PRNSTS:
        // Combines the stored flags with the levels the card drives now, so firmware can poll the
        // lines for busy without the stored state changing.
        value = uint32_t(PRS_DAT_LINES.with(PRS_CMD_LINE.with(s->present_state, sdbus_get_cmd_line(&s->sdbus)),
                                            sdbus_get_dat_lines(&s->sdbus)));
        break;
    case SDHC_HOSTCTL: value = s->host_ctrl1; break;
    case SDHC_CLKCON: value = s->clk_ctrl; break;
    case SDHC_NORINTSTS: value = s->irq_status; break;
    case SDHC_HOSTCTL2: value = s->host_ctrl2; break;
    case SDHC_CAPAB:
        value = s->capabilities;
        log_print("kd7354a emmc host CAP is: %x\n", value);
        break;
    case SDHC_DLL_DLY:
        value = s->dll_delay;
        log_print("kd7354a emmc dll dly offset is: %x\n", value);
        break;
    default: log_guest_error("kd7354a_sdhost_read: out-of-bounds offset %lx\n", offset); return 0;
    }
    // Narrow reads see the top lanes of the register.
    if (size == 1) {
        return value >> 24;
    }
    if (size == 2) {
        return value >> 16;
    }
    return value;
}

// Matches the exact offset, unlike the read side, so a write inside a register is logged and
// ignored unless that offset has a case of its own.
void kd7354a_sdhost_write(KD7354ASDHostState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64 << (8 * (offset & 3)));
    switch (offset) {
    case SDHC_BLKCNT: s->block_count = value; break;
    case SDHC_BLKSIZE:
        // The block in progress starts again with the new size.
        s->block_size = value;
        s->data_count = 0;
        s->buffer_loaded = false;
        break;
    case SDHC_ARGUMENT: s->command_arg = value; break;
    case SDHC_CMDREG:
        s->command = value;
        kd7354a_sdhost_send_command(s);
        break;
    case SDHC_RSPREG0:
    case SDHC_RSPREG1:
    case SDHC_RSPREG2:
    case SDHC_RSPREG3: s->response[(offset - SDHC_RSPREG0) / 4] = value; break;
    case SDHC_BDATA: kd7354a_sdhost_write_dataport(s, uint32_t(value64), size); break;
    // Replaces the whole stored state, including the buffer enable and active bits that control
    // the data port.
    case SDHC_PRNSTS: s->present_state = value; break;
    case SDHC_HOSTCTL: s->host_ctrl1 = value; break;
    // Bit 0 is copied into bit 1, so writing 0x1 reads back as 0x3. In the standard layout these
    // are clock enable and clock stable, so firmware that waits for a stable clock goes on at
    // once.
    case SDHC_CLKCON: s->clk_ctrl = value | ((value & 1) << 1); break;
    case SDHC_TIMEOUTCON: s->clk_ctrl = (s->clk_ctrl & 0x0000ffff) | (value & 0xffff) << 16; break;
    case SDHC_SWRST: s->clk_ctrl = (s->clk_ctrl & 0x00ffffff) | (value & 0xff) << 24; break;
    case SDHC_NORINTSTS:
        // Writing a one clears that bit. With status 0x3, writing 0x1 leaves 0x2 and the line
        // stays up.
        s->irq_status &= ~value;
        kd7354a_sdhost_update_irq(s);
        break;
    case SDHC_NORINTSTSEN: s->irq_enable = value; break;
    case SDHC_NORINTSIGEN: s->irq_signal_enable = value; break;
    case SDHC_HOSTCTL2: s->host_ctrl2 = value; break;
    case SDHC_VENDOR: s->vendor_ctrl = value; break;
    case SDHC_DLL_DLY: s->dll_delay = value; break;
    default: log_guest_error("kd7354a_sdhost_write: out-of-bounds offset %lx\n", offset); break;
    }
}

// Accesses of one to four bytes are implemented as they come. The handlers need the true size to
// cut narrow reads and to advance the data port by the right number of bytes.
constexpr MemoryRegionOps kd7354a_sdhost_ops{
    .read = hook<kd7354a_sdhost_read>,
    .write = hook<kd7354a_sdhost_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void kd7354a_sdhost_init(KD7354ASDHostState* s) {
    zbus_init(&s->sdbus, TYPE_KD7354A_SDHOST_BUS, s, "sd.bus");
    memory_region_init_with_ops(&s->iomem, s, &kd7354a_sdhost_ops, s, TYPE_KD7354A_SDHOST, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void kd7354a_sdhost_reset(KD7354ASDHostState* s) {
    s->host_ctrl1 = 0;
    s->host_ctrl2 = 0x10000000;
    s->block_count = 0;
    s->block_size = 0;
    s->command_arg = 0;
    s->command = 3;
    s->response = {};
    s->clk_ctrl = 0x08000000;
    // All inhibit, active and buffer enable bits defined above are clear, so the data port refuses
    // accesses. The line level bits in this value are replaced by live ones on a read.
    s->present_state = 0x01f000f0;
    s->irq_status = 0;
    s->irq_enable = 0;
    s->fifo_pos = 0;
    s->fifo_len = 0;
    s->data_count = 0;
    s->buffer_loaded = false;
    s->vendor_ctrl = 0;
    s->dll_delay = 0;
    s->host_ver = 0x00040000;
    s->capabilities = 0x1e6d0080;
}

/// A stream without the block in progress has none.
int kd7354a_sdhost_pre_load(KD7354ASDHostState* s) {
    // The block subsection is present only when a block was in progress. Without this step, a
    // position left from before the load would survive a stream that lacks it.
    s->data_count = 0;
    s->buffer_loaded = false;
    return 0;
}

/// The FIFO's position and length index it, and so does the position in the block buffer.
int kd7354a_sdhost_post_load(KD7354ASDHostState* s, int) {
    if (s->fifo_pos < 0 || s->fifo_pos >= FIFO_WORDS || s->fifo_len < 0 || s->fifo_len > FIFO_WORDS) {
        return -EINVAL;
    }
    // A block ends at 512 bytes at the latest and resets the position, so a stored 512 is invalid,
    // and the next data port write would land past the buffer.
    if (s->data_count >= BUFFER_SIZE) {
        return -EINVAL;
    }
    return 0;
}

// A block part read or part written through the data port: the card has moved on past it, so its bytes travel
// with the host.
bool kd7354a_sdhost_block_needed(KD7354ASDHostState* s) { return s->data_count != 0 || s->buffer_loaded; }

constexpr VMStateField kd7354a_sdhost_block_fields[] = {
    VMSTATE(KD7354ASDHostState, buffer),
    VMSTATE(KD7354ASDHostState, data_count),
    VMSTATE(KD7354ASDHostState, buffer_loaded),
};
// Sent only when its needed hook says so. The name is the parent's name followed by its own part,
// as subsections are named.
constexpr VMStateDescription kd7354a_sdhost_block_vmstate{
    .name = "kd7354.sdhost/block",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<kd7354a_sdhost_block_needed>,
    .fields = kd7354a_sdhost_block_fields,
};
constexpr const VMStateDescription* kd7354a_sdhost_subsections[] = {&kd7354a_sdhost_block_vmstate};

constexpr VMStateField kd7354a_sdhost_fields[] = {
    VMSTATE(KD7354ASDHostState, block_count),   VMSTATE(KD7354ASDHostState, block_size),
    VMSTATE(KD7354ASDHostState, command),       VMSTATE(KD7354ASDHostState, command_arg),
    VMSTATE(KD7354ASDHostState, response),      VMSTATE(KD7354ASDHostState, host_ctrl1),
    VMSTATE(KD7354ASDHostState, host_ctrl2),    VMSTATE(KD7354ASDHostState, clk_ctrl),
    VMSTATE(KD7354ASDHostState, present_state), VMSTATE(KD7354ASDHostState, irq_status),
    VMSTATE(KD7354ASDHostState, irq_enable),    VMSTATE(KD7354ASDHostState, host_ver),
    VMSTATE(KD7354ASDHostState, fifo_pos),      VMSTATE(KD7354ASDHostState, fifo_len),
    VMSTATE(KD7354ASDHostState, fifo),
};
constexpr VMStateDescription kd7354a_sdhost_vmstate{
    .name = TYPE_KD7354A_SDHOST,
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<kd7354a_sdhost_pre_load>,
    .post_load = hook<kd7354a_sdhost_post_load>,
    .fields = kd7354a_sdhost_fields,
    .subsections = kd7354a_sdhost_subsections,
};

void kd7354a_sdhost_set_inserted(Device* host, bool) {
    // This host does not look at card changes; it finds the card at every command.
    (void)KD7354A_SDHOST(host);
}

// One handler serves both notifications, since they take the same arguments and this host reacts
// to neither.
void kd7354a_sdhost_bus_class_init(SDBusClass* sbc) {
    sbc->set_inserted = kd7354a_sdhost_set_inserted;
    sbc->set_readonly = kd7354a_sdhost_set_inserted;
}

void kd7354a_sdhost_class_init(DeviceClass* dc) {
    dc->reset = hook<kd7354a_sdhost_reset>;
    dc->vmsd = &kd7354a_sdhost_vmstate;
}

const TypeRegistration<KD7354ASDHostState> kd7354a_sdhost_type{{
    .name = TYPE_KD7354A_SDHOST,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<kd7354a_sdhost_init>,
    .class_init = hook<kd7354a_sdhost_class_init>,
}};

// Registered as a separate bus type so that its class can carry this host's card notification
// handlers. The device's init creates its bus by this name.
const TypeRegistration<SDBus> kd7354a_sdhost_bus_type{{
    .name = TYPE_KD7354A_SDHOST_BUS,
    .parent = TYPE_SD_BUS,
    .class_init = hook<kd7354a_sdhost_bus_class_init>,
}};

}  // namespace
}  // namespace zova
