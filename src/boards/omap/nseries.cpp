// Nokia's OMAP2420 internet tablets, the N800 and N810: the SoC with 128 MiB of RAM, OneNAND, power-management
// and temperature chips on I2C, a touchscreen controller (with a keypad on the N800, an LM8323 keyboard on the
// N810), a panel controller and an S1D13745 display controller, Retu and Tahvo on CBUS and, with USB, a
// TUSB6010; with the board tags and boot-time set-up a kernel expects, or the loader's parameter block.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/notifier.h"
#include "base/util/process.h"
#include "base/util/units.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/arm/omap.h"
#include "hw/block/onenand.h"
#include "hw/display/blizzard.h"
#include "hw/display/omap_dss.h"
#include "hw/i2c/i2c.h"
#include "hw/i2c/omap_i2c.h"
#include "hw/input/lm8323.h"
#include "hw/input/mouse_transform.h"
#include "hw/input/tsc2005.h"
#include "hw/input/tsc210x.h"
#include "hw/misc/cbus.h"
#include "hw/misc/omap_gpmc.h"
#include "hw/sd/omap_mmc.h"
#include "hw/ssi/omap_spi.h"
#include "hw/ssi/uwire.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/device/sysbus.h"
#include "machine/loader/loader.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "schema/machine.h"
#include "ui/input.h"

namespace zova {
namespace {

// Board GPIO lines.
constexpr int N8X0_TUSB_INT_GPIO = 58;
// Active low: n8x0_mmc_cs_cb inverts the level before enabling the MMC host.
constexpr int N8X0_MMC_CS_GPIO = 96;
constexpr int N8X0_BAT_COVER_GPIO = 110;
constexpr int N8X0_CBUS_SEL_GPIO = 64;
constexpr int N8X0_CBUS_DAT_GPIO = 65;
constexpr int N8X0_CBUS_CLK_GPIO = 66;
constexpr int N8X0_RETU_GPIO = 108;
constexpr int N8X0_TAHVO_GPIO = 111;
constexpr int N8X0_ONENAND_GPIO = 26;
constexpr int N8X0_TMP105_GPIO = 125;
constexpr int N800_TSC_KP_IRQ_GPIO = 109;
constexpr int N800_TSC_TS_GPIO = 103;
constexpr int N810_TSC_TS_GPIO = 106;
constexpr int N810_KEYBOARD_GPIO = 109;
constexpr int N810_SLIDE_GPIO = 110;
constexpr int N8X0_USB_POWER_GPIO = 0;

// Command state of the panel controller behind mipid_txrx. resp is the pending reply and p the
// next byte to send; pm counts the parameter words still expected for cmd and is negative when
// none are. partial, normal and vscr are exclusive display modes, of which one is set after a
// reset.
struct MipidState {
    int resp[4] = {};
    int param[4] = {};
    int p = 0;
    int pm = 0;
    int cmd = 0;
    int sleep = 0;
    int booster = 0;
    int te = 0;
    int selfcheck = 0;
    int partial = 0;
    int normal = 0;
    int vscr = 0;
    int invert = 0;
    int onoff = 0;
    int gamma = 0;
    uint32_t id = 0;
};

struct N8x0State : Machine {
    ~N8x0State();

    // Declared first and therefore destroyed last, since members go in reverse order. The chips
    // below are wired to interrupt and GPIO lines of this SoC and must not outlive it.
    OmapMpuPtr mpu;
    OmapRfbiChip blizzard;
    // One of the two chip pointers is set, depending on the model; txrx hides which, so the SPI
    // side needs no model check.
    struct {
        Callback<uint32_t(uint32_t value, int len)> txrx;  ///< Into the fitted chip.
        TSC210xPtr chip;
        TSC2005Ptr tsc2005;
    } ts;
    // Maps a 7-bit scan code to the key number of the keypad or keyboard chip, -1 where there is
    // no key. The set-up functions must write the -1 entries, because the initial 0 would count as
    // a key.
    int keymap[128] = {};
    I2CSlave* kbd = nullptr;
    CBusPtr cbus;
    RetuPtr retu;
    TahvoPtr tahvo;
    LegacyKbdEntry* keys = nullptr;
    IRQ* mmc_cs = nullptr;
    Device* usb = nullptr;
    Device* nand = nullptr;
    IRQ* powerbutton = nullptr;
    Notifier powerdown;
    MipidState mipid;
    int model = 800;
};

constexpr char TYPE_N8X0_MACHINE[] = "n8x0-common-machine";
constexpr ObjectCast<N8x0State> N8X0{TYPE_N8X0_MACHINE};

// ---- The LCD panel controller on SPI ----

void mipid_reset(MipidState* s) {
    s->pm = 0;
    s->cmd = 0;
    s->sleep = 1;
    s->booster = 0;
    // 0x80 | 0x20 | 0x10 = 0xb0; bit 6 joins when SLPOUT arrives.
    s->selfcheck = (1 << 7) | (1 << 5) | (1 << 4);  // Register loading, display and sleep-out OK
    s->te = 0;
    s->partial = 0;
    s->normal = 1;
    s->vscr = 0;
    s->invert = 0;
    s->onoff = 1;
    s->gamma = 0;
}

// Takes one SPI word and returns one reply byte. That byte was prepared by an earlier command, so
// a reader sends the command first and collects the reply with filler words: after RDDID with id
// 0x838f03, three NOPs return 0x83, 0x8f and 0x03. Read commands rewind p to 0 to start a new
// reply.
uint32_t mipid_txrx(MipidState* s, uint32_t cmd, int len) {
    if (len > 9) {
        // Wider words than the panel's 9 bits are not modelled: the word is ignored.
        log_guest_error("mipid_txrx: bad SPI word width %i\n", len);
        return 0;
    }
    uint8_t ret = 0;
    if (s->p >= 0 && s->p < int(std::size(s->resp))) {
        ret = uint8_t(s->resp[s->p++]);
    }
    // pm drops by one on each word, so it is negative when a new command has just arrived and 0
    // when its last parameter has. Parameters are stored from the top down: with pm = 2 the first
    // lands in param[1] and the second in param[0].
    if (s->pm-- > 0) {
        s->param[s->pm] = int(cmd);
    } else {
        s->cmd = int(cmd);
    }

    // Runs for parameter words too, with cmd still naming the command they belong to. Commands
    // with parameters therefore test pm: negative means ask for them, 0 means the last one is in.
    switch (s->cmd) {
    case 0x00:  // NOP
    case 0xb4:  // CLKINT / DISPLAY INVERSION ON
        break;
    case 0x01:  // SWRESET
        mipid_reset(s);
        break;
    case 0x02: s->booster = 0; break;  // BSTROFF
    case 0x03: s->booster = 1; break;  // BSTRON
    case 0x04:                         // RDDID
        s->p = 0;
        s->resp[0] = int((s->id >> 16) & 0xff);
        s->resp[1] = int((s->id >> 8) & 0xff);
        s->resp[2] = int((s->id >> 0) & 0xff);
        break;
    case 0x06:  // RD_RED
    case 0x07:  // RD_GREEN
    case 0x08:  // RD_BLUE
        s->p = 0;
        s->resp[0] = 0x01;  // the colour of the first pixel
        break;
    case 0x09:  // RDDST
        s->p = 0;
        s->resp[0] = s->booster << 7;
        s->resp[1] = (5 << 4) | (s->partial << 2) | (s->sleep << 1) | s->normal;
        s->resp[2] = (s->vscr << 7) | (s->invert << 5) | (s->onoff << 2) | (s->te << 1) | (s->gamma >> 2);
        s->resp[3] = s->gamma << 6;
        break;
    case 0x0a:  // RDDPM
        s->p = 0;
        s->resp[0] = (s->onoff << 2) | (s->normal << 3) | (s->sleep << 4) | (s->partial << 5) | (s->sleep << 6) |
                     (s->booster << 7);
        break;
    case 0x0b:  // RDDMADCTR
        s->p = 0;
        s->resp[0] = 0;
        break;
    case 0x0c:  // RDDCOLMOD
        s->p = 0;
        s->resp[0] = 5;  // 65K colours
        break;
    case 0x0d:  // RDDIM
        s->p = 0;
        s->resp[0] = (s->invert << 5) | (s->vscr << 7) | s->gamma;
        break;
    case 0x0e:  // RDDSM
        s->p = 0;
        s->resp[0] = s->te << 7;
        break;
    case 0x0f:  // RDDSDR
        s->p = 0;
        s->resp[0] = s->selfcheck;
        break;
    case 0x10: s->sleep = 1; break;  // SLPIN
    case 0x11:                       // SLPOUT
        s->sleep = 0;
        // Inverted, not set: the first SLPOUT after a reset turns 0xb0 into 0xf0, the next turns
        // it back.
        s->selfcheck ^= 1 << 6;  // POFF self-diagnosis Ok
        break;
    case 0x12:  // PTLON
        s->partial = 1;
        s->normal = 0;
        s->vscr = 0;
        break;
    case 0x13:  // NORON
        s->partial = 0;
        s->normal = 1;
        s->vscr = 0;
        break;
    case 0x20: s->invert = 0; break;  // INVOFF
    case 0x21: s->invert = 1; break;  // INVON
    case 0x25:                        // WRCNTR
        if (s->pm < 0) {
            s->pm = 1;
        }
        log_guest_error("mipid_txrx: unknown command 0x%02x\n", s->cmd);
        break;
    case 0x26:  // GAMSET
        if (!s->pm) {
            // The low four bits are read as one-hot and turned into an index: 1, 2, 4 and 8 give
            // 0, 1, 2 and 3. __builtin_ctz is undefined for 0, hence the separate -1.
            const int v = s->param[0] & 0xf;
            s->gamma = v ? __builtin_ctz(unsigned(v)) : -1;
        } else if (s->pm < 0) {
            s->pm = 1;
        }
        break;
    case 0x28: s->onoff = 0; break;  // DISPOFF
    case 0x29: s->onoff = 1; break;  // DISPON
    case 0x34: s->te = 0; break;     // TEOFF
    case 0x35:                       // TEON
        // te is set when the parameter arrives, not with the command itself; the parameter's value
        // is not used.
        if (!s->pm) {
            s->te = 1;
        } else if (s->pm < 0) {
            s->pm = 1;
        }
        break;
    case 0x37:  // VSCSAD
        // Scrolling replaces both other modes; PTLON and NORON in turn clear vscr, which keeps the
        // three exclusive.
        s->partial = 0;
        s->normal = 0;
        s->vscr = 1;
        break;
    case 0xb0:  // CLKINT / DISCTL
    case 0xb1:  // CLKEXT
    case 0xc2:  // IFMOD
        if (s->pm < 0) {
            s->pm = 2;
        }
        break;
    case 0xbd:  // DIAG
        s->p = 0;
        s->resp[0] = 0;
        s->resp[1] = 1;
        break;
    case 0xda:  // RDID1
        s->p = 0;
        s->resp[0] = int((s->id >> 16) & 0xff);
        break;
    case 0xdb:  // RDID2
        s->p = 0;
        s->resp[0] = int((s->id >> 8) & 0xff);
        break;
    case 0xdc:  // RDID3
        s->p = 0;
        s->resp[0] = int((s->id >> 0) & 0xff);
        break;
    default: log_guest_error("mipid_txrx: unknown command 0x%02x\n", s->cmd); break;
    }
    return ret;
}

// ---- Keys ----

void n800_key_event(N8x0State* s, int keycode) {
    // The low seven bits are the scan code and bit 7 marks a release: 0x3d is the power key going
    // down, 0xbd the same key coming up.
    const int code = keycode & 0x7f;
    // The power key goes to Retu and not to the key matrix, so it is looked for only among the
    // unmapped codes. Adding 0x3d to the key table would cut it off.
    if (s->keymap[code] < 0) {
        if (code == 0x3d) {  // power
            retu_power_key(s->retu.get(), !(keycode & 0x80));
        }
        return;
    }
    tsc2301_set_key(s->ts.chip.get(), s->keymap[code], !(keycode & 0x80));
}

// Same decoding as n800_key_event, but the key numbers go to the LM8323 on I2C instead of the
// TSC2301.
void n810_key_event(N8x0State* s, int keycode) {
    const int code = keycode & 0x7f;
    if (s->keymap[code] < 0) {
        if (code == 0x3d) {  // power
            retu_power_key(s->retu.get(), !(keycode & 0x80));
        }
        return;
    }
    lm8323_queue_key(s->kbd, s->keymap[code], !(keycode & 0x80));
}

// ---- Devices ----

void n8x0_mmc_cs_cb(N8x0State* s, int, int level) { omap_mmc_enable(s->mpu->mmc.get(), !level); }

void n8x0_powerdown(Notifier* notifier, void*) {
    // The callback gets only the notifier, so the board is found by subtracting the member's
    // offset from its address. powerdown must therefore stay a direct member of N8x0State.
    N8x0State* s = reinterpret_cast<N8x0State*>(reinterpret_cast<char*>(notifier) - offsetof(N8x0State, powerdown));
    zova_irq_raise(s->powerbutton);
}

void n8x0_gpio_setup(N8x0State* s) {
    s->mmc_cs = zova_allocate_irq({n8x0_mmc_cs_cb, s}, 0);
    zdev_connect_gpio_out(s->mpu->gpio, N8X0_MMC_CS_GPIO, s->mmc_cs);
    // Starts low on both models; on an N810 booting a kernel, n8x0_boot_init later raises the same
    // line to show the slide open.
    zova_irq_lower(zdev_get_gpio_in(s->mpu->gpio, N8X0_BAT_COVER_GPIO));
}

// Creates the OneNAND on GPMC chip select 0 and fills its OTP area. Properties come before
// realize; the interrupt, the memory window and the OTP area are taken from the device after it.
void n8x0_nand_setup(N8x0State* s) {
    static constexpr uint8_t wlan_config[] = {
        0x43, 0x6f, 0x6e, 0x46, 0x02, 0x00, 0x04, 0x00, 0x77, 0x6c, 0x61, 0x6e, 0x2d, 0x6d, 0x61, 0x63,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x47, 0xd6, 0x69, 0xb3,
        0x30, 0x08, 0xa0, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00,
        0x89, 0x00, 0x00, 0x00, 0x9e, 0x00, 0x00, 0x00, 0x5d, 0x00, 0x00, 0x00, 0xc1, 0x00, 0x00, 0x00,
    };
    // The last six bytes equal bt_addr in n8x0_atag_setup; keep the two in step.
    static constexpr uint8_t bt_config[] = {
        0x43, 0x6f, 0x6e, 0x46, 0x02, 0x00, 0x04, 0x00, 0x62, 0x74, 0x2d, 0x69, 0x64, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0xa3, 0x4b, 0xf6, 0x96,
        0xa8, 0xeb, 0xb2, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x89, 0x9e, 0x3e, 0x81,
    };
    Device* dev = zdev_new(TYPE_ONENAND);
    zdev_prop_set_uint16(dev, "manufacturer_id", 0xec);
    zdev_prop_set_uint16(dev, "device_id", 0x48);
    zdev_prop_set_uint16(dev, "version_id", 0);
    zdev_prop_set_int32(dev, "shift", 1);
    if (DriveInfo* dinfo = drive_get(IF_MTD, 0, 0)) {
        zdev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
    }
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, zdev_get_gpio_in(s->mpu->gpio, N8X0_ONENAND_GPIO));
    omap_gpmc_attach(s->mpu->gpmc.get(), 0, sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0));
    std::span<uint8_t> otp = onenand_otp_area(dev);
    // Erased flash reads as 0xff, so the area is filled before the two records go in. The second
    // one ends at 0x800 + 46 = 0x82e, and the area must be at least that long.
    memset(otp.data(), 0xff, otp.size());
    memcpy(otp.data() + 0x000, wlan_config, sizeof(wlan_config));
    memcpy(otp.data() + 0x800, bt_config, sizeof(bt_config));
    s->nand = dev;
}

void n8x0_i2c_setup(N8x0State* s) {
    I2CBus* i2c = omap_i2c_bus(s->mpu->i2c[0]);
    // Attach a menelaus PM chip.
    Device* dev = i2c_slave_create_simple(i2c, "twl92230", 0x72);
    zdev_connect_gpio_out(dev, 3, zdev_get_gpio_in(s->mpu->ih[0], 7));  // the SoC's SYS_NIRQ input
    s->powerbutton = zdev_get_gpio_in(dev, 3);
    s->powerdown.notify = n8x0_powerdown;
    // The notifier list now points into the board object, so the destructor has to unlink it.
    powerdown_notifier_add(&s->powerdown);
    // Attach a TMP105 PM chip (A0 wired to ground).
    dev = i2c_slave_create_simple(i2c, "tmp105", 0x48);
    zdev_connect_gpio_out(dev, 0, zdev_get_gpio_in(s->mpu->gpio, N8X0_TMP105_GPIO));
}

void n800_tsc_kbd_setup(N8x0State* s) {
    IRQ* penirq = nullptr;  // NC
    IRQ* kbirq = zdev_get_gpio_in(s->mpu->gpio, N800_TSC_KP_IRQ_GPIO);
    IRQ* dav = zdev_get_gpio_in(s->mpu->gpio, N800_TSC_TS_GPIO);
    s->ts.chip = tsc2301_create(penirq, kbirq, dav);
    s->ts.txrx = {tsc210x_txrx, s->ts.chip.get()};
    // Indexed by the chip's key number and holding scan codes, the reverse of keymap; the second
    // loop turns it round. Key 4 has scan code 75, so keymap[75] becomes 4.
    static constexpr int n800_keys[16] = {-1, 72, 63, -1, 75, 28, 77, -1, 1, 80, 62, -1, 66, 64, 65, -1};
    for (int& k : s->keymap) {
        k = -1;
    }
    for (int i = 0; i < 16; i++) {
        if (n800_keys[i] >= 0) {
            s->keymap[n800_keys[i]] = i;
        }
    }
    // Registered once keymap is filled, because the handler reads it. The returned entry is kept
    // for removal in the destructor.
    s->keys = zova_legacy_kbd_handler_add({n800_key_event, s});
    static const MouseTransformInfo n800_pointercal = {
        .x = 800, .y = 480, .a = {14560, -68, -3455208, -39, -9621, 35152972, 65536}};
    tsc210x_calibrate(s->ts.chip.get(), &n800_pointercal);
}

void n810_tsc_setup(N8x0State* s) {
    IRQ* pintdav = zdev_get_gpio_in(s->mpu->gpio, N810_TSC_TS_GPIO);
    s->ts.tsc2005 = tsc2005_create(pintdav);
    s->ts.txrx = {tsc2005_txrx, s->ts.tsc2005.get()};
    static const MouseTransformInfo n810_pointercal = {
        .x = 800, .y = 480, .a = {15041, 148, -4731056, 171, -10238, 35933380, 65536}};
    tsc2005_calibrate(s->ts.tsc2005.get(), &n810_pointercal);
}

void n810_kbd_setup(N8x0State* s) {
    struct Key {
        int number;
        int code;
    };
    // Pairs of LM8323 key number and scan code: {33, 18} makes keymap[18] = 33. A scan code may
    // appear only once, as a later pair would overwrite an earlier one.
    static constexpr Key n810_keys[] = {
        {1, 16},  {2, 37},  {3, 24},  {4, 25},  {5, 14},  {6, 30},  {7, 31},  {8, 32},   {9, 33},   {10, 34},
        {11, 35}, {12, 36}, {17, 17}, {18, 62}, {19, 38}, {20, 40}, {22, 44}, {23, 45},  {24, 46},  {25, 47},
        {26, 48}, {27, 49}, {28, 42}, {31, 65}, {33, 18}, {34, 39}, {35, 12}, {36, 13},  {43, 56},  {44, 50},
        {47, 66}, {49, 19}, {50, 29}, {52, 57}, {53, 51}, {55, 72}, {60, 82}, {63, 64},  {65, 20},  {68, 52},
        {70, 77}, {79, 63}, {81, 21}, {83, 80}, {85, 28}, {95, 1},  {97, 22}, {100, 75}, {113, 23}, {117, 15},
    };
    IRQ* kbd_irq = zdev_get_gpio_in(s->mpu->gpio, N810_KEYBOARD_GPIO);
    for (int& k : s->keymap) {
        k = -1;
    }
    for (const Key& k : n810_keys) {
        s->keymap[k.code] = k.number;
    }
    s->keys = zova_legacy_kbd_handler_add({n810_key_event, s});
    // Attach the LM8323 keyboard to the I2C bus.
    s->kbd = i2c_slave_create_simple(omap_i2c_bus(s->mpu->i2c[0]), TYPE_LM8323, 0x45);
    zdev_connect_gpio_out(s->kbd, 0, kbd_irq);
}

uint32_t n8x0_ts_txrx(N8x0State* s, uint32_t value, int len) { return s->ts.txrx(value, len); }

// The touch chip answers on chip select 0 and the panel on 1. id is set apart from mipid_reset,
// which leaves it alone, so the panel keeps its identity over a SWRESET.
void n8x0_spi_setup(N8x0State* s) {
    mipid_reset(&s->mipid);
    s->mipid.id = 0x838f03;
    omap_mcspi_attach(s->mpu->mcspi[0].get(), {n8x0_ts_txrx, s}, 0);
    omap_mcspi_attach(s->mpu->mcspi[0].get(), {mipid_txrx, &s->mipid}, 1);
}

// Adapts the S1D13745 functions to OmapRfbiChip; the lambdas capture nothing and get the display
// state back through opaque. n8x0_boot_init programs the chip through the same table, so this has
// to run before it.
void n8x0_dss_setup(N8x0State* s) {
    BlizzardState* b = s1d13745_init(nullptr);
    s->blizzard.opaque = b;
    s->blizzard.block = [](void* o, int dc, const uint8_t* data, size_t len, int pitch) {
        blizzard_write_block(static_cast<BlizzardState*>(o), dc, data, len, pitch);
    };
    s->blizzard.write = [](void* o, int dc, uint16_t v) { blizzard_write_byte(static_cast<BlizzardState*>(o), dc, v); };
    s->blizzard.read = [](void* o, int dc) { return blizzard_read(static_cast<BlizzardState*>(o), dc); };
    omap_rfbi_attach(s->mpu->dss.get(), 0, &s->blizzard);
}

void n8x0_cbus_setup(N8x0State* s) {
    IRQ* dat_out = zdev_get_gpio_in(s->mpu->gpio, N8X0_CBUS_DAT_GPIO);
    IRQ* retu_irq = zdev_get_gpio_in(s->mpu->gpio, N8X0_RETU_GPIO);
    IRQ* tahvo_irq = zdev_get_gpio_in(s->mpu->gpio, N8X0_TAHVO_GPIO);
    // The bus is made first because its clk, dat and sel inputs are needed for the wiring and the
    // two chips are added to it. dat_out is the way back, from the bus to the SoC.
    s->cbus.reset(cbus_create(dat_out));
    zdev_connect_gpio_out(s->mpu->gpio, N8X0_CBUS_CLK_GPIO, s->cbus->clk);
    zdev_connect_gpio_out(s->mpu->gpio, N8X0_CBUS_DAT_GPIO, s->cbus->dat);
    zdev_connect_gpio_out(s->mpu->gpio, N8X0_CBUS_SEL_GPIO, s->cbus->sel);
    s->retu.reset(retu_create(retu_irq, 1));
    cbus_add_slave(s->cbus.get(), s->retu.get());
    s->tahvo.reset(tahvo_create(tahvo_irq, 1));
    cbus_add_slave(s->cbus.get(), s->tahvo.get());
}

// Takes two chip selects: region 0 of the chip goes to 1 and region 1 to 4. s->usb stays null when
// the machine has no USB.
void n8x0_usb_setup(N8x0State* s) {
    Device* dev = zdev_new("tusb6010");
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, zdev_get_gpio_in(s->mpu->gpio, N8X0_TUSB_INT_GPIO));
    // Using the NOR interface.
    omap_gpmc_attach(s->mpu->gpmc.get(), 1, sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0));
    omap_gpmc_attach(s->mpu->gpmc.get(), 4, sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 1));
    zdev_connect_gpio_out(s->mpu->gpio, N8X0_USB_POWER_GPIO, zdev_get_gpio_in(dev, 0));  // Power
    s->usb = dev;
}

// ---- Boot ----

void put_le16(uint8_t*& p, uint16_t v) {
    *p++ = uint8_t(v);
    *p++ = uint8_t(v >> 8);
}
// Low half first, so 0x00200000 becomes the bytes 00 00 20 00. p is passed by reference and ends
// up behind the value.
void put_le32(uint8_t*& p, uint32_t v) {
    put_le16(p, uint16_t(v));
    put_le16(p, uint16_t(v >> 16));
}
// Writes a field of fixed width, padded with zeros. A text of size characters or more would be
// left without a terminator; "1.1.10-zova" takes 11 of its 12 bytes.
void put_text(uint8_t*& p, const char* text, size_t size) {
    memset(p, 0, size);
    strncpy(reinterpret_cast<char*>(p), text, size);
    p += size;
}

// The tag callback receives no machine pointer, so n8x0_init stores the board here before it calls
// arm_load_kernel.
N8x0State* n8x0_state;  // the one board, for the boot information's callbacks

// Writes the board tags at p and returns their length in bytes. A tag is a 16-bit id, a 16-bit
// payload length and the payload; the length leaves out the 4 header bytes and must match what
// follows, or a reader loses its place. The N800 list comes to 480 bytes, the N810's to 528
// because it has two more switches.
int n8x0_atag_setup(const ArmBootInfo*, uint8_t* p) {
    N8x0State* s = n8x0_state;
    const int model = s->model;
    uint8_t* v = p;

    put_le16(p, 0x4f07);  // OMAP_TAG_UART
    put_le16(p, 4);
    put_le16(p, (1 << 2) | (1 << 1) | (1 << 0));  // UARTs 1-3
    put_le16(p, 0);

    put_le16(p, 0x4f05);  // OMAP_TAG_LCD
    // 16 + 16 + 2 + 2 = 36. The last field is noted as a single byte but written as two, which
    // supplies the padding.
    put_le16(p, 36);
    put_text(p, "ZOVA LCD panel", 16);  // char panel_name[16]
    put_text(p, "blizzard", 16);        // char ctrl_name[16]
    put_le16(p, 30);                    // s16 nreset_gpio
    put_le16(p, 24);                    // u8 data_lines

    put_le16(p, 0x4e03);  // OMAP_TAG_CBUS
    put_le16(p, 8);
    put_le16(p, N8X0_CBUS_CLK_GPIO);
    put_le16(p, N8X0_CBUS_DAT_GPIO);
    put_le16(p, N8X0_CBUS_SEL_GPIO);
    put_le16(p, 0);

    put_le16(p, 0x4e04);  // OMAP_TAG_EM_ASIC_BB5
    put_le16(p, 4);
    put_le16(p, N8X0_RETU_GPIO);
    put_le16(p, N8X0_TAHVO_GPIO);

    struct GpioSwitch {
        const char* name;
        int line;
        int type;
    };
    // Same lines and types as the switches in n800_setup_nolo_tags, which gives the types in
    // decimal (0x21 = 33).
    static constexpr GpioSwitch n800_switches[] = {
        {"bat_cover", 110, 0x01}, {"cam_act", 95, 0x20}, {"cam_turn", 12, 0x21}, {"headphone", 107, 0x11}};
    static constexpr GpioSwitch n810_switches[] = {{"gps_reset", 12, 0x22},   {"gps_wakeup", 95, 0x22},
                                                   {"headphone", 107, 0x11},  {"kb_lock", 102, 0x01},
                                                   {"sleepx_led", 112, 0x23}, {"slide", 110, 0x01}};
    // The tables differ in length, so a span lets one loop serve both. Any model but 810 gets the
    // N800 table.
    const std::span<const GpioSwitch> switches =
        model == 810 ? std::span<const GpioSwitch>(n810_switches) : std::span<const GpioSwitch>(n800_switches);
    for (const GpioSwitch& sw : switches) {
        put_le16(p, 0x4f06);  // OMAP_TAG_GPIO_SWITCH
        put_le16(p, 20);
        put_text(p, sw.name, 12);
        put_le16(p, uint16_t(sw.line));
        put_le16(p, uint16_t(sw.type));
        put_le16(p, 0);
        put_le16(p, 0);
    }

    put_le16(p, 0x4e01);  // OMAP_TAG_NOKIA_BT
    put_le16(p, 12);
    *p++ = 0x01;  // u8 chip_type (CSR)
    *p++ = 61;    // u8 bt_wakeup_gpio
    *p++ = 98;    // u8 host_wakeup_gpio
    *p++ = 92;    // u8 reset_gpio
    *p++ = 1;     // u8 bt_uart
    static constexpr uint8_t bt_addr[6] = {0x00, 0x1a, 0x89, 0x9e, 0x3e, 0x81};
    memcpy(p, bt_addr, 6);  // u8 bd_addr[6]
    p += 6;
    *p++ = 0x02;  // u8 bt_sysclk (38.4)

    put_le16(p, 0x4e02);  // OMAP_TAG_WLAN_CX3110X
    put_le16(p, 8);
    put_le16(p, 0x25);          // u8 chip_type
    put_le16(p, 97);            // s16 power_gpio
    put_le16(p, 87);            // s16 irq_gpio
    put_le16(p, uint16_t(-1));  // s16 spi_cs_gpio

    put_le16(p, 0x4f02);  // OMAP_TAG_MMC
    // Two records of four 16-bit words on both models. The N800's second record is empty, but its
    // zeros have to be written to fill the 16 bytes announced.
    put_le16(p, 16);
    if (model == 810) {
        put_le16(p, 0x23f);         // unsigned flags
        put_le16(p, uint16_t(-1));  // s16 power_pin
        put_le16(p, uint16_t(-1));  // s16 switch_pin
        put_le16(p, uint16_t(-1));  // s16 wp_pin
        put_le16(p, 0x240);         // unsigned flags
        put_le16(p, 0xc000);        // s16 power_pin
        put_le16(p, 0x0248);        // s16 switch_pin
        put_le16(p, 0xc000);        // s16 wp_pin
    } else {
        put_le16(p, 0xf);           // unsigned flags
        put_le16(p, uint16_t(-1));  // s16 power_pin
        put_le16(p, uint16_t(-1));  // s16 switch_pin
        put_le16(p, uint16_t(-1));  // s16 wp_pin
        put_le16(p, 0);
        put_le16(p, 0);
        put_le16(p, 0);
        put_le16(p, 0);
    }

    put_le16(p, 0x4f10);  // OMAP_TAG_TEA5761
    put_le16(p, 4);
    put_le16(p, 93);  // u16 enable_gpio
    put_le16(p, 0);

    struct Partition {
        const char* name;
        uint32_t offset;
        uint32_t size;
        uint32_t mask;
    };
    // The partitions follow each other without gaps: 0x00480000 + 0x0fb80000 = 0x10000000, or 256
    // MiB, where the N810 table ends too. Moving a boundary means changing one entry's size and
    // the next one's offset.
    static constexpr Partition n800_part[] = {{"bootloader", 0x00000000, 0x00020000, 3},
                                              {"config", 0x00020000, 0x00060000, 0},
                                              {"kernel", 0x00080000, 0x00200000, 0},
                                              {"initfs", 0x00280000, 0x00200000, 3},
                                              {"rootfs", 0x00480000, 0x0fb80000, 3}};
    static constexpr Partition n810_part[] = {{"bootloader", 0x00000000, 0x00020000, 3},
                                              {"config", 0x00020000, 0x00060000, 0},
                                              {"kernel", 0x00080000, 0x00220000, 0},
                                              {"initfs", 0x002a0000, 0x00400000, 0},
                                              {"rootfs", 0x006a0000, 0x0f960000, 0}};
    const std::span<const Partition> parts =
        model == 810 ? std::span<const Partition>(n810_part) : std::span<const Partition>(n800_part);
    for (const Partition& part : parts) {
        put_le16(p, 0x4f0b);  // OMAP_TAG_PARTITION
        put_le16(p, 28);
        put_text(p, part.name, 16);  // char name[16]
        put_le32(p, part.size);      // unsigned int size
        put_le32(p, part.offset);    // unsigned int offset
        put_le32(p, part.mask);      // unsigned int mask_flags
    }

    put_le16(p, 0x4f80);  // OMAP_TAG_BOOT_REASON
    put_le16(p, 12);
    put_text(p, "pwr_key", 12);

    const char* product = model == 810 ? "RX-44" : "RX-34";
    put_le16(p, 0x4f82);  // OMAP_TAG_VERSION_STR
    put_le16(p, 24);
    put_text(p, "product", 12);
    put_text(p, product, 12);

    char hw_build[12];
    // Cut to 11 characters and a terminator, so 6 characters of the version fit behind "ZOVA ".
    snprintf(hw_build, sizeof(hw_build), "ZOVA %s", hw_version_get());
    put_le16(p, 0x4f82);
    put_le16(p, 24);
    put_text(p, "hw-build", 12);
    put_text(p, hw_build, 12);

    put_le16(p, 0x4f82);
    put_le16(p, 24);
    put_text(p, "nolo", 12);
    put_text(p, model == 810 ? "1.1.10-zova" : "1.1.6-zova", 12);

    // The tag list ends with what follows the last partition tag.
    return int(p - v);
}

// Puts the hardware into the state a kernel expects from a boot loader: clock and memory
// controller registers, display, CPU flags and slide. It reaches into the SoC, the display and the
// keyboard, so these must be set up first.
void n8x0_boot_init(N8x0State* s) {
    // PRCM setup
    auto prcm_write = [](hwaddr addr, uint32_t value) {
        // Split by hand so that the guest sees little-endian words whatever the host's byte order;
        // 0x1d4 is stored as d4 01 00 00.
        uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        system_memory_write(addr, bytes);
    };
    static constexpr std::pair<hwaddr, uint32_t> prcm_setup[] = {
        {0x48008060, 0x41},
        {0x48008070, 1},
        {0x48008078, 0},
        {0x48008090, 0},
        {0x48008094, 0},
        {0x48008098, 0},
        {0x48008140, 2},
        {0x48008148, 0},
        {0x48008158, 1},
        {0x480081c8, 0x15},
        {0x480081d4, 0x1d4},
        {0x480081d8, 0},
        {0x480081dc, 0},
        {0x480081e0, 0xc},
        {0x48008200, 0x047e7ff7},
        {0x48008204, 0x00000004},
        {0x48008210, 0x047e7ff1},
        {0x48008214, 0x00000004},
        {0x4800821c, 0x00000000},
        {0x48008230, 0},
        {0x48008234, 0},
        {0x48008238, 7},
        {0x4800823c, 0},
        {0x48008240, 0x04360626},
        {0x48008244, 0x00000014},
        {0x48008248, 0},
        {0x48008300, 0},
        {0x48008310, 0},
        {0x48008340, 1},
        {0x48008400, 4},
        {0x48008410, 4},
        {0x48008440, 0},
        {0x48008500, 0xcf},
        {0x48008530, 0xc},
        {0x48008540, (0x78 << 12) | (6 << 8)},
        {0x48008544, 2},
    };
    for (const auto& [addr, value] : prcm_setup) {
        prcm_write(addr, value);
    }
    // GPMC setup
    prcm_write(0x6800a078, 0xf44);
    // The display controller's own set-up, as the loader leaves it.
    const auto reg = [s](int dc, uint16_t v) { s->blizzard.write(s->blizzard.opaque, dc, v); };
    // Pairs of dc level and value: a value sent with dc 0 picks a register and the next one, with
    // dc 1, is its data, so {0, 0x2a}, {1, 0x64} puts 0x64 into register 0x2a. The last entry
    // picks 0x6c without data; the window values that follow supply it.
    static constexpr std::pair<int, uint16_t> blizzard_setup[] = {
        {0, 0x2a}, {1, 0x64}, {0, 0x2c}, {1, 0x1e}, {0, 0x2e}, {1, 0xe0}, {0, 0x30},
        {1, 0x01}, {0, 0x32}, {1, 0x06}, {0, 0x68}, {1, 0x01}, {0, 0x6c},
    };
    for (const auto& [dc, v] : blizzard_setup) {
        reg(dc, v);
    }
    static constexpr uint16_t window[] = {0x00, 0x00, 0x00, 0x00, 0x1f, 0x03, 0xdf, 0x01, 0x00,
                                          0x00, 0x00, 0x00, 0x1f, 0x03, 0xdf, 0x01, 0x01, 0x01};
    for (uint16_t v : window) {
        reg(1, v);
    }
    // 800 * 480 pixels of 2 bytes are 768000 bytes.
    std::vector<uint8_t> white(800 * 480 * 2, 0xff);
    s->blizzard.block(s->blizzard.opaque, 1, white.data(), white.size(), 800);

    // CPU setup
    s->mpu->cpu->env.GE = 0x5;
    // If the machine has a slided keyboard, open it.
    if (s->kbd) {
        zova_irq_raise(zdev_get_gpio_in(s->mpu->gpio, N810_SLIDE_GPIO));
    }
}

void n8x0_reset(N8x0State* s) { n8x0_boot_init(s); }

// The parameter block the vendor's second-stage loader expects in SRAM.
void n800_setup_nolo_tags(uint8_t* b) {
    // 104 words are 416 bytes, which exactly fill the space from 0xa000 to the next block at
    // 0xa1a0.
    static constexpr uint32_t pinmux[104] = {
        0x080f00d8, 0x00d40808, 0x03080808, 0x080800d0, 0x00dc0808, 0x0b0f0f00, 0x080800b4, 0x00c00808, 0x08080808,
        0x180800c4, 0x00b80000, 0x08080808, 0x080800bc, 0x00cc0808, 0x08081818, 0x18180128, 0x01241800, 0x18181818,
        0x000000f0, 0x01300000, 0x00001b0b, 0x1b0f0138, 0x00e0181b, 0x1b031b0b, 0x180f0078, 0x00740018, 0x0f0f0f1a,
        0x00000080, 0x007c0000, 0x00000000, 0x00000088, 0x00840000, 0x00000000, 0x00000094, 0x00980300, 0x0f180003,
        0x0000008c, 0x00900f0f, 0x0f0f1b00, 0x0f00009c, 0x01140000, 0x1b1b0f18, 0x0818013c, 0x01400008, 0x00001818,
        0x000b0110, 0x010c1800, 0x0b030b0f, 0x181800f4, 0x00f81818, 0x00000018, 0x000000fc, 0x00401808, 0x00000000,
        0x0f1b0030, 0x003c0008, 0x00000000, 0x00000038, 0x00340000, 0x00000000, 0x1a080070, 0x00641a1a, 0x08080808,
        0x08080060, 0x005c0808, 0x08080808, 0x08080058, 0x00540808, 0x08080808, 0x0808006c, 0x00680808, 0x08080808,
        0x000000a8, 0x00b00000, 0x08080808, 0x000000a0, 0x00a40000, 0x00000000, 0x08ff0050, 0x004c0808, 0xffffffff,
        0xffff0048, 0x0044ffff, 0xffffffff, 0x000000ac, 0x01040800, 0x08080b0f, 0x18180100, 0x01081818, 0x0b0b1808,
        0x1a0300e4, 0x012c0b1a, 0x02020018, 0x0b000134, 0x011c0800, 0x0b1b1b00, 0x0f0000c8, 0x00ec181b, 0x000f0f02,
        0x00180118, 0x01200000, 0x0f0b1b1b, 0x0f0200e8, 0x0000020b,
    };
    // b stands for address 0x40200000, so b + 0x9000 is the tag list at 0x40209000. The strings
    // are packed closely: "RX-34" and its terminator take 6 bytes from 0x8024 and end just before
    // the value at 0x802a.
    strcpy(reinterpret_cast<char*>(b + 0x8000), "ZOVA N800");
    strcpy(reinterpret_cast<char*>(b + 0x8020), "F5");
    strcpy(reinterpret_cast<char*>(b + 0x8024), "RX-34");
    uint8_t* p = b + 0x802a;
    put_le16(p, 0x04f7);
    p = b + 0x8030;
    put_le32(p, 0x80);        // RAM in MiB
    put_le32(p, 0x40209000);  // the tag list
    struct Tag {
        uint16_t tag;
        uint16_t len;
        uint32_t addr;
    };
    // Tag id, payload length and guest address. An address has to agree with the offset its
    // payload is written to below: 0x4020a1bc with length 80 is b + 0xa1bc, where 4 switches of 12
    // + 2 + 2 + 4 = 20 bytes end at 0xa20c, the next tag's address.
    static constexpr Tag tags[] = {
        {0x6e01, 414, 0x4020a000}, {0x6e05, 1, 0x4020a1a0}, {0x6e02, 4, 0x4020a1a4},  {0x6e0a, 4, 0x4020a1a8},
        {0x6e04, 4, 0x4020a1ac},   {0x6e07, 4, 0x4020a1b0}, {0x6e0b, 6, 0x4020a1b4},  {0x6e0c, 80, 0x4020a1bc},
        {0x6e0e, 12, 0x4020a20c},  {0x6e0f, 8, 0x4020a218}, {0x6e10, 12, 0x4020a220}, {0x6e11, 10, 0x4020a22c},
        {0x6e12, 2, 0x4020a238},
    };
    p = b + 0x9000;
    for (const Tag& t : tags) {
        put_le16(p, t.tag);
        put_le16(p, t.len);
        put_le32(p, t.addr);
    }
    p = b + 0xa000;
    for (uint32_t w : pinmux) {
        put_le32(p, w);
    }
    p = b + 0xa1a0;
    put_le32(p, 2);
    p = b + 0xa1a4;
    put_le32(p, 1);  // UART number
    p = b + 0xa1a8;
    // Tahvo comes first here, the other way round from the OMAP_TAG_EM_ASIC_BB5 tag.
    put_le16(p, N8X0_TAHVO_GPIO);
    put_le16(p, N8X0_RETU_GPIO);
    p = b + 0xa1ac;
    put_le16(p, 30);
    put_le16(p, 24);
    p = b + 0xa1b0;
    put_le32(p, 0x00720000);
    p = b + 0xa1b4;
    put_le16(p, 94);
    put_le16(p, 23);
    put_le16(p, 0);
    struct Switch {
        const char* name;
        uint16_t a;
        uint16_t b;
    };
    static constexpr Switch switches[] = {
        {"bat_cover", 110, 1}, {"cam_act", 95, 32}, {"cam_turn", 12, 33}, {"headphone", 107, 17}};
    p = b + 0xa1bc;
    for (const Switch& sw : switches) {
        put_text(p, sw.name, 12);
        put_le16(p, sw.a);
        put_le16(p, sw.b);
        put_le32(p, 0);
    }
    p = b + 0xa20c;
    // Bytes packed into little-endian words: 1, 61, 98, 92, then 1 and 2, the values of the
    // Bluetooth tag in n8x0_atag_setup without the address.
    put_le32(p, 0x5c623d01);
    put_le32(p, 0x00000201);
    put_le32(p, 0);
    p = b + 0xa218;
    // Two 16-bit fields in each word, low half first: 0x25, 97, 87 and -1, as in the WLAN tag.
    put_le32(p, 0x00610025);
    put_le32(p, 0xffff0057);
    p = b + 0xa220;
    // The first two words hold 0xf and three -1 pins, like the first record of the N800's MMC tag.
    put_le32(p, 0xffff000f);
    put_le32(p, 0xffffffff);
    put_le32(p, 0x00000060);
    p = b + 0xa22c;
    put_le32(p, 0x00000401);
    put_le32(p, 0x0002003a);
    put_le32(p, 0x00000002);
    p = b + 0xa238;
    put_le32(p, 93);
}

// Filled in two steps: the class init sets the load address, board id and tag callback, and
// n8x0_init adds the RAM size.
ArmBootInfo n800_binfo;
ArmBootInfo n810_binfo;

// Builds the board in dependency order: RAM, the SoC on top of it, then the chips that attach to
// the SoC's lines and buses. After that it prepares a kernel, a second-stage loader from the first
// option ROM, or both.
void n8x0_init(Machine* machine, ArmBootInfo* binfo, int model) {
    N8x0State* s = N8X0(machine);
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    n8x0_state = s;
    s->model = model;

    board_require_ram_size(machine, mc->default_ram_size);
    binfo->ram_size = machine->ram_size;
    memory_region_attach_subregion(get_system_memory_root(), 0x80000000, machine->ram);
    s->mpu = omap2420_mpu_init(machine->ram, machine->cpu_type.c_str());

    // Setup peripherals
    n8x0_gpio_setup(s);
    n8x0_nand_setup(s);
    n8x0_i2c_setup(s);
    if (model == 800) {
        n800_tsc_kbd_setup(s);
    } else if (model == 810) {
        n810_tsc_setup(s);
        n810_kbd_setup(s);
    }
    n8x0_spi_setup(s);
    n8x0_dss_setup(s);
    n8x0_cbus_setup(s);
    if (machine_usb(machine)) {
        n8x0_usb_setup(s);
    }

    if (!machine->kernel_filename.empty()) {
        arm_load_kernel(s->mpu->cpu, machine, binfo);
        // Without a kernel nothing runs n8x0_boot_init, and that set-up is left to the loaded
        // image.
        zova_register_reset({n8x0_reset, s});
    }

    const auto& roms = system_settings().option_roms;
    const std::string order = machine->boot_config->order ? *machine->boot_config->order : std::string();
    // With a kernel given, the option ROM is used only if the boot order begins with "n". With no
    // kernel it is used whatever the order.
    if (!roms.empty() && (order.starts_with("n") || machine->kernel_filename.empty())) {
        // The entry point is also the load address, 4 MiB above the RAM base. The size limit
        // below, 128 - 4 = 124 MiB, keeps the image inside RAM.
        cpu_set_pc(s->mpu->cpu, 0x80400000);
        // This is intended for loading the second-stage bootloader of the vendor's firmware image.
        const int64_t size = load_image_targphys(roms[0].name.c_str(), 0x80400000, machine->ram_size - 0x400000);
        if (size < 0) {
            error_report_msg("Failed to load secondary bootloader %s", roms[0].name.c_str());
            exit(1);
        }
        // Zero-filled, so the gaps between the blocks read as 0. The 64 KiB go to 0x40200000, the
        // base that the addresses in the tag list assume.
        std::vector<uint8_t> nolo_tags(0x10000);
        n800_setup_nolo_tags(nolo_tags.data());
        system_memory_write(0x40200000, nolo_tags);
    }
}

// What the board registered goes first, then its chips, and the SoC last.
N8x0State::~N8x0State() {
    // Has to name the same function and object as the registration in n8x0_init.
    zova_unregister_reset({n8x0_reset, this});
    // A board destroyed before its init ran has neither a linked notifier nor mmc_cs, hence the
    // two checks.
    if (powerdown.linked()) {
        notifier_unlink(&powerdown);
    }
    zova_legacy_kbd_handler_remove(keys);
    if (mmc_cs) {
        zova_free_irq(mmc_cs);
    }
}

void n800_init(Machine* machine) { n8x0_init(machine, &n800_binfo, 800); }
void n810_init(Machine* machine) { n8x0_init(machine, &n810_binfo, 810); }

void n8x0_common_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = "arm1136-r2-arm-cpu";
    mc->default_ram_size = 128 * MiB;
    mc->default_ram_id = "omap2.dram";
    mc->default_boot_order = "";
}

void n800_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Nokia N800 tablet aka. RX-34 (OMAP2420)";
    mc->init = hook<n800_init>;
    // The address at which n8x0_init maps the RAM; the two must agree.
    n800_binfo.loader_start = 0x80000000;
    n800_binfo.board_id = 0x4f7;
    n800_binfo.write_board_atag = n8x0_atag_setup;
}

void n810_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Nokia N810 tablet aka. RX-44 (OMAP2420)";
    mc->init = hook<n810_init>;
    n810_binfo.loader_start = 0x80000000;
    n810_binfo.board_id = 0x60c;
    n810_binfo.write_board_atag = n8x0_atag_setup;
}

const TypeRegistration<N8x0State> n8x0_type{{
    .name = TYPE_N8X0_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<n8x0_common_class_init>,
}};

const TypeRegistration<N8x0State> n800_type{{
    .name = "n800-machine",
    .parent = TYPE_N8X0_MACHINE,
    .class_init = hook<n800_class_init>,
}};

const TypeRegistration<N8x0State> n810_type{{
    .name = "n810-machine",
    .parent = TYPE_N8X0_MACHINE,
    .class_init = hook<n810_class_init>,
}};

}  // namespace
}  // namespace zova
