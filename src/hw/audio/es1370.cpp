// Ensoniq AudioPCI ES1370: two playback channels and one capture channel, each a DMA engine that loops over one
// frame buffer in guest memory and counts samples down to an interrupt.

#include <algorithm>
#include <cstring>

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
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates a PCI sound card whose registers drive two playback channels and one capture channel.
// Control writes go through es1370_update_voices, which opens host voices and switches them on or
// off; the voices then call back, and es1370_run_channel moves samples between them and guest
// memory. A sample count that runs out sets a status bit and raises the interrupt if the channel's
// enable bit is set. All of this shares one ES1370State, whose ctl and sctl must keep the old
// register values until the new ones have been compared with them. A load rebuilds the voices from
// those two registers.
inline constexpr char TYPE_ES1370[] = "ES1370";

// Values above 0xff are not plain offsets: they join the page in mempage with an offset in the
// window 0x30 to 0x3f, as es1370_fixup builds them. Page 0xc and offset 0x30 give 0xc30.
enum : uint32_t {
    ES1370_REG_CONTROL = 0x00,
    ES1370_REG_STATUS = 0x04,
    ES1370_REG_MEMPAGE = 0x0c,
    ES1370_REG_CODEC = 0x10,
    ES1370_REG_SERIAL_CONTROL = 0x20,
    ES1370_REG_DAC1_SCOUNT = 0x24,
    ES1370_REG_DAC2_SCOUNT = 0x28,
    ES1370_REG_ADC_SCOUNT = 0x2c,
    ES1370_REG_DAC1_FRAMEADR = 0xc30,
    ES1370_REG_DAC1_FRAMECNT = 0xc34,
    ES1370_REG_DAC2_FRAMEADR = 0xc38,
    ES1370_REG_DAC2_FRAMECNT = 0xc3c,
    ES1370_REG_ADC_FRAMEADR = 0xd30,
    ES1370_REG_ADC_FRAMECNT = 0xd34,
};

constexpr uint32_t CTRL_DAC1_EN = 1 << 6;
constexpr uint32_t CTRL_DAC2_EN = 1 << 5;
constexpr uint32_t CTRL_ADC_EN = 1 << 4;

// The literal is unsigned because bit 31 is the sign bit of an int. The guest sees this bit as the
// sum of the three channel bits below it; es1370_update_status derives it.
constexpr uint32_t STAT_INTR = 1u << 31;
constexpr uint32_t STAT_DAC1 = 1 << 2;
constexpr uint32_t STAT_DAC2 = 1 << 1;
constexpr uint32_t STAT_ADC = 1 << 0;

constexpr uint32_t SCTRL_P2INTEN = 1 << 9;
constexpr uint32_t SCTRL_P1INTEN = 1 << 8;
constexpr uint32_t SCTRL_R1INTEN = 1 << 10;
constexpr uint32_t SCTRL_P1PAUSE = 1 << 11;
constexpr uint32_t SCTRL_P2PAUSE = 1 << 12;
constexpr uint32_t SCTRL_P1LOOPSEL = 1 << 13;
constexpr uint32_t SCTRL_P2LOOPSEL = 1 << 14;
constexpr uint32_t SCTRL_R1LOOPSEL = 1 << 15;

// The caller passes a 13-bit field, so the divisor runs from 2 to 8193 and cannot be zero. A field
// of 30 gives 1411200 / 32 = 44100 Hz.
constexpr int DAC2_DIVTOSR(int x) { return 1411200 / (x + 2); }

constexpr int dac1_samplerate[] = {5512, 11025, 22050, 44100};

// Where one channel's bits lie in the control, status and serial control registers, so that the
// same code can serve all three. sctl_fmt_shift is the position of a two-bit format: bit 0 selects
// stereo, bit 1 selects 16-bit samples.
struct ChannelInfo {
    uint32_t ctl_en;
    uint32_t stat_int;
    uint32_t sctl_pause;
    uint32_t sctl_inten;
    uint32_t sctl_fmt_shift;
    uint32_t sctl_loopsel;
    const char* name;
};

// Indexed by the channel enum, so the two must keep the same order. The ADC has a pause mask of 0,
// which makes every pause test false for it.
constexpr ChannelInfo channels[3] = {
    {CTRL_DAC1_EN, STAT_DAC1, SCTRL_P1PAUSE, SCTRL_P1INTEN, 0, SCTRL_P1LOOPSEL, "es1370.dac1"},
    {CTRL_DAC2_EN, STAT_DAC2, SCTRL_P2PAUSE, SCTRL_P2INTEN, 2, SCTRL_P2LOOPSEL, "es1370.dac2"},
    {CTRL_ADC_EN, STAT_ADC, 0, SCTRL_R1INTEN, 4, SCTRL_R1LOOPSEL, "es1370.adc"},
};

// The order is also that of the sample count registers, since es1370_write and es1370_read turn a
// register address into one of these indices by arithmetic.
enum { DAC1_CHANNEL, DAC2_CHANNEL, ADC_CHANNEL, NB_CHANNELS };

// shift is the log2 of the bytes in one sample across its channels, 0 to 2. scount holds the
// reload value in its low half and the running count in its high half, both one less than the
// number of samples. frame_cnt holds the last index of the buffer in its low half and the current
// index in its high half, in units of four bytes. leftover is the 0 to 3 bytes already moved of
// the current unit.
struct ES1370Channel {
    uint32_t shift = 0;
    uint32_t leftover = 0;
    uint32_t scount = 0;
    uint32_t frame_addr = 0;
    uint32_t frame_cnt = 0;
};

struct ES1370State : PCIDevice {
    ZovaSoundCard card;
    MemoryRegion io;
    ES1370Channel chan[NB_CHANNELS];
    SWVoiceOut* dac_voice[2] = {};
    SWVoiceIn* adc_voice = nullptr;
    uint32_t ctl = 0;
    uint32_t status = 0;
    uint32_t mempage = 0;
    uint32_t codec = 0;
    uint32_t sctl = 0;
    AudioDmaHold dma_hold[NB_CHANNELS];
};

void es1370_dac1_callback(ES1370State*, int free);
void es1370_dac2_callback(ES1370State*, int free);
void es1370_adc_callback(ES1370State*, int avail);

// Keeps the summary bit and the interrupt line in step with the channel bits, so changes to those
// bits after reset should come through here. A new status of 0x62 has the DAC2 bit set: it is
// stored as 0x80000062 and the line goes up. With 0x60 the summary bit is cleared and the line
// drops.
void es1370_update_status(ES1370State* s, uint32_t new_status) {
    const uint32_t level = new_status & (STAT_DAC1 | STAT_DAC2 | STAT_ADC);
    if (level) {
        s->status = new_status | STAT_INTR;
    } else {
        s->status = new_status & ~STAT_INTR;
    }
    pci_set_irq(s, level != 0);
}

// Closing the voices and clearing the pointers makes each channel count as missing, so the next
// write to either control register opens it again even if the settings match. The pending holds on
// DMA go too, so a restarted channel can move data at once.
void es1370_reset(ES1370State* s) {
    s->ctl = 1;
    s->status = 0x60;
    s->mempage = 0;
    s->codec = 0;
    s->sctl = 0;
    for (int i = 0; i < NB_CHANNELS; ++i) {
        ES1370Channel* d = &s->chan[i];
        d->scount = 0;
        d->leftover = 0;
        s->dma_hold[i] = {};
        if (i == ADC_CHANNEL) {
            AUD_close_in(&s->card, s->adc_voice);
            s->adc_voice = nullptr;
        } else {
            AUD_close_out(&s->card, s->dac_voice[i]);
            s->dac_voice[i] = nullptr;
        }
    }
    pci_irq_deassert(s);
}

// The guest acknowledges a channel's interrupt by clearing its enable bit. Only a change from 1 to
// 0 counts, so this needs the old value still in s->sctl and must run before es1370_update_voices
// overwrites it.
void es1370_maybe_lower_irq(ES1370State* s, uint32_t sctl) {
    uint32_t val = s->status;
    for (const ChannelInfo& d : channels) {
        if (!(sctl & d.sctl_inten) && (s->sctl & d.sctl_inten)) {
            val &= ~d.stat_int;
        }
    }
    if (val != s->status) {
        es1370_update_status(s, val);
    }
}

// DAC1 picks one of four fixed rates with bits 12 and 13; DAC2 and the ADC share the divider in
// bits 16 to 28, so one change of that field reopens both.
void es1370_fixup_channel(int i, uint32_t ctl, int* freq) {
    if (i == DAC1_CHANNEL) {
        *freq = dac1_samplerate[(ctl >> 12) & 3];
    } else {
        *freq = DAC2_DIVTOSR(int((ctl >> 16) & 0x1fff));
    }
}

// Compares the new register values with those in s, channel by channel, and touches a voice only
// where its format, rate, enable or pause bit differs or where it has no voice. Callers pass the
// current value for the register that is not changing.
void es1370_update_voices(ES1370State* s, uint32_t ctl, uint32_t sctl) {
    for (int i = 0; i < NB_CHANNELS; ++i) {
        const ChannelInfo* d = &channels[i];
        ES1370Channel* ch = &s->chan[i];
        const uint32_t old_fmt = (s->sctl >> d->sctl_fmt_shift) & 3;
        const uint32_t new_fmt = (sctl >> d->sctl_fmt_shift) & 3;
        int old_freq = 0;
        int new_freq = 0;
        es1370_fixup_channel(i, s->ctl, &old_freq);
        es1370_fixup_channel(i, ctl, &new_freq);
        // A channel has no voice after reset or a load until one is opened, whatever its settings.
        const bool missing = i == ADC_CHANNEL ? !s->adc_voice : !s->dac_voice[i];
        bool opened = false;
        if (old_fmt != new_fmt || old_freq != new_freq || missing) {
            // Format 3 is 16-bit stereo: 1 + 1 = 2, so a sample takes 1 << 2 = 4 bytes. Format 2
            // is 16-bit mono: 0 + 1 = 1, two bytes.
            ch->shift = (new_fmt & 1) + (new_fmt >> 1);
            if (new_freq) {
                opened = true;
                AudioSettings as{.freq = new_freq,
                                 .nchannels = 1 << (new_fmt & 1),
                                 .fmt = (new_fmt & 2) ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8,
                                 .endianness = 0};
                if (i == ADC_CHANNEL) {
                    s->adc_voice = AUD_open_in(&s->card, s->adc_voice, d->name, s, hook<es1370_adc_callback>, &as);
                } else {
                    s->dac_voice[i] = AUD_open_out(
                        &s->card, s->dac_voice[i], d->name, s,
                        i ? audio_callback_fn(hook<es1370_dac2_callback>) : hook<es1370_dac1_callback>, &as);
                }
            }
        }
        // A voice opened anew starts inactive, so it takes the channel's activity too.
        if (opened || ((ctl ^ s->ctl) & d->ctl_en) || ((sctl ^ s->sctl) & d->sctl_pause)) {
            const bool on = (ctl & d->ctl_en) && !(sctl & d->sctl_pause);
            if (i == ADC_CHANNEL) {
                AUD_set_in_active(s->adc_voice, on);
            } else {
                AUD_set_out_active(s->dac_voice[i], on);
            }
        }
    }
    // Stored after the loop, because each channel's comparison needs the previous values. A store
    // at the top would hide every change.
    s->ctl = ctl;
    s->sctl = sctl;
}

// Only offsets 0x30 to 0x3f are paged. The page register at 0x0c lies outside that window, so the
// guest can reach it whatever page is selected.
uint32_t es1370_fixup(ES1370State* s, uint32_t addr) {
    addr &= 0xff;
    if (addr >= 0x30 && addr <= 0x3f) {
        addr |= s->mempage << 8;
    }
    return addr;
}

void es1370_write(ES1370State* s, hwaddr offset, uint64_t value, unsigned) {
    const uint32_t val = uint32_t(value);
    const uint32_t addr = es1370_fixup(s, uint32_t(offset));
    ES1370Channel* d;
    switch (addr) {
    case ES1370_REG_CONTROL: es1370_update_voices(s, val, s->sctl); break;
    case ES1370_REG_MEMPAGE: s->mempage = val & 0xf; break;
    case ES1370_REG_SERIAL_CONTROL:
        // This must come first: it finds the enable bits that go from 1 to 0 by looking at the old
        // s->sctl, which the next call replaces.
        es1370_maybe_lower_irq(s, val);
        es1370_update_voices(s, s->ctl, val);
        break;
    case ES1370_REG_DAC1_SCOUNT:
    case ES1370_REG_DAC2_SCOUNT:
    case ES1370_REG_ADC_SCOUNT:
        // The three registers are four bytes apart: 0x28 - 0x24 = 4, and 4 >> 2 = 1, which is
        // DAC2_CHANNEL.
        d = &s->chan[(addr - ES1370_REG_DAC1_SCOUNT) >> 2];
        // Sets the reload value alone. The running count in the high half carries on and takes the
        // new value when it next runs out.
        d->scount = (d->scount & ~0xffffu) | (val & 0xffff);
        break;
    case ES1370_REG_ADC_FRAMEADR: s->chan[ADC_CHANNEL].frame_addr = val; break;
    case ES1370_REG_DAC1_FRAMEADR: s->chan[DAC1_CHANNEL].frame_addr = val; break;
    case ES1370_REG_DAC2_FRAMEADR: s->chan[DAC2_CHANNEL].frame_addr = val; break;
    case ES1370_REG_ADC_FRAMECNT:
        d = &s->chan[ADC_CHANNEL];
        d->frame_cnt = val;
        d->leftover = 0;
        break;
    case ES1370_REG_DAC1_FRAMECNT:
    case ES1370_REG_DAC2_FRAMECNT:
        // Address and count registers alternate, so the two counts are eight bytes apart: 0xc3c -
        // 0xc34 = 8, and 8 >> 3 = 1.
        d = &s->chan[(addr - ES1370_REG_DAC1_FRAMECNT) >> 3];
        d->frame_cnt = val;
        // The write replaces the current index as well as the size, so a partly moved unit of the
        // old position no longer applies.
        d->leftover = 0;
        break;
    default: break;
    }
}

uint64_t es1370_read(ES1370State* s, hwaddr offset, unsigned) {
    const uint32_t addr = es1370_fixup(s, uint32_t(offset));
    switch (addr) {
    case ES1370_REG_CONTROL: return s->ctl;
    case ES1370_REG_STATUS: return s->status;
    case ES1370_REG_MEMPAGE: return s->mempage;
    case ES1370_REG_CODEC: return s->codec;
    case ES1370_REG_SERIAL_CONTROL: return s->sctl;
    case ES1370_REG_DAC1_SCOUNT:
    case ES1370_REG_DAC2_SCOUNT:
    case ES1370_REG_ADC_SCOUNT: return s->chan[(addr - ES1370_REG_DAC1_SCOUNT) >> 2].scount;
    case ES1370_REG_DAC1_FRAMECNT: return s->chan[DAC1_CHANNEL].frame_cnt;
    case ES1370_REG_DAC2_FRAMECNT: return s->chan[DAC2_CHANNEL].frame_cnt;
    case ES1370_REG_ADC_FRAMECNT: return s->chan[ADC_CHANNEL].frame_cnt;
    case ES1370_REG_DAC1_FRAMEADR: return s->chan[DAC1_CHANNEL].frame_addr;
    case ES1370_REG_DAC2_FRAMEADR: return s->chan[DAC2_CHANNEL].frame_addr;
    case ES1370_REG_ADC_FRAMEADR: return s->chan[ADC_CHANNEL].frame_addr;
    default: return 0xffffffff;
    }
}

/// The most that one capture write puts into guest memory.
constexpr uint32_t ES1370_CAPTURE_CHUNK = 512;

// Moves at most what the voice offers, what is left before the buffer's end and what is left of
// the sample count, whichever is least. A call therefore neither wraps inside the buffer nor
// passes more than one interrupt point; the rest comes with a later call. It then writes the new
// count, index and leftover back to the channel.
void es1370_transfer_audio(ES1370State* s, ES1370Channel* d, int loop_sel, int max, bool* irq) {
    uint8_t tmpbuf[4096];
    const size_t chan_index = size_t(d - s->chan);
    // A frame in a device whose written words change the memory map would hold the machine at every call of the
    // voice: once the pass has changed it, the rest waits for the voice's next call.
    AudioDmaPass pass(chan_index == ADC_CHANNEL ? ES1370_CAPTURE_CHUNK : uint32_t(sizeof tmpbuf),
                      &s->dma_hold[chan_index]);
    const uint32_t cnt = d->frame_cnt >> 16;
    const uint32_t size = d->frame_cnt & 0xffff;
    // An index past the end would make the unsigned subtraction below wrap to a huge length. The
    // caller has already set irq to false.
    if (cnt > size) {
        return;
    }
    // The address below already includes the leftover bytes, so they come off what is left.
    const uint32_t left = ((size - cnt + 1) << 2) - d->leftover;
    // The count is one less than the samples to go: a high half of 15 with shift 2 means 16
    // samples, or 64 bytes.
    const uint32_t csc_bytes = ((d->scount >> 16) + 1) << d->shift;
    const uint32_t limit = std::min(uint32_t(max), csc_bytes);
    int transferred = 0;
    uint32_t addr = d->frame_addr + (cnt << 2) + d->leftover;
    int temp = int(std::min(limit, left));
    if (chan_index == ADC_CHANNEL) {
        while (temp > 0 && pass.more()) {
            const int to_copy = int(pass.piece(uint32_t(temp)));
            const int acquired = int(AUD_read_in(s->adc_voice, tmpbuf, size_t(to_copy)));
            // The voice has nothing more to give. A short read is fine: just the bytes acquired
            // are written and counted.
            if (!acquired) {
                break;
            }
            pci_dma_write(s, addr, tmpbuf, size_t(acquired));
            pass.moved();
            temp -= acquired;
            addr += uint32_t(acquired);
            transferred += acquired;
        }
    } else {
        SWVoiceOut* voice = s->dac_voice[chan_index];
        while (temp > 0 && pass.more()) {
            const int to_copy = int(pass.piece(uint32_t(temp)));
            pci_dma_read(s, addr, tmpbuf, size_t(to_copy));
            // Counted right after the guest memory access and before the voice's answer, so that a
            // pass left by the break below has still recorded a map change and set the hold.
            pass.moved();
            const int copied = int(AUD_write_out(voice, tmpbuf, size_t(to_copy)));
            if (!copied) {
                break;
            }
            // Advances by what the voice took. Bytes fetched but not taken are read from guest
            // memory again, since the address does not pass them.
            temp -= copied;
            addr += uint32_t(copied);
            transferred += copied;
        }
    }
    if (uint32_t(transferred) == csc_bytes) {
        *irq = true;
        // The count has run out, so the low half is copied into the high half for the next period.
        // This happens whether or not the guest enabled the interrupt.
        d->scount = (d->scount & 0xffff) | ((d->scount & 0xffff) << 16);
    } else {
        *irq = false;
        // Rounds so that a count of one less comes out. With 64 bytes to go, shift 2 and 32 moved,
        // (64 - 1 - 32) >> 2 = 7, which means 8 samples remain. With nothing moved the count stays
        // as it was.
        d->scount = (d->scount & 0xffff) | (((csc_bytes - 1 - uint32_t(transferred)) >> d->shift) << 16);
    }
    if (loop_sel) {
        // Non-looping mode is not modelled: the buffer plays on as if looping.
        audio_log("es1370: warning", "non looping mode\n");
    } else {
        // Whole units of four bytes move the index on. With size and index 3, leftover 2 and 2
        // bytes moved, next is 3 + (4 >> 2) = 4, past the end, so the index goes back to 0.
        uint32_t next = cnt + ((uint32_t(transferred) + d->leftover) >> 2);
        if (next > size) {
            d->frame_cnt = size;
        } else {
            d->frame_cnt = (next << 16) | size;
        }
    }
    // Keeps the odd bytes of a unit for the next call: 3 bytes moved on top of 2 make 5, one whole
    // unit and a leftover of 1.
    d->leftover = (uint32_t(transferred) + d->leftover) & 3;
}

void es1370_run_channel(ES1370State* s, size_t chan, int free_or_avail) {
    // The voice calls from the audio timer: DMA from here must not enter the card's own registers.
    const ReentrancyScope dma(&s->mem_reentrancy_guard);
    ES1370Channel* d = &s->chan[chan];
    const ChannelInfo* info = &channels[chan];
    if (!(s->ctl & info->ctl_en) || (s->sctl & info->sctl_pause)) {
        return;
    }
    // Rounds down to whole samples, so that one is not split between calls by the voice's figure.
    // With shift 2, 1027 bytes become 1024.
    const int max_bytes = free_or_avail & ~((1 << int(d->shift)) - 1);
    if (!max_bytes) {
        return;
    }
    bool irq = false;
    es1370_transfer_audio(s, d, int(s->sctl & info->sctl_loopsel), max_bytes, &irq);
    if (irq && (s->sctl & info->sctl_inten)) {
        const uint32_t new_status = s->status | info->stat_int;
        // A channel bit that is still pending leaves the status as it is, so several periods may
        // pass under one interrupt until the guest acknowledges it.
        if (new_status != s->status) {
            es1370_update_status(s, new_status);
        }
    }
}

// The voice hands back just the device and a byte count, so each channel needs its own callback to
// add its index.
void es1370_dac1_callback(ES1370State* s, int free) { es1370_run_channel(s, DAC1_CHANNEL, free); }

void es1370_dac2_callback(ES1370State* s, int free) { es1370_run_channel(s, DAC2_CHANNEL, free); }

void es1370_adc_callback(ES1370State* s, int avail) { es1370_run_channel(s, ADC_CHANNEL, avail); }

// The guest may access one to four bytes, while the handlers are declared for four-byte accesses
// and so ignore their size argument.
constexpr MemoryRegionOps es1370_io_ops{
    .read = hook<es1370_read>,
    .write = hook<es1370_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Loaded values are checked before use: shift goes into shift operations, and a leftover above 3
// could exceed the bytes left in the buffer and wrap the unsigned length. Voices are host objects,
// so old ones are closed and new ones made from the loaded registers.
int es1370_post_load(ES1370State* s, int) {
    for (int i = 0; i < NB_CHANNELS; ++i) {
        ES1370Channel* d = &s->chan[i];
        if (d->shift > 2 || d->leftover > 3) {
            return -EINVAL;
        }
        if (i == ADC_CHANNEL) {
            AUD_close_in(&s->card, s->adc_voice);
            s->adc_voice = nullptr;
        } else {
            AUD_close_out(&s->card, s->dac_voice[i]);
            s->dac_voice[i] = nullptr;
        }
    }
    const uint32_t ctl = s->ctl;
    const uint32_t sctl = s->sctl;
    // With both registers at zero, each enable or pause bit set in the loaded values shows up as a
    // change. es1370_update_voices stores the loaded values back when it is done.
    s->ctl = 0;
    s->sctl = 0;
    es1370_update_voices(s, ctl, sctl);
    return 0;
}

constexpr VMStateField es1370_channel_fields[] = {
    VMSTATE(ES1370Channel, shift),      VMSTATE(ES1370Channel, leftover),  VMSTATE(ES1370Channel, scount),
    VMSTATE(ES1370Channel, frame_addr), VMSTATE(ES1370Channel, frame_cnt),
};

constexpr VMStateDescription es1370_channel_vmstate{
    .name = "es1370_channel", .version_id = 2, .minimum_version_id = 2, .fields = es1370_channel_fields};

// The voices are absent here because es1370_post_load makes them again from ctl and sctl.
constexpr VMStateField es1370_fields[] = {
    VMSTATE_PARENT(ES1370State, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(ES1370State, chan, es1370_channel_vmstate),
    VMSTATE(ES1370State, ctl),
    VMSTATE(ES1370State, status),
    VMSTATE(ES1370State, mempage),
    VMSTATE(ES1370State, codec),
    VMSTATE(ES1370State, sctl),
};

constexpr VMStateDescription es1370_vmstate{
    .name = "es1370",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<es1370_post_load>,
    .fields = es1370_fields,
};

void es1370_on_reset(Device* dev) { es1370_reset(static_cast<ES1370State*>(dev)); }

void es1370_realize(ES1370State* s, Error**) {
    uint8_t* c = s->config.data();
    c[PCI_STATUS + 1] = 0x04;  // Medium DEVSEL timing.
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x0c;  // Minimum grant.
    c[0x3f] = 0x80;  // Maximum latency.
    // The 256 bytes match the 0xff mask in es1370_fixup.
    memory_region_init_with_ops(&s->io, s, &es1370_io_ops, s, "es1370", 256);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    // Comes before the reset, which hands the card to the calls that close voices.
    audio_register_sound_card("es1370", &s->card);
    es1370_reset(s);
}

// The voices belong to the card, so they are closed before it is unregistered.
void es1370_exit(ES1370State* s) {
    for (int i = 0; i < 2; ++i) {
        AUD_close_out(&s->card, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    AUD_close_in(&s->card, s->adc_voice);
    s->adc_voice = nullptr;
    audio_unregister_sound_card(&s->card);
}

constexpr Property es1370_properties[] = {PROPERTY(ES1370State, card, "audiodev")};

void es1370_class_init(PCIDeviceClass* k) {
    k->realize = hook<es1370_realize>;
    k->exit = hook<es1370_exit>;
    k->vendor_id = 0x1274;
    k->device_id = 0x5000;
    k->class_id = 0x0401;
    k->subsystem_vendor_id = 0x4942;
    k->subsystem_id = 0x4c4c;
    k->categories |= DEVICE_CATEGORY_SOUND;
    k->desc = "ENSONIQ AudioPCI ES1370";
    k->vmsd = &es1370_vmstate;
    k->reset = es1370_on_reset;
    device_class_set_props(k, es1370_properties);
}

const TypeRegistration<ES1370State> es1370_type{{
    .name = TYPE_ES1370,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<es1370_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const ModuleInit es1370_soundhw{
    MODINIT_ZOM, [] { deprecated_register_soundhw("es1370", "ENSONIQ AudioPCI ES1370", false, TYPE_ES1370); }};

}  // namespace
}  // namespace zova
