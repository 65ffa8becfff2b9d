// The OMAP2420 display subsystem. Its one active path is the remote framebuffer interface: a transfer hands the
// graphics layer's 16-bit pixels in guest memory to the attached chips, with the commands and parameters the
// guest writes. The display controller is otherwise register storage with a frame-done interrupt.

#include "hw/display/omap_dss.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"

namespace zova {

// Five register maps, one for each memory region, work on a single shared OmapDssState. Plain
// registers land straight in its members through the row tables, while the hooks named in the rows
// unpack sizes, update the interrupt line or talk to the chips. A guest sets the graphics layer's
// address and size and the pixel count first, then writes the RFBI control word, whose hook runs
// the whole transfer before that write returns. The board attaches its chips beforehand, and a
// chip receives data only while its chip select bit is set. A soft reset through the DSS or DISPC
// block resets DSS, DISPC and RFBI together; one through RFBI resets only that interface.
struct OmapDssState {
    // Level output, high while an enabled bit is pending in dispc.irqst;
    // omap_dispc_interrupt_update drives it.
    IRQ* irq = nullptr;
    IRQ* drq = nullptr;
    MemoryRegion iomem_diss1, iomem_disc1, iomem_rfbi1, iomem_venc1, iomem_im3;

    int autoidle = 0;
    int control = 0;
    int enable = 0;

    // Panel sizes are kept in pixels and start from 1 after a reset, whereas the size registers
    // hold the size minus one.
    struct OmapDssPanel {
        int enable = 0;
        int nx = 0;
        int ny = 0;
        int x = 0;
        int y = 0;
    } dig, lcd;

    // Register state of the display controller. Members without a hook are mostly storage that the
    // guest reads back.
    struct OmapDispc {
        uint32_t idlemode = 0;
        // Pending bits are latched here even while irqen masks them, so enabling a bit later
        // raises the line at once.
        uint32_t irqst = 0;
        uint32_t irqen = 0;
        uint32_t control = 0;
        uint32_t config = 0;
        uint32_t capable = 0;
        // Four registers share the array: entries 0 and 1 are the DISPC_TIMING pair, 2 is
        // DISPC_POL_FREQ and 3 is DISPC_DIVISOR.
        uint32_t timing[4] = {};
        int line = 0;
        uint32_t bg[2] = {};
        uint32_t trans[2] = {};

        // Only l[0], the graphics layer, is reachable through the register rows. Its enable and
        // bpp are unpacked copies of bits in attr and have to change along with it.
        struct OmapDssPlane {
            int enable = 0;
            // Holds the 4-bit format code from the attributes register, not a number of bits.
            int bpp = 0;
            int posx = 0;
            int posy = 0;
            int nx = 0;
            int ny = 0;
            // Entries 0 and 1 back the DISPC_GFX_BA pair and entry 2 backs DISPC_GFX_TABLE_BA; a
            // transfer reads its frame from entry 0.
            hwaddr addr[3] = {};
            uint32_t attr = 0;
            uint32_t tresh = 0;
            // A byte step in which 1 means that the next line follows directly, hence the reset
            // value of 1 and the minus one in the pitch calculation.
            int rowinc = 0;
            int colinc = 0;
            int wininc = 0;
        } l[3];
    } dispc;

    // State of the remote framebuffer interface. The enable member mirrors bit 0 of control, and
    // busy is nonzero only while a transfer is running.
    struct OmapRfbi {
        int idlemode = 0;
        uint32_t control = 0;
        int enable = 0;
        // Signed, so a guest value with bit 31 set shows up as negative and is treated by a
        // transfer as nothing to move.
        int pixels = 0;
        int busy = 0;
        int skiplines = 0;
        // The last word fetched from a chip; it stays until another fetch succeeds.
        uint16_t rxbuf = 0;
        uint32_t config[2] = {};
        // Two entries per chip select: 0 and 1 serve the first, 2 and 3 the second. The data array
        // is split the same way, three and three.
        uint32_t time[4] = {};
        uint32_t data[6] = {};
        uint16_t vsync = 0;
        uint16_t hsync = 0;
        // Borrowed pointers, indexed by chip select. Null means nothing is attached, and every
        // call through them tests for that first.
        OmapRfbiChip* chip[2] = {};
    } rfbi;

    // It grows to the largest frame copied so far and is then reused, so its size can exceed the
    // current frame's length.
    std::vector<uint8_t> buffer;  ///< the copy of a frame that is not one piece of RAM
};

namespace {

// The fields of the registers; a _KEPT mask holds the bits that a register keeps of a write.
constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField SYSCONFIG_AUTOIDLE{0};
constexpr BitField SYSCONFIG_SOFTRESET{1};
constexpr uint32_t DSS_CONTROL_KEPT = 0x3dd;
constexpr BitField DSS_CONTROL_CLK_SOURCE{0};
constexpr uint32_t DISPC_SYSCONFIG_KEPT = 0x301b;
constexpr uint32_t DISPC_CONTROL_KEPT = 0x07ff9fff;
constexpr BitField DISPC_CONTROL_LCDENABLE{0};
constexpr BitField DISPC_CONTROL_DIGITALENABLE{1};
constexpr BitField DISPC_CONTROL_RFBIMODE{11};
constexpr BitField DISPC_CONTROL_OVERLAY_OPTIMIZATION{12};
constexpr BitField DISPC_IRQ_FRAMEDONE{0};
// Eleven bits give 0 to 2047. Sizes add one to that, positions use it as it is.
constexpr BitField DISPC_SIZE_X{0, 11};
constexpr BitField DISPC_SIZE_Y{16, 11};
constexpr BitField DISPC_ATTR_ENABLE{0};
constexpr BitField DISPC_ATTR_FORMAT{1, 4};
constexpr BitField DISPC_ATTR_ENDIAN{9, 2};
constexpr uint32_t DISPC_ATTR_KEPT = 0x7ff;
constexpr uint32_t DISPC_COLOR_KEPT = 0xffffff;
constexpr uint32_t DISPC_TIMING_KEPT = 0x0ff0ff3f;
constexpr uint32_t RFBI_SYSCONFIG_KEPT = 0x19;
constexpr BitField RFBI_SYSSTATUS_BUSY{8};
constexpr BitField RFBI_CONTROL_ENABLE{0};
constexpr BitField RFBI_CONTROL_ITE{4};
// Bit 4, the transfer trigger ITE, lies outside this mask, so it acts on the write but is not
// stored.
constexpr uint32_t RFBI_CONTROL_KEPT = 0xf;
constexpr uint32_t RFBI_CONFIG_CYCLE_FORMAT = 0xc;
constexpr uint32_t RFBI_CONFIG_KEPT = 0x003f1fff;
constexpr BitField RFBI_DATA_LOW{0, 16};
constexpr BitField RFBI_DATA_HIGH{16, 16};
constexpr BitField RFBI_CONTROL_BYPASS{1};
constexpr BitField RFBI_CONTROL_CS0{2};
constexpr BitField RFBI_CONTROL_CS1{3};

// Must run after each change to irqst or irqen, since the line is a level worked out from both.
// With irqst 1 and irqen 1 it is high; clearing either bit lowers it.
void omap_dispc_interrupt_update(OmapDssState* s) { zova_set_irq(s->irq, (s->dispc.irqst & s->dispc.irqen) != 0); }

// Declared early because of a cycle: the reset needs omap_rfbi_map, whose rows name the SYSCONFIG
// hook, which in turn calls the reset.
void omap_rfbi_reset(OmapDssState* s);

// Does nothing when idle, so the pixel counter may call it without knowing whether a transfer is
// running.
void omap_rfbi_transfer_stop(OmapDssState* s) {
    if (!s->rfbi.busy) {
        return;
    }
    s->rfbi.busy = 0;
}

// Runs a complete transfer synchronously: check the state, obtain the frame, hand it to the
// selected chips, then raise frame-done. The early returns leave the interrupt status untouched.
void omap_rfbi_transfer_start(OmapDssState* s) {
    if (!s->rfbi.enable || s->rfbi.busy) {
        return;
    }
    // The bypass bit is set by the RFBI reset value of 2, so a guest has to clear it before any
    // transfer can start.
    if (RFBI_CONTROL_BYPASS.get(s->rfbi.control)) {
        log_unimp("omap_rfbi_transfer_start: Bypass mode unimplemented\n");
        return;
    }
    // The display controller must also be switched to RFBI mode; otherwise the request is dropped
    // without a log message.
    if (!DISPC_CONTROL_RFBIMODE.get(s->dispc.control)) {
        return;
    }
    // The count is the guest's: no layer has more than 2048 x 2048 pixels.
    if (s->rfbi.pixels > 2048 * 2048) {
        // The limit bounds the copy buffer as well: 4194304 pixels of two bytes are 8 MiB. A
        // refused count stays in the register.
        log_guest_error("omap_rfbi_transfer_start: pixel count %d beyond the largest layer\n", s->rfbi.pixels);
        return;
    }
    // Set before the chips are called, so a start request arriving during the transfer is turned
    // away by the check at the top.
    s->rfbi.busy = 1;
    if (s->rfbi.pixels <= 0) {
        // Nothing to move.
        s->rfbi.pixels = 0;
        // An empty transfer ends here without a frame-done interrupt. A count written as
        // 0xffffffff is -1 and takes this path too.
        omap_rfbi_transfer_stop(s);
        return;
    }

    // Two bytes per pixel whatever the layer's format code says: 320 x 240 is 76800 pixels, or
    // 153600 bytes.
    const hwaddr len = hwaddr(s->rfbi.pixels) * 2;
    const hwaddr data_addr = s->dispc.l[0].addr[0];
    // A mapping can come back empty or shorter than asked, for instance when the range crosses out
    // of one RAM block. Only a full-length one is used directly, because the chips expect
    // contiguous data.
    std::span<uint8_t> mapped = system_memory_map(data_addr, len, false);
    const uint8_t* data = nullptr;
    bool in_place = false;
    if (mapped.data() && mapped.size() == len) {
        data = mapped.data();
        in_place = true;
    } else {
        if (mapped.data()) {
            // The short mapping is released with an accessed length of 0, as nothing was read
            // through it.
            system_memory_unmap(mapped.data(), false, 0);
        }
        if (s->buffer.size() < len) {
            s->buffer.resize(len);
        }
        // The span is cut to len because the buffer may be larger from an earlier frame.
        system_memory_rw(data_addr, std::span<uint8_t>(s->buffer.data(), len), false);
        data = s->buffer.data();
    }

    // Line pitch in pixels: the width plus the gap, with the byte step converted to 16-bit units.
    // A width of 800 and a rowinc of 1 give 800; a rowinc of 449 gives 800 + 448 / 2 = 1024.
    const int pitch = s->dispc.l[0].nx + (s->dispc.l[0].rowinc - 1) / 2;

    // The count is used up before the chips run; len already holds what they need.
    s->rfbi.pixels = 0;
    // The two selects are tested independently, so with both bits set each attached chip gets the
    // same frame.
    if (RFBI_CONTROL_CS0.get(s->rfbi.control) && s->rfbi.chip[0]) {
        s->rfbi.chip[0]->block(s->rfbi.chip[0]->opaque, 1, data, size_t(len), pitch);
    }
    if (RFBI_CONTROL_CS1.get(s->rfbi.control) && s->rfbi.chip[1]) {
        s->rfbi.chip[1]->block(s->rfbi.chip[1]->opaque, 1, data, size_t(len), pitch);
    }
    // Released only after both chips have had the data, since their pointer leads into this
    // mapping. The copy buffer needs no release.
    if (in_place) {
        system_memory_unmap(const_cast<uint8_t*>(data), false, len);
    }
    omap_rfbi_transfer_stop(s);

    // The transfer has ended within the access: the frame is done.
    s->dispc.irqst |= uint32_t(DISPC_IRQ_FRAMEDONE.mask());
    // The status bit is latched in any case; the line rises only if the guest has enabled it.
    omap_dispc_interrupt_update(s);
}

// Sends one 16-bit word to every selected and attached chip. A dc of 0 marks a command, 1 a
// parameter or pixel data.
void rfbi_write_chips(OmapDssState* s, int dc, uint16_t value) {
    if (RFBI_CONTROL_CS0.get(s->rfbi.control) && s->rfbi.chip[0]) {
        s->rfbi.chip[0]->write(s->rfbi.chip[0]->opaque, dc, value);
    }
    if (RFBI_CONTROL_CS1.get(s->rfbi.control) && s->rfbi.chip[1]) {
        s->rfbi.chip[1]->write(s->rfbi.chip[1]->opaque, dc, value);
    }
}

// Unlike a write, a read has one source: the first chip select wins when both are set. If no
// selected chip is attached, rxbuf keeps its old value.
void rfbi_read_chip(OmapDssState* s, int dc) {
    if (RFBI_CONTROL_CS0.get(s->rfbi.control) && s->rfbi.chip[0]) {
        s->rfbi.rxbuf = s->rfbi.chip[0]->read(s->rfbi.chip[0]->opaque, dc);
    } else if (RFBI_CONTROL_CS1.get(s->rfbi.control) && s->rfbi.chip[1]) {
        s->rfbi.rxbuf = s->rfbi.chip[1]->read(s->rfbi.chip[1]->opaque, dc);
    }
}

// Counts down one step for a word moved by the guest itself; the stop is called when the count
// reaches exactly zero.
void rfbi_count_pixel(OmapDssState* s) {
    if (!--s->rfbi.pixels) {
        omap_rfbi_transfer_stop(s);
    }
}

// ---- DSS ----

using OmapDispc = OmapDssState::OmapDispc;
using OmapDssPlane = OmapDispc::OmapDssPlane;
using OmapRfbi = OmapDssState::OmapRfbi;

// The reset has to come before the store, which is why this is a pre-write hook: the value
// returned is written afterwards, so mode bits sent together with the reset bit survive it.
// DISPC_SYSCONFIG uses the same hook and therefore resets the whole subsystem.
uint32_t omap_dss_sysconfig_write(OmapDssState* s, hwaddr, uint32_t value) {
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_dss_regs_reset(s);
    }
    return value;
}

// Derived from the clock source bit on each read: 1 when the bit is clear, 2 when it is set.
uint32_t omap_diss_status(OmapDssState* s, hwaddr, uint32_t) {
    return 1 + DSS_CONTROL_CLK_SOURCE.get(uint32_t(s->control));
}

constexpr RegisterRow<OmapDssState> omap_diss_rows[] = {
    {.offset = 0x00, .name = "DSS_REVISIONNUMBER", .reset = 0x20, .ro = RO},
    {.offset = 0x10,
     .name = "DSS_SYSCONFIG",
     .field = register_field<&OmapDssState::autoidle>,
     .ro = ~uint32_t(SYSCONFIG_AUTOIDLE.mask()),
     .pre_write = omap_dss_sysconfig_write},
    {.offset = 0x14, .name = "DSS_SYSSTATUS", .reset = 1, .ro = RO},  // reset completed
    {.offset = 0x40, .name = "DSS_CONTROL", .field = register_field<&OmapDssState::control>, .ro = ~DSS_CONTROL_KEPT},
    {.offset = 0x50, .name = "DSS_PSA_LCD_REG_1", .ro = RO},
    {.offset = 0x54, .name = "DSS_PSA_LCD_REG_2", .ro = RO},
    {.offset = 0x58, .name = "DSS_PSA_VIDEO_REG", .ro = RO},
    {.offset = 0x5c, .name = "DSS_STATUS", .ro = RO, .post_read = omap_diss_status},
};
static_assert(register_rows_valid(omap_diss_rows));

constexpr RegisterMap<OmapDssState> omap_diss_map{
    .rows = omap_diss_rows, .read_prefix = "omap_diss_read", .write_prefix = "omap_diss_write"};

// ---- DISPC ----

int size_nx(uint32_t v) { return int(DISPC_SIZE_X.get(v)) + 1; }
// The register holds the size minus one, giving 1 to 2048. Writing 0x00ef013f yields 320 columns
// and 240 lines.
int size_ny(uint32_t v) { return int(DISPC_SIZE_Y.get(v)) + 1; }
// Inverse of size_nx and size_ny. Both arguments must be at least 1, because a 0 would turn into
// -1 and flood the word with ones.
uint32_t size_form(int nx, int ny) { return uint32_t(((ny - 1) << 16) | (nx - 1)); }

// Shorthand for a row whose storage is a member of dispc.
template <auto Member>
constexpr RegisterField<OmapDssState> dispc_field = register_nested_field<&OmapDssState::dispc, Member>;

// A member of the graphics layer; its addresses are bus addresses of 32 bits.
template <auto Member>
constexpr RegisterField<OmapDssState> gfx_field{
    .get = [](OmapDssState* s, unsigned index) { return uint32_t(register_member<Member, 0>(&s->dispc.l[0], index)); },
    .set =
        [](OmapDssState* s, unsigned index, uint32_t value) {
            // The members differ in type, some int and some uint32_t, so the cast takes its target
            // from the member itself.
            auto& m = register_member<Member, 0>(&s->dispc.l[0], index);
            m = static_cast<std::remove_reference_t<decltype(m)>>(value);
        },
};

// First selects where in addr the row begins: 0 for the pair of frame addresses, 2 for the table
// address. Values written are zero-extended to hwaddr.
template <unsigned First>
constexpr RegisterField<OmapDssState> gfx_address{
    .get = [](OmapDssState* s, unsigned index) { return uint32_t(s->dispc.l[0].addr[First + index]); },
    .set = [](OmapDssState* s, unsigned index, uint32_t value) { s->dispc.l[0].addr[First + index] = value; },
};

// Shared by the status and enable rows. Status is write-one-to-clear, so acknowledging the last
// enabled bit lowers the line here.
void omap_dispc_interrupt_written(OmapDssState* s, hwaddr, uint32_t, uint32_t) { omap_dispc_interrupt_update(s); }

// Copies the two output enables out of the word into the panels.
void omap_dispc_control_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    s->dig.enable = int(DISPC_CONTROL_DIGITALENABLE.get(value));
    s->lcd.enable = int(DISPC_CONTROL_LCDENABLE.get(value));
    if (DISPC_CONTROL_OVERLAY_OPTIMIZATION.get(value)) {
        // The OR lets either video layer satisfy the check. No row stores attributes for those
        // layers, so they read as disabled and the message appears whenever the optimization bit
        // is written as 1.
        if (!DISPC_ATTR_ENABLE.get(s->dispc.l[1].attr | s->dispc.l[2].attr)) {
            log_guest_error("omap_disc_write: Overlay Optimization when no overlay region effectively exists leads to "
                            "unpredictable behaviour!\n");
        }
    }
    // GODIGITAL and GOLCD would load shadowed registers; the registers here take effect at once.
}

// One body serves both panels, with the member pointer choosing dig or lcd at compile time.
template <auto Panel>
uint32_t omap_dispc_size_read(OmapDssState* s, hwaddr, uint32_t) {
    return size_form((s->*Panel).nx, (s->*Panel).ny);
}

template <auto Panel>
void omap_dispc_size_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    (s->*Panel).nx = size_nx(value);
    (s->*Panel).ny = size_ny(value);
}

uint32_t omap_dispc_gfx_position_read(OmapDssState* s, hwaddr, uint32_t) {
    return uint32_t((s->dispc.l[0].posy << 16) | s->dispc.l[0].posx);
}

// No plus one here, unlike the size: a position of 0 is the first column or line.
void omap_dispc_gfx_position_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    s->dispc.l[0].posx = int(DISPC_SIZE_X.get(value));
    s->dispc.l[0].posy = int(DISPC_SIZE_Y.get(value));
}

uint32_t omap_dispc_gfx_size_read(OmapDssState* s, hwaddr, uint32_t) {
    return size_form(s->dispc.l[0].nx, s->dispc.l[0].ny);
}

void omap_dispc_gfx_size_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    s->dispc.l[0].nx = size_nx(value);
    s->dispc.l[0].ny = size_ny(value);
}

// The row has stored the word in attr; this unpacks it. A value of 0xd, for example, gives enable
// 1 and format code 6.
void omap_dispc_gfx_attributes_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    if (DISPC_ATTR_ENDIAN.get(value)) {
        // Only a message: the bits are still kept, and a transfer passes the pixels on without
        // swapping bytes.
        log_guest_error("omap_disc_write: Big-endian pixel format not supported\n");
    }
    s->dispc.l[0].enable = int(DISPC_ATTR_ENABLE.get(value));
    s->dispc.l[0].bpp = int(DISPC_ATTR_FORMAT.get(value));
}

// The registers that the block has but takes no write of are bad registers to a write.
constexpr RegisterRow<OmapDssState> omap_disc_rows[] = {
    {.offset = 0x000, .name = "DISPC_REVISION", .reset = 0x20, .no_write = true},
    {.offset = 0x010,
     .name = "DISPC_SYSCONFIG",
     .field = dispc_field<&OmapDispc::idlemode>,
     .ro = ~DISPC_SYSCONFIG_KEPT,
     .pre_write = omap_dss_sysconfig_write},
    {.offset = 0x014, .name = "DISPC_SYSSTATUS", .reset = 1, .no_write = true},
    {.offset = 0x018,
     .name = "DISPC_IRQSTATUS",
     .field = dispc_field<&OmapDispc::irqst>,
     .w1c = ~uint32_t{0},
     .post_write = omap_dispc_interrupt_written},
    {.offset = 0x01c,
     .name = "DISPC_IRQENABLE",
     .field = dispc_field<&OmapDispc::irqen>,
     .ro = ~uint32_t{0xffff},
     .post_write = omap_dispc_interrupt_written},
    {.offset = 0x040,
     .name = "DISPC_CONTROL",
     .field = dispc_field<&OmapDispc::control>,
     .ro = ~DISPC_CONTROL_KEPT,
     .post_write = omap_dispc_control_written},
    {.offset = 0x044, .name = "DISPC_CONFIG", .field = dispc_field<&OmapDispc::config>, .ro = ~uint32_t{0x3fff}},
    {.offset = 0x048,
     .name = "DISPC_CAPABLE",
     .field = dispc_field<&OmapDispc::capable>,
     .reset = 0x161,
     .ro = ~uint32_t{0x3ff}},
    {.offset = 0x04c,
     .name = "DISPC_DEFAULT_COLOR",
     .field = dispc_field<&OmapDispc::bg>,
     .count = 2,
     .ro = ~DISPC_COLOR_KEPT},
    {.offset = 0x054,
     .name = "DISPC_TRANS_COLOR",
     .field = dispc_field<&OmapDispc::trans>,
     .count = 2,
     .ro = ~DISPC_COLOR_KEPT},
    {.offset = 0x05c, .name = "DISPC_LINE_STATUS", .reset = 0x7ff, .no_write = true},
    {.offset = 0x060, .name = "DISPC_LINE_NUMBER", .field = dispc_field<&OmapDispc::line>, .ro = ~uint32_t{0x7ff}},
    {.offset = 0x064,
     .name = "DISPC_TIMING",  // horizontal, vertical
     .field = dispc_field<&OmapDispc::timing>,
     .count = 2,
     .ro = ~DISPC_TIMING_KEPT},
    {.offset = 0x06c,
     .name = "DISPC_POL_FREQ",
     .field = register_nested_field<&OmapDssState::dispc, &OmapDispc::timing, 2>,
     .ro = ~uint32_t{0x0003ffff}},
    {.offset = 0x070,
     .name = "DISPC_DIVISOR",
     .field = register_nested_field<&OmapDssState::dispc, &OmapDispc::timing, 3>,
     .ro = ~uint32_t{0x00ff00ff}},
    {.offset = 0x078,
     .name = "DISPC_SIZE_DIG",
     .post_write = omap_dispc_size_written<&OmapDssState::dig>,
     .post_read = omap_dispc_size_read<&OmapDssState::dig>},
    {.offset = 0x07c,
     .name = "DISPC_SIZE_LCD",
     .post_write = omap_dispc_size_written<&OmapDssState::lcd>,
     .post_read = omap_dispc_size_read<&OmapDssState::lcd>},
    {.offset = 0x080, .name = "DISPC_GFX_BA", .field = gfx_address<0>, .count = 2},
    {.offset = 0x088,
     .name = "DISPC_GFX_POSITION",
     .post_write = omap_dispc_gfx_position_written,
     .post_read = omap_dispc_gfx_position_read},
    {.offset = 0x08c,
     .name = "DISPC_GFX_SIZE",
     .post_write = omap_dispc_gfx_size_written,
     .post_read = omap_dispc_gfx_size_read},
    {.offset = 0x0a0,
     .name = "DISPC_GFX_ATTRIBUTES",
     .field = gfx_field<&OmapDssPlane::attr>,
     .ro = ~DISPC_ATTR_KEPT,
     .post_write = omap_dispc_gfx_attributes_written},
    {.offset = 0x0a4,
     .name = "DISPC_GFX_FIFO_TRESHOLD",
     .field = gfx_field<&OmapDssPlane::tresh>,
     .ro = ~uint32_t{0x01ff01ff}},
    {.offset = 0x0a8, .name = "DISPC_GFX_FIFO_SIZE_STATUS", .reset = 256, .no_write = true},
    {.offset = 0x0ac, .name = "DISPC_GFX_ROW_INC", .field = gfx_field<&OmapDssPlane::rowinc>, .reset = 1},
    {.offset = 0x0b0, .name = "DISPC_GFX_PIXEL_INC", .field = gfx_field<&OmapDssPlane::colinc>, .reset = 1},
    {.offset = 0x0b4, .name = "DISPC_GFX_WINDOW_SKIP", .field = gfx_field<&OmapDssPlane::wininc>},
    {.offset = 0x0b8, .name = "DISPC_GFX_TABLE_BA", .field = gfx_address<2>},
    // The video pipelines are not modelled: they read 0 and drop what is written, but for one word in each.
    {.offset = 0x0bc, .name = "DISPC_VID1", .count = 6},
    {.offset = 0x0d8, .name = "DISPC_VID1", .count = 27},
    {.offset = 0x14c, .name = "DISPC_VID2", .count = 6},
    {.offset = 0x168, .name = "DISPC_VID2", .count = 30},
};
static_assert(register_rows_valid(omap_disc_rows));

constexpr RegisterMap<OmapDssState> omap_disc_map{
    .rows = omap_disc_rows, .read_prefix = "omap_disc_read", .write_prefix = "omap_disc_write"};

// ---- RFBI ----

uint32_t omap_rfbi_sysconfig_write(OmapDssState* s, hwaddr, uint32_t value) {
    // Narrower than the DSS hook: the display controller, its layer and its interrupt state are
    // left alone.
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_rfbi_reset(s);
    }
    return value;
}

// Bit 0 reads 1 at all times, and busy adds 0x100. A transfer finishes inside the write that
// starts it, so a guest polling afterwards reads 1.
uint32_t omap_rfbi_sysstatus(OmapDssState* s, hwaddr, uint32_t) {
    return uint32_t(1 | RFBI_SYSSTATUS_BUSY.make(uint32_t(s->rfbi.busy)));
}

// Enable is updated before the trigger is examined, so one write can both enable the interface and
// start a transfer.
void omap_rfbi_control_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    s->rfbi.enable = int(RFBI_CONTROL_ENABLE.get(value));
    // The trigger is taken from the written value because control does not keep it. A cycle format
    // bit blocks the start only if it is set in both config words: 0x4 and 0x8 have no common bit
    // and pass, 0x4 and 0x4 do not.
    if (RFBI_CONTROL_ITE.get(value) && !(s->rfbi.config[0] & s->rfbi.config[1] & RFBI_CONFIG_CYCLE_FORMAT)) {
        omap_rfbi_transfer_start(s);
    }
}

// Dc is 0 for RFBI_CMD and 1 for RFBI_PARAM; only the low 16 bits reach the chips.
template <int Dc>
void omap_rfbi_cmd_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    rfbi_write_chips(s, Dc, uint16_t(RFBI_DATA_LOW.get(value)));
}

// Two 16-bit pixels per word, whatever the data cycles say.
void omap_rfbi_data_written(OmapDssState* s, hwaddr, uint32_t, uint32_t value) {
    // The low half goes first, so 0x12345678 arrives as 0x5678 and then 0x1234.
    rfbi_write_chips(s, 1, uint16_t(RFBI_DATA_LOW.get(value)));
    rfbi_write_chips(s, 1, uint16_t(RFBI_DATA_HIGH.get(value)));
    rfbi_count_pixel(s);
}

// Returns the latched word without touching the chip, so repeated reads give the same value.
uint32_t omap_rfbi_rxbuf(OmapDssState* s, hwaddr, uint32_t) { return s->rfbi.rxbuf; }

// Reading a chip takes two accesses: a write of any value to RFBI_READ or RFBI_STATUS fetches a
// word into rxbuf, and a read of either register then returns it.
template <int Dc>
void omap_rfbi_read_written(OmapDssState* s, hwaddr, uint32_t, uint32_t) {
    rfbi_read_chip(s, Dc);
    rfbi_count_pixel(s);
}

// First is the starting index within an array member, so the registers of the second chip select
// can sit in the upper part of the same array.
template <auto Member, unsigned First = 0>
constexpr RegisterField<OmapDssState> rfbi_field = register_nested_field<&OmapDssState::rfbi, Member, First>;

constexpr RegisterRow<OmapDssState> omap_rfbi_rows[] = {
    {.offset = 0x00, .name = "RFBI_REVISION", .reset = 0x10, .no_write = true},
    {.offset = 0x10,
     .name = "RFBI_SYSCONFIG",
     .field = rfbi_field<&OmapRfbi::idlemode>,
     .ro = ~RFBI_SYSCONFIG_KEPT,
     .pre_write = omap_rfbi_sysconfig_write},
    {.offset = 0x14, .name = "RFBI_SYSSTATUS", .no_write = true, .post_read = omap_rfbi_sysstatus},
    {.offset = 0x40,
     .name = "RFBI_CONTROL",
     .field = rfbi_field<&OmapRfbi::control>,
     .reset = 2,
     .ro = ~RFBI_CONTROL_KEPT,
     .post_write = omap_rfbi_control_written},
    {.offset = 0x44, .name = "RFBI_PIXELCNT", .field = rfbi_field<&OmapRfbi::pixels>},
    {.offset = 0x48, .name = "RFBI_LINE_NUMBER", .field = rfbi_field<&OmapRfbi::skiplines>, .ro = ~uint32_t{0x7ff}},
    {.offset = 0x4c, .name = "RFBI_CMD", .no_read = true, .post_write = omap_rfbi_cmd_written<0>},
    {.offset = 0x50, .name = "RFBI_PARAM", .no_read = true, .post_write = omap_rfbi_cmd_written<1>},
    {.offset = 0x54, .name = "RFBI_DATA", .no_read = true, .post_write = omap_rfbi_data_written},
    {.offset = 0x58, .name = "RFBI_READ", .post_write = omap_rfbi_read_written<1>, .post_read = omap_rfbi_rxbuf},
    {.offset = 0x5c, .name = "RFBI_STATUS", .post_write = omap_rfbi_read_written<0>, .post_read = omap_rfbi_rxbuf},
    {.offset = 0x60,
     .name = "RFBI_CONFIG0",
     .field = rfbi_field<&OmapRfbi::config, 0>,
     .reset = 0x00310000,
     .ro = ~RFBI_CONFIG_KEPT},
    {.offset = 0x64, .name = "RFBI_ONOFF_TIME0", .field = rfbi_field<&OmapRfbi::time, 0>, .ro = ~uint32_t{0x3fffffff}},
    {.offset = 0x68, .name = "RFBI_CYCLE_TIME0", .field = rfbi_field<&OmapRfbi::time, 1>, .ro = ~uint32_t{0x0fffffff}},
    {.offset = 0x6c,
     .name = "RFBI_DATA_CYCLE_0",  // cycles 1 to 3
     .field = rfbi_field<&OmapRfbi::data, 0>,
     .count = 3,
     .ro = ~uint32_t{0x0f1f0f1f}},
    {.offset = 0x78,
     .name = "RFBI_CONFIG1",
     .field = rfbi_field<&OmapRfbi::config, 1>,
     .reset = 0x00310000,
     .ro = ~RFBI_CONFIG_KEPT},
    {.offset = 0x7c, .name = "RFBI_ONOFF_TIME1", .field = rfbi_field<&OmapRfbi::time, 2>, .ro = ~uint32_t{0x3fffffff}},
    {.offset = 0x80, .name = "RFBI_CYCLE_TIME1", .field = rfbi_field<&OmapRfbi::time, 3>, .ro = ~uint32_t{0x0fffffff}},
    {.offset = 0x84,
     .name = "RFBI_DATA_CYCLE_1",  // cycles 1 to 3
     .field = rfbi_field<&OmapRfbi::data, 3>,
     .count = 3,
     .ro = ~uint32_t{0x0f1f0f1f}},
    {.offset = 0x90, .name = "RFBI_VSYNC_WIDTH", .field = rfbi_field<&OmapRfbi::vsync>, .ro = ~uint32_t{0xffff}},
    {.offset = 0x94, .name = "RFBI_HSYNC_WIDTH", .field = rfbi_field<&OmapRfbi::hsync>, .ro = ~uint32_t{0xffff}},
};
static_assert(register_rows_valid(omap_rfbi_rows));

constexpr RegisterMap<OmapDssState> omap_rfbi_map{
    .rows = omap_rfbi_rows, .read_prefix = "omap_rfbi_read", .write_prefix = "omap_rfbi_write"};

// The read buffer keeps its value.
void omap_rfbi_reset(OmapDssState* s) {
    register_map_reset(omap_rfbi_map, s, RegisterReset::Cold);
    s->rfbi.enable = 0;
    s->rfbi.busy = 0;
}

// ---- VENC and IM3 ----

// The video encoder and the L3 agent are stubs: their registers read 0 and drop what is written.
constexpr RegisterRow<OmapDssState> omap_venc_rows[] = {
    {.offset = 0x00, .name = "VENC_REV_ID", .no_write = true},
    {.offset = 0x04, .name = "VENC_STATUS", .no_write = true},
    {.offset = 0x08, .name = "VENC", .count = 1},
    {.offset = 0x10, .name = "VENC", .count = 2},
    {.offset = 0x1c, .name = "VENC", .count = 28},
    {.offset = 0x90, .name = "VENC", .count = 2},
    {.offset = 0xa0, .name = "VENC", .count = 3},
    {.offset = 0xb0, .name = "VENC", .count = 3},
    {.offset = 0xc4, .name = "VENC", .count = 2},
};
static_assert(register_rows_valid(omap_venc_rows));

constexpr RegisterMap<OmapDssState> omap_venc_map{
    .rows = omap_venc_rows, .read_prefix = "omap_venc_read", .write_prefix = "omap_venc_write"};

constexpr RegisterRow<OmapDssState> omap_im3_rows[] = {
    {.offset = 0x0a8, .name = "SBIMERRLOGA", .no_write = true},
    {.offset = 0x0b0, .name = "SBIMERRLOG"},
    {.offset = 0x190, .name = "SBIMSTATE"},
    {.offset = 0x198, .name = "SBTMSTATE_L"},
    {.offset = 0x19c, .name = "SBTMSTATE_H"},
    {.offset = 0x1a8, .name = "SBIMCONFIG_L"},
    {.offset = 0x1ac, .name = "SBIMCONFIG_H"},
    {.offset = 0x1f8, .name = "SBID_L", .no_write = true},
    {.offset = 0x1fc, .name = "SBID_H", .no_write = true},
};
static_assert(register_rows_valid(omap_im3_rows));

constexpr RegisterMap<OmapDssState> omap_im3_map{
    .rows = omap_im3_rows, .read_prefix = "omap_im3_read", .write_prefix = "omap_im3_write"};

// All five regions receive the same state pointer, so a hook in one block may change registers of
// another, as the soft reset does.
constexpr MemoryRegionOps omap_diss_ops = register_map_ops<omap_diss_map, omap_access32>;
constexpr MemoryRegionOps omap_disc_ops = register_map_ops<omap_disc_map, omap_access32>;
constexpr MemoryRegionOps omap_rfbi_ops = register_map_ops<omap_rfbi_map, omap_access32>;
constexpr MemoryRegionOps omap_venc_ops = register_map_ops<omap_venc_map, omap_access32>;
constexpr MemoryRegionOps omap_im3_ops = register_map_ops<omap_im3_map, omap_access32>;

}  // namespace

// Used at creation and by soft resets. The attached chips, the copy buffer and the read buffer are
// not touched.
void omap_dss_regs_reset(OmapDssState* s) {
    register_map_reset(omap_diss_map, s, RegisterReset::Cold);
    register_map_reset(omap_disc_map, s, RegisterReset::Cold);
    s->enable = 0;
    // Sizes go back to 1 rather than 0, so that the size registers read 0 through size_form.
    for (OmapDssState::OmapDssPanel* panel : {&s->dig, &s->lcd}) {
        panel->enable = 0;
        panel->nx = 1;
        panel->ny = 1;
    }
    // These members have no plain register field behind them, only hooks, so the map reset cannot
    // be relied on for them. Enable and bpp must be cleared to agree with attr.
    OmapDssPlane& gfx = s->dispc.l[0];
    gfx.enable = 0;
    gfx.bpp = 0;
    gfx.posx = 0;
    gfx.posy = 0;
    gfx.nx = 1;
    gfx.ny = 1;
    omap_rfbi_reset(s);
    // Comes last, so the line follows the status and enable words as the reset has left them.
    omap_dispc_interrupt_update(s);
}

// The clock arguments are accepted but not used. The regions hold a raw pointer to the state,
// which therefore has to outlive their use.
OmapDssPtr omap_dss_create(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr l3_base, IRQ* irq, IRQ* drq, OmapClk*,
                           OmapClk*, OmapClk*, OmapClk*, OmapClk*) {
    OmapDssPtr owner(new OmapDssState);
    OmapDssState* s = owner.get();
    s->irq = irq;
    s->drq = drq;
    // Needs s->irq already in place, because the reset ends by driving the line, and runs before
    // any region is attached, so the guest first sees reset values.
    omap_dss_regs_reset(s);
    memory_region_init_with_ops(&s->iomem_diss1, nullptr, &omap_diss_ops, s, "omap.diss1",
                                omap_l4ta_region_size(ta, 0));
    memory_region_init_with_ops(&s->iomem_disc1, nullptr, &omap_disc_ops, s, "omap.disc1",
                                omap_l4ta_region_size(ta, 1));
    memory_region_init_with_ops(&s->iomem_rfbi1, nullptr, &omap_rfbi_ops, s, "omap.rfbi1",
                                omap_l4ta_region_size(ta, 2));
    memory_region_init_with_ops(&s->iomem_venc1, nullptr, &omap_venc_ops, s, "omap.venc1",
                                omap_l4ta_region_size(ta, 3));
    // This block is not part of the target agent: it has a fixed size and goes straight into
    // system memory at l3_base.
    memory_region_init_with_ops(&s->iomem_im3, nullptr, &omap_im3_ops, s, "omap.im3", 0x1000);
    omap_l4_attach(ta, 0, &s->iomem_diss1);
    omap_l4_attach(ta, 1, &s->iomem_disc1);
    omap_l4_attach(ta, 2, &s->iomem_rfbi1);
    omap_l4_attach(ta, 3, &s->iomem_venc1);
    memory_region_attach_subregion(sysmem, l3_base, &s->iomem_im3);
    return owner;
}

// The chips on the remote framebuffer interface are the board's.
void omap_dss_free(OmapDssState* s) {
    // Every region that was given s as its opaque pointer belongs in this list; a region added in
    // omap_dss_create must be added here too.
    omap_block_retire(s, {&s->iomem_diss1, &s->iomem_disc1, &s->iomem_rfbi1, &s->iomem_venc1, &s->iomem_im3});
}

// Stores the pointer without taking ownership. A second call for the same select replaces the
// chip, and null detaches it.
void omap_rfbi_attach(OmapDssState* s, int cs, OmapRfbiChip* chip) {
    // The check guards the two-entry chip array, so it has to stay ahead of the store.
    if (cs < 0 || cs > 1) {
        hardware_error("%s: wrong CS %i\n", "omap_rfbi_attach", cs);
    }
    s->rfbi.chip[cs] = chip;
}

}  // namespace zova
