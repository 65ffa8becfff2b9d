// Intel 82801AA AC'97 audio controller with its built-in codec mixer: three bus-master DMA channels (PCM in, PCM
// out and microphone in) that walk lists of up to 32 buffer descriptors in guest memory.

#include <algorithm>
#include <cstring>

#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/module_init.h"
#include "base/util/reentrancy_guard.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/audio/dma_pass.h"
#include "hw/audio/soundhw.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates a PCI sound device whose guest-visible state sits behind two I/O regions, one for the
// codec mixer and one for the DMA channels. Mixer writes store 16-bit words and may retune or
// reopen the host voices. Channel writes set up a descriptor list and start a voice, after which
// the audio layer drives the work: its callbacks enter ac97_transfer_audio, which copies between
// guest buffers and the voice, steps through the list and raises the shared interrupt through
// ac97_update_sr. A channel must have a list base and a last valid index before its run bit is
// set, because starting it fetches a descriptor at once.
inline constexpr char TYPE_AC97[] = "AC97";

// Mixer registers.
enum : uint32_t {
    AC97_Reset = 0x00,
    AC97_Master_Volume_Mute = 0x02,
    AC97_Headphone_Volume_Mute = 0x04,
    AC97_Master_Volume_Mono_Mute = 0x06,
    AC97_Master_Tone_RL = 0x08,
    AC97_PC_BEEP_Volume_Mute = 0x0a,
    AC97_Phone_Volume_Mute = 0x0c,
    AC97_Mic_Volume_Mute = 0x0e,
    AC97_Line_In_Volume_Mute = 0x10,
    AC97_CD_Volume_Mute = 0x12,
    AC97_Video_Volume_Mute = 0x14,
    AC97_Aux_Volume_Mute = 0x16,
    AC97_PCM_Out_Volume_Mute = 0x18,
    AC97_Record_Select = 0x1a,
    AC97_Record_Gain_Mute = 0x1c,
    AC97_Record_Gain_Mic_Mute = 0x1e,
    AC97_General_Purpose = 0x20,
    AC97_3D_Control = 0x22,
    AC97_AC_97_RESERVED = 0x24,
    AC97_Powerdown_Ctrl_Stat = 0x26,
    AC97_Extended_Audio_ID = 0x28,
    AC97_Extended_Audio_Ctrl_Stat = 0x2a,
    AC97_PCM_Front_DAC_Rate = 0x2c,
    AC97_PCM_Surround_DAC_Rate = 0x2e,
    AC97_PCM_LFE_DAC_Rate = 0x30,
    AC97_PCM_LR_ADC_Rate = 0x32,
    AC97_MIC_ADC_Rate = 0x34,
    AC97_6Ch_Vol_C_LFE_Mute = 0x36,
    AC97_6Ch_Vol_L_R_Surround_Mute = 0x38,
    AC97_Vendor_Reserved = 0x58,
    AC97_Vendor_Reserved_6c = 0x6c,
    AC97_Vendor_Reserved_6e = 0x6e,
    AC97_Vendor_ID1 = 0x7c,
    AC97_Vendor_ID2 = 0x7e,
};

// The two variable-rate bits gate the sample rate registers: while a bit is clear, writes to the
// rates it covers are dropped and those rates stay at 48000.
constexpr uint32_t EACS_VRA = 1;
constexpr uint32_t EACS_VRM = 8;
constexpr uint32_t MUTE_SHIFT = 15;

// Status bits.
constexpr uint16_t SR_DCH = 1;
constexpr uint16_t SR_CELV = 2;
constexpr uint16_t SR_LVBCI = 4;
constexpr uint16_t SR_BCIS = 8;
constexpr uint16_t SR_FIFOE = 16;
// These two bits describe the state of the channel, so a guest write to the status register
// neither sets nor clears them.
constexpr uint16_t SR_RO_MASK = SR_DCH | SR_CELV;
constexpr uint16_t SR_WCLEAR_MASK = SR_FIFOE | SR_BCIS | SR_LVBCI;
// The same three bits as the write-1-to-clear set: whatever can signal an interrupt is
// acknowledged by writing it back to the status register.
constexpr uint16_t SR_INT_MASK = SR_FIFOE | SR_BCIS | SR_LVBCI;

// Control bits.
constexpr uint8_t CR_RPBM = 1;
constexpr uint8_t CR_RR = 2;
constexpr uint8_t CR_LVBIE = 4;
constexpr uint8_t CR_FEIE = 8;
constexpr uint8_t CR_IOCE = 16;
constexpr uint8_t CR_VALID_MASK = 0x1f;
// The interrupt enables survive a channel reset. The run bit does not, so a reset channel stays
// stopped until the guest sets it again.
constexpr uint8_t CR_DONT_CLEAR_MASK = CR_IOCE | CR_FEIE | CR_LVBIE;

constexpr uint32_t GC_WR = 4;
constexpr uint32_t GC_CR = 2;
constexpr uint32_t GC_VALID_MASK = 0x3f;
constexpr uint32_t GS_PRI = 1 << 8;
// Bits 0, 10, 11 and 15. The channel interrupt bits 5 to 7 are not among them, so the guest drops
// those through the status register of the channel and not here.
constexpr uint32_t GS_WCLEAR_MASK = 0x8c01;
constexpr uint32_t GS_SET_MASK = 0x30000;

constexpr uint32_t BD_IOC = 1u << 31;
constexpr uint32_t BD_BUP = 1u << 30;

// The order is fixed by the register layout: an index is also the channel's 16-byte block number
// in the bus master region, its place in bm_regs and its place in masks.
enum { PI_INDEX = 0, PO_INDEX, MC_INDEX, LAST_INDEX };

// Interrupt bits of the channels in glob_sta, indexed like bm_regs.
constexpr uint32_t masks[LAST_INDEX] = {1 << 5, 1 << 6, 1 << 7};

// Registers of one channel plus a cached copy of its current descriptor. civ is the descriptor in
// use, piv the one that follows and lvi the last one the guest has filled; all three stay within 0
// to 31. picb counts the 16-bit samples left in the buffer, not bytes.
struct AC97BusMaster {
    uint32_t bdbar = 0;
    uint8_t civ = 0;
    uint8_t lvi = 0;
    uint16_t sr = 0;
    uint16_t picb = 0;
    uint8_t piv = 0;
    uint8_t cr = 0;
    // Zero makes the next transfer fetch the descriptor before it looks at picb.
    uint32_t bd_valid = 0;
    // Moves forward as data is copied, so a transfer can stop in the middle of a buffer and go on
    // from there at the next callback.
    uint32_t bd_addr = 0;
    uint32_t bd_ctl_len = 0;
};

struct AC97State : PCIDevice {
    ZovaSoundCard card;
    uint32_t glob_cnt = 0;
    uint32_t glob_sta = 0;
    // Codec access semaphore: 1 after a read of the CAS register, 0 again after a mixer access of
    // 1, 2 or 4 bytes.
    uint32_t cas = 0;
    // Last stereo frame played, two 16-bit samples packed in one word, kept to fill an underrun
    // when the final descriptor asks for it.
    uint32_t last_sample = 0;
    AC97BusMaster bm_regs[LAST_INDEX];
    uint8_t mixer_data[256] = {};
    SWVoiceIn* voice_pi = nullptr;
    SWVoiceOut* voice_po = nullptr;
    SWVoiceIn* voice_mc = nullptr;
    uint32_t invalid_freq[LAST_INDEX] = {};
    // Kept per channel across callbacks, since the pass built for a single callback is gone when
    // that callback returns.
    AudioDmaHold dma_hold[LAST_INDEX];
    uint8_t silence[128] = {};
    uint32_t underrun_flags = 0;
    MemoryRegion io_nam;
    MemoryRegion io_nabm;
};

// Set once the silence buffer has been filled for the current underrun, so that later callbacks
// reuse it.
constexpr uint32_t BUP_SET = 1;
// Set when the last descriptor carried BD_BUP: the gap is then filled with the last frame instead
// of zeros.
constexpr uint32_t BUP_LAST = 2;

void po_callback(AC97State*, int free);
void pi_callback(AC97State*, int avail);
void mc_callback(AC97State*, int avail);

// Loads descriptor civ, 8 bytes long, from the guest's list: with bdbar 0x1000 and civ 3 it reads
// at 0x1018. The first word is the buffer address with its two low bits dropped. The second has
// the flags on top and the length in samples in its low 16 bits, so 0x80000800 means 2048 samples,
// or 4096 bytes, with an interrupt on completion. It overwrites bd_ctl_len, so flags of the
// finished buffer must be read before the call.
void ac97_fetch_bd(AC97State* s, AC97BusMaster* r) {
    uint8_t b[8] = {};
    pci_dma_read(s, r->bdbar + 8 * uint64_t(r->civ), b, sizeof b);
    r->bd_valid = 1;
    r->bd_addr = load_le<uint32_t>(b) & ~3u;
    r->bd_ctl_len = load_le<uint32_t>(b + 4);
    r->picb = uint16_t(r->bd_ctl_len & 0xffff);
}

// Stores the new status and moves the interrupt when one of the interrupt bits changes. Clearing
// the last of them lowers the channel's bit in glob_sta; otherwise the bit goes up if LVBCI or
// BCIS is set together with its enable in cr. DCH and CELV have no part in this, which is why
// other code changes them in sr directly.
void ac97_update_sr(AC97State* s, AC97BusMaster* r, uint32_t new_sr) {
    int event = 0;
    int level = 0;
    const uint32_t new_mask = new_sr & SR_INT_MASK;
    const uint32_t old_mask = r->sr & SR_INT_MASK;
    if (new_mask ^ old_mask) {
        if (!new_mask) {
            event = 1;
            level = 0;
        } else {
            if ((new_mask & SR_LVBCI) && (r->cr & CR_LVBIE)) {
                event = 1;
                level = 1;
            }
            if ((new_mask & SR_BCIS) && (r->cr & CR_IOCE)) {
                event = 1;
                level = 1;
            }
        }
    }
    r->sr = uint16_t(new_sr);
    if (event) {
        // The position of r in bm_regs selects the bit, so r must point into that array and not at
        // a copy.
        const uint32_t mask = masks[r - s->bm_regs];
        if (level) {
            s->glob_sta |= mask;
        } else {
            s->glob_sta &= ~mask;
        }
        // One line for the three channels: it stays up while any of them has its status bit set.
        pci_set_irq(s, (s->glob_sta & (masks[PI_INDEX] | masks[PO_INDEX] | masks[MC_INDEX])) != 0);
    }
}

// Voice activity follows the run bit, not DCH: a playback channel that has run out of buffers
// keeps its voice active, and the callbacks that still arrive feed the underrun fill.
void voice_set_active(AC97State* s, int bm_index, bool on) {
    switch (bm_index) {
    case PI_INDEX: AUD_set_in_active(s->voice_pi, on); break;
    case PO_INDEX: AUD_set_out_active(s->voice_po, on); break;
    case MC_INDEX: AUD_set_in_active(s->voice_mc, on); break;
    default: break;
    }
}

void ac97_reset_bm_regs(AC97State* s, AC97BusMaster* r) {
    r->bdbar = 0;
    r->civ = 0;
    r->lvi = 0;
    // Goes through ac97_update_sr rather than a plain store so that a pending interrupt of this
    // channel is withdrawn. It has to run while sr still holds the old bits, as the change is
    // found by comparing with them.
    ac97_update_sr(s, r, SR_DCH);
    r->picb = 0;
    r->piv = 0;
    r->cr = r->cr & CR_DONT_CLEAR_MASK;
    r->bd_valid = 0;
    voice_set_active(s, int(r - s->bm_regs), false);
    memset(s->silence, 0, sizeof s->silence);
}

void mixer_store(AC97State* s, uint32_t i, uint16_t v) {
    // The I/O region is 1024 bytes long but the mixer holds 256, so the bound is needed here.
    // Offset 254 is the last that fits a 16-bit word; 255 would need byte 256.
    if (i + 2 > sizeof s->mixer_data) {
        return;
    }
    store_le<uint16_t>(s->mixer_data + i, v);
}

uint16_t mixer_load(AC97State* s, uint32_t i) {
    if (i + 2 > sizeof s->mixer_data) {
        return 0xffff;
    }
    return load_le<uint16_t>(s->mixer_data + i);
}

// Opens or retunes one voice as 16-bit stereo, which makes a frame 4 bytes. A rate of 0 closes the
// voice and clears its pointer instead, so a guest that writes 0 to a rate register ends up with
// no voice for that channel.
void ac97_open_voice(AC97State* s, int index, int freq) {
    AudioSettings as{.freq = freq, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    if (freq > 0) {
        s->invalid_freq[index] = 0;
        switch (index) {
        case PI_INDEX: s->voice_pi = AUD_open_in(&s->card, s->voice_pi, "ac97.pi", s, hook<pi_callback>, &as); break;
        case PO_INDEX: s->voice_po = AUD_open_out(&s->card, s->voice_po, "ac97.po", s, hook<po_callback>, &as); break;
        case MC_INDEX: s->voice_mc = AUD_open_in(&s->card, s->voice_mc, "ac97.mc", s, hook<mc_callback>, &as); break;
        default: break;
        }
    } else {
        s->invalid_freq[index] = uint32_t(freq);
        switch (index) {
        case PI_INDEX:
            AUD_close_in(&s->card, s->voice_pi);
            s->voice_pi = nullptr;
            break;
        case PO_INDEX:
            AUD_close_out(&s->card, s->voice_po);
            s->voice_po = nullptr;
            break;
        case MC_INDEX:
            AUD_close_in(&s->card, s->voice_mc);
            s->voice_mc = nullptr;
            break;
        default: break;
        }
    }
}

// Opens the voices at the rates now in the mixer, so those registers must be filled in first. The
// voices are left inactive; a caller that restores a running channel has to activate it
// afterwards, as ac97_post_load does.
void ac97_reset_voices(AC97State* s) {
    ac97_open_voice(s, PI_INDEX, mixer_load(s, AC97_PCM_LR_ADC_Rate));
    ac97_open_voice(s, PO_INDEX, mixer_load(s, AC97_PCM_Front_DAC_Rate));
    ac97_open_voice(s, MC_INDEX, mixer_load(s, AC97_MIC_ADC_Rate));
    AUD_set_in_active(s->voice_pi, false);
    AUD_set_out_active(s->voice_po, false);
    AUD_set_in_active(s->voice_mc, false);
}

// Splits a volume register into a mute flag and two levels scaled to 0 to 255, left from the high
// byte and right from the low one. With inverse set the fields are attenuations: 0x8808 with mask
// 0x1f gives mute 1 and 255 * 8 / 31 = 65, inverted to 190. Without it they are gains: the same
// value with mask 0x0f gives 136.
void get_volume(uint16_t vol, uint16_t mask, int inverse, int* mute, uint8_t* lvol, uint8_t* rvol) {
    *mute = (vol >> MUTE_SHIFT) & 1;
    *rvol = uint8_t((255 * (vol & mask)) / mask);
    *lvol = uint8_t((255 * ((vol >> 8) & mask)) / mask);
    if (inverse) {
        *rvol = uint8_t(255 - *rvol);
        *lvol = uint8_t(255 - *lvol);
    }
}

void ac97_update_volume_out(AC97State* s) {
    int mute;
    uint8_t lvol;
    uint8_t rvol;
    int pmute;
    uint8_t plvol;
    uint8_t prvol;
    get_volume(mixer_load(s, AC97_Master_Volume_Mute), 0x3f, 1, &mute, &lvol, &rvol);
    get_volume(mixer_load(s, AC97_PCM_Out_Volume_Mute), 0x1f, 1, &pmute, &plvol, &prvol);
    // Master and PCM volume act in series: either one mutes, and the levels multiply. A master
    // level of 128 with a PCM level of 190 gives 128 * 190 / 255 = 95.
    mute = mute | pmute;
    lvol = uint8_t((lvol * plvol) / 255);
    rvol = uint8_t((rvol * prvol) / 255);
    AUD_set_out_volume(s->voice_po, mute, lvol, rvol);
}

void ac97_update_volume_in(AC97State* s) {
    int mute;
    uint8_t lvol;
    uint8_t rvol;
    get_volume(mixer_load(s, AC97_Record_Gain_Mute), 0x0f, 0, &mute, &lvol, &rvol);
    AUD_set_in_volume(s->voice_pi, mute, lvol, rvol);
}

// Keeps the implemented bits of a volume register, stores them and passes the result to the voice.
// The store comes first because the update functions read the mixer back; playback needs both of
// its registers to work out the level.
void set_volume(AC97State* s, uint32_t index, uint32_t val) {
    switch (index) {
    case AC97_Master_Volume_Mute:
        val &= 0xbf3f;
        mixer_store(s, index, uint16_t(val));
        ac97_update_volume_out(s);
        break;
    case AC97_PCM_Out_Volume_Mute:
        val &= 0x9f1f;
        mixer_store(s, index, uint16_t(val));
        ac97_update_volume_out(s);
        break;
    case AC97_Record_Gain_Mute:
        val &= 0x8f0f;
        mixer_store(s, index, uint16_t(val));
        ac97_update_volume_in(s);
        break;
    default: break;
    }
}

// Keeps a 3-bit source number for each side, so 0xffff is stored as 0x0707. The choice is stored
// for the guest to read back; the capture voice is not changed by it.
void record_select(AC97State* s, uint32_t val) {
    const uint8_t rs = val & 0x7;
    const uint8_t ls = (val >> 8) & 0x7;
    mixer_store(s, AC97_Record_Select, uint16_t(rs | (ls << 8)));
}

void ac97_mixer_reset(AC97State* s) {
    memset(s->mixer_data, 0, sizeof s->mixer_data);
    mixer_store(s, AC97_Reset, 0x0000);
    mixer_store(s, AC97_Master_Volume_Mono_Mute, 0x0000);
    mixer_store(s, AC97_Master_Tone_RL, 0x0000);
    mixer_store(s, AC97_PC_BEEP_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Phone_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Mic_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Line_In_Volume_Mute, 0x0000);
    mixer_store(s, AC97_CD_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Video_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Aux_Volume_Mute, 0x0000);
    mixer_store(s, AC97_Record_Gain_Mic_Mute, 0x0000);
    mixer_store(s, AC97_General_Purpose, 0x0000);
    mixer_store(s, AC97_3D_Control, 0x0000);
    mixer_store(s, AC97_Powerdown_Ctrl_Stat, 0x000f);
    mixer_store(s, AC97_Extended_Audio_ID, 0x0809);
    // Both variable-rate bits are set, so the guest can write the rate registers right after a
    // reset.
    mixer_store(s, AC97_Extended_Audio_Ctrl_Stat, 0x0009);
    // 0xbb80 is 48000 Hz.
    mixer_store(s, AC97_PCM_Front_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_Surround_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_LFE_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_LR_ADC_Rate, 0xbb80);
    mixer_store(s, AC97_MIC_ADC_Rate, 0xbb80);
    // The codec of the reference design.
    mixer_store(s, AC97_Vendor_ID1, 0x8384);
    mixer_store(s, AC97_Vendor_ID2, 0x7600);
    record_select(s, 0);
    set_volume(s, AC97_Master_Volume_Mute, 0x8000);
    set_volume(s, AC97_PCM_Out_Volume_Mute, 0x8808);
    set_volume(s, AC97_Record_Gain_Mute, 0x8808);
    // Comes last because it opens the voices at the rates stored above.
    ac97_reset_voices(s);
}

// ---- Native audio mixer ----

uint64_t ac97_nam_read(AC97State* s, hwaddr addr, unsigned size) {
    // A coarse bound: a 16-bit read at 0x100 still passes it and gets 0xffff from mixer_load.
    if ((addr / size) > 256) {
        return ~uint64_t(0);
    }
    switch (size) {
    case 1: s->cas = 0; return ~uint64_t(0);
    // The codec has 16-bit registers, so other widths read all ones. Accesses of 1 and 4 bytes
    // still release the semaphore.
    case 2: s->cas = 0; return mixer_load(s, uint32_t(addr));
    case 4: s->cas = 0; return ~uint64_t(0);
    default: return ~uint64_t(0);
    }
}

void ac97_nam_write(AC97State* s, hwaddr addr, uint64_t value, unsigned size) {
    const uint32_t val = uint32_t(value);
    if ((addr / size) > 256) {
        return;
    }
    switch (size) {
    case 1: s->cas = 0; break;
    case 2:
        s->cas = 0;
        switch (addr) {
        case AC97_Reset: ac97_mixer_reset(s); break;
        case AC97_Powerdown_Ctrl_Stat:
            // The low four bits are status and keep their stored value, and bit 15 is dropped:
            // with 0x000f stored, a write of 0x8100 leaves 0x010f.
            mixer_store(s, uint32_t(addr), uint16_t(((val & ~0xfu) | (mixer_load(s, uint32_t(addr)) & 0xf)) & 0x7fff));
            break;
        case AC97_Master_Volume_Mute:
        case AC97_PCM_Out_Volume_Mute:
        case AC97_Record_Gain_Mute: set_volume(s, uint32_t(addr), val); break;
        case AC97_Record_Select: record_select(s, val); break;
        case AC97_Vendor_ID1:
        case AC97_Vendor_ID2: break;
        case AC97_Extended_Audio_ID: break;
        case AC97_Extended_Audio_Ctrl_Stat:
            // Turning variable rate off puts the affected rates back to 48000 and reopens their
            // voices at once, so the registers and the voices agree.
            if (!(val & EACS_VRA)) {
                mixer_store(s, AC97_PCM_Front_DAC_Rate, 0xbb80);
                mixer_store(s, AC97_PCM_LR_ADC_Rate, 0xbb80);
                ac97_open_voice(s, PI_INDEX, 48000);
                ac97_open_voice(s, PO_INDEX, 48000);
            }
            if (!(val & EACS_VRM)) {
                mixer_store(s, AC97_MIC_ADC_Rate, 0xbb80);
                ac97_open_voice(s, MC_INDEX, 48000);
            }
            mixer_store(s, AC97_Extended_Audio_Ctrl_Stat, uint16_t(val));
            break;
        case AC97_PCM_Front_DAC_Rate:
            // With variable rate off the write is dropped, and the guest reads back the old rate.
            if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRA) {
                mixer_store(s, uint32_t(addr), uint16_t(val));
                ac97_open_voice(s, PO_INDEX, int(val));
            }
            break;
        case AC97_MIC_ADC_Rate:
            if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRM) {
                mixer_store(s, uint32_t(addr), uint16_t(val));
                ac97_open_voice(s, MC_INDEX, int(val));
            }
            break;
        case AC97_PCM_LR_ADC_Rate:
            if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRA) {
                mixer_store(s, uint32_t(addr), uint16_t(val));
                ac97_open_voice(s, PI_INDEX, int(val));
            }
            break;
        case AC97_Headphone_Volume_Mute:
        case AC97_Master_Volume_Mono_Mute:
        case AC97_Master_Tone_RL:
        case AC97_PC_BEEP_Volume_Mute:
        case AC97_Phone_Volume_Mute:
        case AC97_Mic_Volume_Mute:
        case AC97_Line_In_Volume_Mute:
        case AC97_CD_Volume_Mute:
        case AC97_Video_Volume_Mute:
        case AC97_Aux_Volume_Mute:
        case AC97_Record_Gain_Mic_Mute:
        case AC97_General_Purpose:
        case AC97_3D_Control:
        case AC97_Vendor_Reserved_6c:
        case AC97_Vendor_Reserved_6e: break;  // Accepted and ignored.
        // Offsets not listed above are plain storage, subject to the bound in mixer_store.
        default: mixer_store(s, uint32_t(addr), uint16_t(val)); break;
        }
        break;
    case 4: s->cas = 0; break;
    default: break;
    }
}

// ---- Native audio bus master ----
//
// The registers are decoded by the width of each access; each width has its map. The three channels (PCM in, PCM
// out, microphone) repeat every 16 bytes, their hooks finding the channel from the offset. Offsets that hold
// nothing in a width read all ones and ignore writes.

constexpr hwaddr CHANNEL_STRIDE = 0x10;
constexpr hwaddr BDBAR = 0x00, CIV = 0x04, LVI = 0x05, SR = 0x06, PICB = 0x08, PIV = 0x0a, CR = 0x0b;
constexpr hwaddr GLOB_CNT = 0x2c, GLOB_STA = 0x30, CAS = 0x34;
constexpr BitField BDBAR_ADDRESS{2, 30};

// Bits 4 and 5 of the offset give the channel: 0x16 is the status register of channel 1, playback.
// The result can be 3, one past the array, so it may be called just for offsets in the three
// channel blocks; the register rows see to that.
AC97BusMaster* ac97_channel(AC97State* s, hwaddr offset) { return &s->bm_regs[(offset >> 4) & 3]; }

// Accesses to offsets without a register are dropped without a log line.
void ac97_log_nothing(const char*, hwaddr, bool) {}

uint32_t ac97_civ_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->civ; }
uint32_t ac97_lvi_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->lvi; }
uint32_t ac97_piv_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->piv; }
uint32_t ac97_cr_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->cr; }
uint32_t ac97_sr_low_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->sr & 0xff; }
uint32_t ac97_sr_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->sr; }
uint32_t ac97_picb_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->picb; }
uint32_t ac97_bdbar_read(AC97State* s, hwaddr offset, uint32_t) { return ac97_channel(s, offset)->bdbar; }

uint32_t ac97_civ_lvi_sr_read(AC97State* s, hwaddr offset, uint32_t) {
    AC97BusMaster* r = ac97_channel(s, offset);
    // Packs the registers at offsets 4 to 7 as a 32-bit read sees them: civ 2, lvi 5 and sr 1 give
    // 0x00010502.
    return r->civ | (uint32_t(r->lvi) << 8) | (uint32_t(r->sr) << 16);
}

uint32_t ac97_picb_piv_cr_read(AC97State* s, hwaddr offset, uint32_t) {
    AC97BusMaster* r = ac97_channel(s, offset);
    return r->picb | (uint32_t(r->piv) << 16) | (uint32_t(r->cr) << 24);
}

// A new last valid index takes a halted channel on to its next buffer.
void ac97_lvi_write(AC97State* s, hwaddr offset, uint32_t, uint32_t value) {
    AC97BusMaster* r = ac97_channel(s, offset);
    // A channel that ran out at index 2 has piv 3; writing 5 here moves it to descriptor 3 with
    // piv 4, and the next callback transfers again. While the channel is still moving data, only
    // lvi changes, which extends the list without disturbing the current buffer.
    if ((r->cr & CR_RPBM) && (r->sr & SR_DCH)) {
        r->sr &= ~(SR_DCH | SR_CELV);
        r->civ = r->piv;
        r->piv = (r->piv + 1) % 32;
        ac97_fetch_bd(s, r);
    }
    r->lvi = uint8_t(value % 32);
}

void ac97_cr_write(AC97State* s, hwaddr offset, uint32_t, uint32_t value) {
    AC97BusMaster* r = ac97_channel(s, offset);
    const int bm_index = int((offset >> 4) & 3);
    // A reset request wins over the other bits of the same write, which are ignored.
    if (value & CR_RR) {
        ac97_reset_bm_regs(s, r);
        return;
    }
    r->cr = uint8_t(value & CR_VALID_MASK);
    if (!(r->cr & CR_RPBM)) {
        voice_set_active(s, bm_index, false);
        r->sr |= SR_DCH;
    } else {
        // Starting takes the descriptor from piv. After a channel reset both indices are 0, so the
        // first buffer is descriptor 0 and piv becomes 1.
        r->civ = r->piv;
        r->piv = (r->piv + 1) % 32;
        ac97_fetch_bd(s, r);
        r->sr &= ~SR_DCH;
        voice_set_active(s, bm_index, true);
    }
}

// The status bits that are neither read-only nor cleared by 1 are set by writes.
void ac97_sr_write(AC97State* s, hwaddr offset, uint32_t, uint32_t value) {
    AC97BusMaster* r = ac97_channel(s, offset);
    r->sr |= value & ~(SR_RO_MASK | SR_WCLEAR_MASK);
    // With sr 0x0c, writing 0x08 leaves 0x04, and the interrupt stays up if LVBIE is set; writing
    // 0x0c clears both bits and lowers it for this channel.
    ac97_update_sr(s, r, r->sr & ~(value & SR_WCLEAR_MASK));
}

void ac97_bdbar_write(AC97State* s, hwaddr offset, uint32_t, uint32_t value) {
    ac97_channel(s, offset)->bdbar = uint32_t(value & BDBAR_ADDRESS.mask());
}

// Reading the codec access semaphore takes it; an access of the mixer gives it back.
uint32_t ac97_cas_read(AC97State* s, hwaddr, uint32_t) {
    // The first reader gets 0 and owns the codec; later readers get 1 until the mixer is accessed.
    const uint32_t val = s->cas;
    s->cas = 1;
    return val;
}

uint32_t ac97_glob_cnt_read(AC97State* s, hwaddr, uint32_t) { return s->glob_cnt; }

// Cold and warm resets are not modelled: such a write changes nothing.
void ac97_glob_cnt_write(AC97State* s, hwaddr, uint32_t, uint32_t value) {
    if (value & (GC_WR | GC_CR)) {
        return;
    }
    s->glob_cnt = value & GC_VALID_MASK;
}

// The primary codec ready bit is added on reading and not stored, so drivers that wait for the
// codec find it ready.
uint32_t ac97_glob_sta_read(AC97State* s, hwaddr, uint32_t) { return s->glob_sta | GS_PRI; }

// Status bits clear when written with 1; only the two set-only bits can be set.
void ac97_glob_sta_write(AC97State* s, hwaddr, uint32_t, uint32_t value) {
    s->glob_sta = (s->glob_sta & ~(value & GS_WCLEAR_MASK)) | (value & GS_SET_MASK);
}

using Ac97Read = uint32_t (*)(AC97State*, hwaddr, uint32_t);
using Ac97Write = void (*)(AC97State*, hwaddr, uint32_t, uint32_t);

// Builds the row for one register of one channel: register 0x0b of channel 2 lands at 0x2b. A row
// without a write hook describes a register that the guest can only read.
constexpr RegisterRow<AC97State> ac97_row(unsigned channel, hwaddr reg, const char* name, Ac97Read read,
                                          Ac97Write write = nullptr) {
    return {.offset = channel * CHANNEL_STRIDE + reg, .name = name, .post_write = write, .post_read = read};
}

#define AC97_BYTE_ROWS(ch)                                                                                \
    ac97_row(ch, CIV, "CIV", ac97_civ_read), ac97_row(ch, LVI, "LVI", ac97_lvi_read, ac97_lvi_write),     \
        ac97_row(ch, SR, "SR", ac97_sr_low_read, ac97_sr_write), ac97_row(ch, PIV, "PIV", ac97_piv_read), \
        ac97_row(ch, CR, "CR", ac97_cr_read, ac97_cr_write)

constexpr RegisterRow<AC97State> ac97_byte_rows[] = {
    AC97_BYTE_ROWS(PI_INDEX),
    AC97_BYTE_ROWS(PO_INDEX),
    AC97_BYTE_ROWS(MC_INDEX),
    {.offset = CAS, .name = "CAS", .post_read = ac97_cas_read},
};

#undef AC97_BYTE_ROWS

#define AC97_HALF_ROWS(ch) \
    ac97_row(ch, SR, "SR", ac97_sr_read, ac97_sr_write), ac97_row(ch, PICB, "PICB", ac97_picb_read)

constexpr RegisterRow<AC97State> ac97_half_rows[] = {
    AC97_HALF_ROWS(PI_INDEX),
    AC97_HALF_ROWS(PO_INDEX),
    AC97_HALF_ROWS(MC_INDEX),
};

#undef AC97_HALF_ROWS

// The combined rows have no write hooks, so lvi, sr and cr are changed through narrower writes.
#define AC97_WORD_ROWS(ch)                                           \
    ac97_row(ch, BDBAR, "BDBAR", ac97_bdbar_read, ac97_bdbar_write), \
        ac97_row(ch, CIV, "CIV_LVI_SR", ac97_civ_lvi_sr_read),       \
        ac97_row(ch, PICB, "PICB_PIV_CR", ac97_picb_piv_cr_read)

constexpr RegisterRow<AC97State> ac97_word_rows[] = {
    AC97_WORD_ROWS(PI_INDEX),
    AC97_WORD_ROWS(PO_INDEX),
    AC97_WORD_ROWS(MC_INDEX),
    {.offset = GLOB_CNT, .name = "GLOB_CNT", .post_write = ac97_glob_cnt_write, .post_read = ac97_glob_cnt_read},
    {.offset = GLOB_STA, .name = "GLOB_STA", .post_write = ac97_glob_sta_write, .post_read = ac97_glob_sta_read},
};

#undef AC97_WORD_ROWS

static_assert(register_rows_valid(ac97_byte_rows, 1) && register_rows_valid(ac97_half_rows, 2) &&
              register_rows_valid(ac97_word_rows));

constexpr RegisterMap<AC97State> ac97_byte_map{
    .rows = ac97_byte_rows, .step = 1, .bad_read_value = ~0u, .log_bad_offset = ac97_log_nothing};
constexpr RegisterMap<AC97State> ac97_half_map{
    .rows = ac97_half_rows, .step = 2, .bad_read_value = ~0u, .log_bad_offset = ac97_log_nothing};
constexpr RegisterMap<AC97State> ac97_word_map{
    .rows = ac97_word_rows, .bad_read_value = ~0u, .log_bad_offset = ac97_log_nothing};

// Picks the map by access width, since the same offset holds different things: at 0x04 a byte read
// returns civ, while a 32-bit read returns civ, lvi and sr together. Other widths have no map, and
// callers must check for null.
const RegisterMap<AC97State>* ac97_nabm_map(unsigned size) {
    switch (size) {
    case 1: return &ac97_byte_map;
    case 2: return &ac97_half_map;
    case 4: return &ac97_word_map;
    default: return nullptr;
    }
}

uint64_t ac97_nabm_read(AC97State* s, hwaddr addr, unsigned size) {
    const RegisterMap<AC97State>* map = ac97_nabm_map(size);
    // For byte accesses this ends the decoded range at offset 64; the region itself is 256 bytes
    // long.
    if ((addr / size) > 64 || !map) {
        return ~uint64_t(0);
    }
    return register_map_read(*map, s, addr, size);
}

void ac97_nabm_write(AC97State* s, hwaddr addr, uint64_t value, unsigned size) {
    const RegisterMap<AC97State>* map = ac97_nabm_map(size);
    if ((addr / size) > 64 || !map) {
        return;
    }
    register_map_write(*map, s, addr, uint32_t(value), size);
}

// ---- Data ----

/// The most that one capture write puts into guest memory, and one playback read takes from it.
constexpr uint32_t AC97_CAPTURE_CHUNK = 512;
constexpr uint32_t AC97_PLAYBACK_CHUNK = 4096;

// Plays up to max bytes of the current buffer and returns the number of bytes taken by the voice.
// With picb 1000 there are 2000 bytes left; a max of 1536 moves 1536, and the caller lowers picb
// by 768 to 232. The stop flag tells the caller's loop that nothing more can move in this
// callback.
int ac97_write_audio(AC97State* s, AC97BusMaster* r, int max, int* stop, AudioDmaPass& pass) {
    uint8_t tmpbuf[AC97_PLAYBACK_CHUNK];
    uint32_t addr = r->bd_addr;
    uint32_t temp = uint32_t(r->picb) << 1;
    uint32_t written = 0;
    int to_copy = 0;
    temp = std::min(temp, uint32_t(max));
    if (!temp) {
        *stop = 1;
        return 0;
    }
    while (temp) {
        if (!pass.more()) {
            *stop = 1;
            break;
        }
        to_copy = int(pass.piece(temp));
        pci_dma_read(s, addr, tmpbuf, size_t(to_copy));
        pass.moved();
        const int copied = int(AUD_write_out(s->voice_po, tmpbuf, size_t(to_copy)));
        if (!copied) {
            *stop = 1;
            break;
        }
        // Advances by what the voice took, not by what was read: the remainder is read again from
        // guest memory on the next turn, so no sample is lost.
        temp -= uint32_t(copied);
        addr += uint32_t(copied);
        written += uint32_t(copied);
    }
    // Reached with zero when all that was asked for has been played; the tail of tmpbuf is then
    // the newest frame. A stop in between leaves the previous value.
    if (!temp) {
        if (to_copy < 4) {
            s->last_sample = 0;
        } else {
            s->last_sample = load_le<uint32_t>(&tmpbuf[to_copy - 4]);
        }
    }
    r->bd_addr = addr;
    return int(written);
}

// Feeds a running playback voice that has no buffer left. The 128-byte block holds 32 copies of
// the last frame or zeros, as the final descriptor chose, and is written repeatedly until elapsed
// bytes are covered or the voice takes no more.
void ac97_write_underrun(AC97State* s, int elapsed) {
    if (!(s->underrun_flags & BUP_SET)) {
        if (s->underrun_flags & BUP_LAST) {
            for (size_t i = 0; i < sizeof s->silence; i += 4) {
                store_le<uint32_t>(&s->silence[i], s->last_sample);
            }
        } else {
            memset(s->silence, 0, sizeof s->silence);
        }
        s->underrun_flags |= BUP_SET;
    }
    while (elapsed > 0) {
        const int temp = std::min(elapsed, int(sizeof s->silence));
        const int copied = int(AUD_write_out(s->voice_po, s->silence, size_t(temp)));
        if (!copied) {
            return;
        }
        elapsed -= copied;
    }
}

// The capture counterpart of ac97_write_audio, for line and microphone input. It asks the voice
// first and writes to guest memory just the bytes acquired, so a short read leaves the rest of the
// buffer untouched for the next callback.
int ac97_read_audio(AC97State* s, AC97BusMaster* r, int max, int* stop, AudioDmaPass& pass) {
    uint8_t tmpbuf[AC97_CAPTURE_CHUNK];
    uint32_t addr = r->bd_addr;
    uint32_t temp = uint32_t(r->picb) << 1;
    uint32_t nread = 0;
    SWVoiceIn* voice = (r - s->bm_regs) == MC_INDEX ? s->voice_mc : s->voice_pi;
    temp = std::min(temp, uint32_t(max));
    if (!temp) {
        *stop = 1;
        return 0;
    }
    while (temp) {
        if (!pass.more()) {
            *stop = 1;
            break;
        }
        const int to_copy = int(pass.piece(temp));
        const int acquired = int(AUD_read_in(voice, tmpbuf, size_t(to_copy)));
        if (!acquired) {
            *stop = 1;
            break;
        }
        pci_dma_write(s, addr, tmpbuf, size_t(acquired));
        pass.moved();
        temp -= uint32_t(acquired);
        addr += uint32_t(acquired);
        nread += uint32_t(acquired);
    }
    r->bd_addr = addr;
    return int(nread);
}

void ac97_transfer_audio(AC97State* s, int index, int elapsed) {
    // The voice calls from the audio timer: DMA from here must not enter the card's own registers.
    const ReentrancyScope dma(&s->mem_reentrancy_guard);
    // A buffer in a device whose written words change the memory map would hold the machine at every call of the
    // voice: once the pass has changed it, the rest waits for the voice's next call.
    AudioDmaPass pass(index == PO_INDEX ? AC97_PLAYBACK_CHUNK : AC97_CAPTURE_CHUNK, &s->dma_hold[index]);
    AC97BusMaster* r = &s->bm_regs[index];
    int stop = 0;
    if (s->invalid_freq[index]) {
        audio_log("ac97", "attempt to use voice %d with invalid frequency %d\n", index, int(s->invalid_freq[index]));
        return;
    }
    if (r->sr & SR_DCH) {
        // Halted by lack of buffers rather than by the guest, as the run bit is still set.
        // Playback needs filler here; capture has nothing to deliver.
        if (r->cr & CR_RPBM) {
            switch (index) {
            case PO_INDEX: ac97_write_underrun(s, elapsed); break;
            default: break;
            }
        }
        return;
    }
    // Less than one 16-bit sample of room ends the loop.
    while ((elapsed >> 1) && !stop) {
        if (!r->bd_valid) {
            ac97_fetch_bd(s, r);
        }
        // A descriptor of length zero. If it is the last one the channel halts; otherwise it steps
        // on and returns, so a list made of empty descriptors costs one fetch per callback and
        // cannot keep this loop spinning.
        if (!r->picb) {
            if (r->civ == r->lvi) {
                r->sr |= SR_DCH;
                s->underrun_flags = 0;
                break;
            }
            r->sr &= ~SR_CELV;
            r->civ = r->piv;
            r->piv = (r->piv + 1) % 32;
            ac97_fetch_bd(s, r);
            return;
        }
        int temp = 0;
        switch (index) {
        case PO_INDEX:
            temp = ac97_write_audio(s, r, elapsed, &stop, pass);
            elapsed -= temp;
            r->picb = uint16_t(r->picb - (temp >> 1));
            break;
        case PI_INDEX:
        case MC_INDEX:
            temp = ac97_read_audio(s, r, elapsed, &stop, pass);
            elapsed -= temp;
            r->picb = uint16_t(r->picb - (temp >> 1));
            break;
        default: break;
        }
        if (!r->picb) {
            // The status is gathered before the step to the next descriptor, because the fetch
            // replaces bd_ctl_len and the interrupt request belongs to the buffer just finished.
            uint32_t new_sr = r->sr & ~SR_CELV;
            if (r->bd_ctl_len & BD_IOC) {
                new_sr |= SR_BCIS;
            }
            if (r->civ == r->lvi) {
                // The list is used up: the channel halts with the run bit still set, and a write
                // of a new last valid index resumes it.
                new_sr |= SR_LVBCI | SR_DCH | SR_CELV;
                stop = 1;
                s->underrun_flags = (r->bd_ctl_len & BD_BUP) ? BUP_LAST : 0;
            } else {
                // Indices wrap at 32: from civ 31 with piv 0 the channel goes to civ 0 with piv 1.
                r->civ = r->piv;
                r->piv = (r->piv + 1) % 32;
                ac97_fetch_bd(s, r);
            }
            // Called once with the complete set of bits, so a last buffer that also asks for a
            // completion interrupt reports both together.
            ac97_update_sr(s, r, new_sr);
        }
    }
}

void pi_callback(AC97State* s, int avail) { ac97_transfer_audio(s, PI_INDEX, avail); }
void mc_callback(AC97State* s, int avail) { ac97_transfer_audio(s, MC_INDEX, avail); }
void po_callback(AC97State* s, int free) { ac97_transfer_audio(s, PO_INDEX, free); }

// ---- Lifecycle ----

int ac97_post_load(AC97State* s, int) {
    // The stream can carry any byte value. An index above 31 would fetch past the 32-entry list,
    // and an lvi out of range would never equal civ, so the channel would not stop at its end.
    for (AC97BusMaster& r : s->bm_regs) {
        r.civ %= 32;
        r.lvi %= 32;
        r.piv %= 32;
    }
    // Storing the loaded values again applies the register masks and recomputes the host volumes,
    // which are not part of the saved state.
    record_select(s, mixer_load(s, AC97_Record_Select));
    set_volume(s, AC97_Master_Volume_Mute, mixer_load(s, AC97_Master_Volume_Mute));
    set_volume(s, AC97_PCM_Out_Volume_Mute, mixer_load(s, AC97_PCM_Out_Volume_Mute));
    set_volume(s, AC97_Record_Gain_Mute, mixer_load(s, AC97_Record_Gain_Mute));
    bool active[LAST_INDEX];
    active[PI_INDEX] = s->bm_regs[PI_INDEX].cr & CR_RPBM;
    active[PO_INDEX] = s->bm_regs[PO_INDEX].cr & CR_RPBM;
    active[MC_INDEX] = s->bm_regs[MC_INDEX].cr & CR_RPBM;
    ac97_reset_voices(s);
    s->underrun_flags = 0;
    s->last_sample = 0;
    // ac97_reset_voices has left the voices inactive, so the ones whose run bit was set are
    // started again here.
    for (int i = 0; i < LAST_INDEX; i++) {
        voice_set_active(s, i, active[i]);
    }
    return 0;
}

// Version 2 streams carry 3 extra bytes at the end; the unused field skips them, and version 3 has
// none.
bool is_version_2(void*, int version_id) { return version_id == 2; }

constexpr VMStateField ac97_bm_fields[] = {
    VMSTATE(AC97BusMaster, bdbar),      VMSTATE(AC97BusMaster, civ),      VMSTATE(AC97BusMaster, lvi),
    VMSTATE(AC97BusMaster, sr),         VMSTATE(AC97BusMaster, picb),     VMSTATE(AC97BusMaster, piv),
    VMSTATE(AC97BusMaster, cr),         VMSTATE(AC97BusMaster, bd_valid), VMSTATE(AC97BusMaster, bd_addr),
    VMSTATE(AC97BusMaster, bd_ctl_len),
};

constexpr VMStateDescription ac97_bm_vmstate{.name = "ac97_bm_regs", .version_id = 1, .fields = ac97_bm_fields};

// Voices, rates in use and underrun state are not saved: ac97_post_load rebuilds the voices from
// mixer_data and starts with a clean underrun state.
constexpr VMStateField ac97_fields[] = {
    VMSTATE_PARENT(AC97State, PCIDevice, vmstate_pci_device),
    VMSTATE(AC97State, glob_cnt),
    VMSTATE(AC97State, glob_sta),
    VMSTATE(AC97State, cas),
    VMSTATE_STRUCT(AC97State, bm_regs, ac97_bm_vmstate),
    VMSTATE(AC97State, mixer_data),
    VMSTATE_UNUSED(3).when(is_version_2),
};

constexpr VMStateDescription ac97_vmstate{
    .name = "ac97",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = hook<ac97_post_load>,
    .fields = ac97_fields,
};

constexpr MemoryRegionOps ac97_io_nam_ops{
    .read = hook<ac97_nam_read>,
    .write = hook<ac97_nam_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

constexpr MemoryRegionOps ac97_io_nabm_ops{
    .read = hook<ac97_nabm_read>,
    .write = hook<ac97_nabm_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// The channels are halted first, which also withdraws their interrupts, and the mixer reset then
// reopens the voices at 48000 Hz, inactive.
void ac97_reset(Device* dev) {
    auto* s = static_cast<AC97State*>(dev);
    for (AC97BusMaster& r : s->bm_regs) {
        ac97_reset_bm_regs(s, &r);
    }
    for (AudioDmaHold& hold : s->dma_hold) {
        hold = {};
    }
    // Reset the mixer too: a guest cannot otherwise know the state of a warm-booted codec.
    ac97_mixer_reset(s);
}

void ac97_realize(AC97State* s, Error**) {
    uint8_t* c = s->config.data();
    // Status: fast back-to-back capable, medium DEVSEL timing.
    pci_set_long(c + PCI_COMMAND, 0x02800000);
    c[PCI_CLASS_PROG] = 0x00;
    // Bit 0 of a base address register marks it as I/O space.
    pci_set_long(c + PCI_BASE_ADDRESS_0, 0x00000001);
    pci_set_long(c + PCI_BASE_ADDRESS_0 + 4, 0x00000001);
    c[PCI_INTERRUPT_LINE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 0x01;
    memory_region_init_with_ops(&s->io_nam, s, &ac97_io_nam_ops, s, "ac97-nam", 1024);
    memory_region_init_with_ops(&s->io_nabm, s, &ac97_io_nabm_ops, s, "ac97-nabm", 256);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nam);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nabm);
    // The card has to be registered before the reset below, which opens voices on it.
    audio_register_sound_card("ac97", &s->card);
    ac97_reset(s);
}

// Voices belong to the card, so they are closed before it is unregistered, and the pointers are
// cleared so that no closed voice remains reachable.
void ac97_exit(AC97State* s) {
    AUD_close_in(&s->card, s->voice_pi);
    AUD_close_out(&s->card, s->voice_po);
    AUD_close_in(&s->card, s->voice_mc);
    s->voice_pi = nullptr;
    s->voice_po = nullptr;
    s->voice_mc = nullptr;
    audio_unregister_sound_card(&s->card);
}

constexpr Property ac97_properties[] = {PROPERTY(AC97State, card, "audiodev")};

void ac97_class_init(PCIDeviceClass* k) {
    k->realize = hook<ac97_realize>;
    k->exit = hook<ac97_exit>;
    k->vendor_id = 0x8086;
    k->device_id = 0x2415;
    k->revision = 0x01;
    k->class_id = 0x0401;
    k->categories |= DEVICE_CATEGORY_SOUND;
    k->desc = "Intel 82801AA AC97 Audio";
    k->vmsd = &ac97_vmstate;
    k->reset = ac97_reset;
    device_class_set_props(k, ac97_properties);
}

const TypeRegistration<AC97State> ac97_type{{
    .name = TYPE_AC97,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<ac97_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// Makes the device available under the older sound card name "ac97" as well as by its type name.
const ModuleInit ac97_soundhw{
    MODINIT_ZOM, [] { deprecated_register_soundhw("ac97", "Intel 82801AA AC97 Audio", false, TYPE_AC97); }};

}  // namespace
}  // namespace zova
