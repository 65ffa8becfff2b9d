// "arm-smmuv3": registers, command queue, event queue, stream table and context descriptor decoding, and the
// translate hook of its device regions.

#include "hw/arm/smmuv3.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Lets the guest program the SMMU and translates DMA according to what it set up. Register writes
// go through smmu_writel or smmu_writell; those to CR0, GERRORN and the command producer index
// also run smmuv3_cmdq_consume, whose commands drop cached configurations and IOTLB entries. DMA
// enters through smmuv3_translate, which obtains a configuration decoded from the stream table and
// context descriptor and then uses the shared IOTLB and walker. Both paths hold the state's mutex
// while they use the caches. Failed translations become 32-byte event queue records, written under
// the global lock after the mutex is released.
ZOVA_TRACE_EVENT(smmuv3_read_mmio, "addr: 0x%lx val:0x%lx size: 0x%x(%d)");
ZOVA_TRACE_EVENT(smmuv3_write_mmio, "addr: 0x%lx val:0x%lx size: 0x%x(%d)");
ZOVA_TRACE_EVENT(smmuv3_trigger_irq, "irq=%d");
ZOVA_TRACE_EVENT(smmuv3_write_gerror, "toggled=0x%x, new GERROR=0x%x");
ZOVA_TRACE_EVENT(smmuv3_write_gerrorn, "acked=0x%x, new GERRORN=0x%x");
ZOVA_TRACE_EVENT(smmuv3_cmdq_consume, "prod=%d cons=%d prod.wrap=%d cons.wrap=%d");
ZOVA_TRACE_EVENT(smmuv3_cmdq_opcode, "<--- %s");
ZOVA_TRACE_EVENT(smmuv3_cmdq_consume_out, "prod:%d, cons:%d, prod_wrap:%d, cons_wrap:%d ");
ZOVA_TRACE_EVENT(smmuv3_cmdq_consume_error, "Error on %s command execution: %d");
ZOVA_TRACE_EVENT(smmuv3_cmdq_cfgi_ste, "streamid= 0x%x");
ZOVA_TRACE_EVENT(smmuv3_cmdq_cfgi_ste_range, "start=0x%x - end=0x%x");
ZOVA_TRACE_EVENT(smmuv3_cmdq_cfgi_cd, "sid=0x%x");
ZOVA_TRACE_EVENT(smmuv3_config_cache_inv, "Config cache INV for sid=0x%x");
ZOVA_TRACE_EVENT(smmuv3_cmdq_tlbi_nh, "");
ZOVA_TRACE_EVENT(smmuv3_cmdq_tlbi_nh_asid, "asid=%d");
ZOVA_TRACE_EVENT(smmuv3_unhandled_cmd, "Unhandled command type=%d");
ZOVA_TRACE_EVENT(smmuv3_s1_range_inval, "vmid=%d asid=%d addr=0x%lx tg=%d num_pages=0x%lx ttl=%d leaf=%d");
ZOVA_TRACE_EVENT(smmuv3_inv_notifiers_iova, "iommu mr=%s asid=%d iova=0x%lx tg=%d num_pages=0x%lx");
ZOVA_TRACE_EVENT(smmuv3_config_cache_hit, "Config cache HIT for sid=0x%x (hits=%d, misses=%d, hit rate=%d)");
ZOVA_TRACE_EVENT(smmuv3_config_cache_miss, "Config cache MISS for sid=0x%x (hits=%d, misses=%d, hit rate=%d)");
ZOVA_TRACE_EVENT(smmuv3_find_ste, "sid=0x%x features:0x%x, sid_split:0x%x");
ZOVA_TRACE_EVENT(smmuv3_find_ste_2lvl,
                 "strtab_base:0x%lx l1ptr:0x%lx l1_off:0x%x, l2ptr:0x%lx l2_off:0x%x max_l2_ste:%d");
ZOVA_TRACE_EVENT(smmuv3_get_ste, "STE addr: 0x%lx");
ZOVA_TRACE_EVENT(smmuv3_get_cd, "CD addr: 0x%lx");
ZOVA_TRACE_EVENT(smmuv3_decode_cd, "oas=%d");
ZOVA_TRACE_EVENT(smmuv3_decode_cd_tt, "TT[%d]:tsz:%d ttb:0x%lx granule_sz:%d had:%d");
ZOVA_TRACE_EVENT(smmuv3_translate_success, "%s sid=0x%x iova=0x%lx translated=0x%lx perm=0x%x");
ZOVA_TRACE_EVENT(smmuv3_translate_disable, "%s sid=0x%x bypass (smmu disabled) iova:0x%lx is_write=%d");
ZOVA_TRACE_EVENT(smmuv3_translate_bypass, "%s sid=0x%x STE bypass iova:0x%lx is_write=%d");
ZOVA_TRACE_EVENT(smmuv3_translate_abort, "%s sid=0x%x abort on iova:0x%lx is_write=%d");
ZOVA_TRACE_EVENT(smmuv3_record_event, "%s sid=0x%x");
ZOVA_TRACE_EVENT(smmuv3_notify_flag_add, "ADD SMMUNotifier node for iommu mr=%s");
ZOVA_TRACE_EVENT(smmuv3_notify_flag_del, "DEL SMMUNotifier node for iommu mr=%s");

// Registers.
constexpr hwaddr A_IDR0 = 0x00, A_IIDR = 0x18, A_AIDR = 0x1c, A_CR0 = 0x20, A_CR0ACK = 0x24, A_CR1 = 0x28, A_CR2 = 0x2c,
                 A_STATUSR = 0x40, A_IRQ_CTRL = 0x50, A_IRQ_CTRL_ACK = 0x54, A_GERROR = 0x60, A_GERRORN = 0x64,
                 A_GERROR_IRQ_CFG0 = 0x68, A_GERROR_IRQ_CFG1 = 0x70, A_GERROR_IRQ_CFG2 = 0x74, A_STRTAB_BASE = 0x80,
                 A_STRTAB_BASE_CFG = 0x88, A_CMDQ_BASE = 0x90, A_CMDQ_PROD = 0x98, A_CMDQ_CONS = 0x9c,
                 A_EVENTQ_BASE = 0xa0, A_EVENTQ_PROD = 0xa8, A_EVENTQ_CONS = 0xac, A_EVENTQ_IRQ_CFG0 = 0xb0,
                 A_EVENTQ_IRQ_CFG1 = 0xb8, A_EVENTQ_IRQ_CFG2 = 0xbc, A_IDREGS = 0xfd0;

constexpr uint32_t CR0_SMMUEN = 1u << 0, CR0_EVENTQEN = 1u << 2, CR0_CMDQEN = 1u << 3;
constexpr uint32_t IRQ_CTRL_GERROR_IRQEN = 1u << 0, IRQ_CTRL_EVENTQ_IRQEN = 1u << 2;
constexpr uint32_t GERROR_CMDQ_ERR = 1u << 0, GERROR_EVENTQ_ABT_ERR = 1u << 2;
constexpr uint64_t SMMU_BASE_ADDR_MASK = 0x000fffffffffffc0;
constexpr int SMMU_CMDQS = 19, SMMU_EVENTQS = 19;

// The values go unchanged into bits 24 to 30 of the command consumer index, where the guest reads
// the cause of a stopped queue.
enum CmdqError : uint32_t { CERROR_NONE = 0, CERROR_ILL = 1, CERROR_ABT = 2 };

constexpr uint8_t smmuv3_ids[12] = {0x04, 0, 0, 0, 0x84, 0xb4, 0xf0, 0x10, 0x0d, 0xf0, 0x05, 0xb1};

// `width` must stay below 64 for the shift to be defined, and a result wider than 32 bits would be
// cut.
constexpr uint32_t field(uint64_t value, int low, int width) {
    return uint32_t((value >> low) & ((uint64_t(1) << width) - 1));
}

// ---- Queues ----

uint32_t queue_index(const SmmuQueue& q, uint32_t v) { return v & ((1u << q.log2size) - 1); }
// The bit just above the index flips each time the index passes the end of the queue. With
// log2size 3, the value 10 is index 2 with the wrap bit set.
uint32_t queue_wrap(const SmmuQueue& q, uint32_t v) { return (v >> q.log2size) & 1; }
bool queue_empty(const SmmuQueue& q) {
    return queue_index(q, q.prod) == queue_index(q, q.cons) && queue_wrap(q, q.prod) == queue_wrap(q, q.cons);
}
// Equal indexes alone are ambiguous. Equal wrap bits mean that the consumer has caught up, while
// different ones mean that the producer is a whole lap ahead.
bool queue_full(const SmmuQueue& q) {
    return queue_index(q, q.prod) == queue_index(q, q.cons) && queue_wrap(q, q.prod) != queue_wrap(q, q.cons);
}
/// Index and wrap bit one further; the bits above are kept in `keep_high`, else cleared.
uint32_t queue_next(const SmmuQueue& q, uint32_t v, bool keep_high) {
    // Index and wrap bit are advanced as one number, so the carry out of the index flips the wrap
    // bit. With log2size 3, 7 becomes 8, which is index 0 with the wrap bit set, and 15 becomes 0.
    const uint32_t low_mask = (1u << (q.log2size + 1)) - 1;
    const uint32_t next = (v + 1) & low_mask;
    return keep_high ? (v & ~low_mask) | next : next;
}
// The low bits of `base` hold the queue size and not address bits, so they are masked off before
// the offset is added.
uint64_t queue_addr(const SmmuQueue& q, uint32_t index) {
    return (q.base & SMMU_BASE_ADDR_MASK) + uint64_t(index) * q.entry_size;
}

// ---- Interrupts and errors ----

uint32_t pending_gerrors(const SmmuV3State* s) { return s->gerror ^ s->gerrorn; }

// An interrupt is pulsed only if the guest enabled it, except for a completed sync, which has no
// enable bit here. `gerror_mask` matters only for SMMU_IRQ_GERROR; the other callers pass 0.
void smmuv3_trigger_irq(SmmuV3State* s, SmmuIrq irq, uint32_t gerror_mask) {
    bool pulse = false;
    switch (irq) {
    case SMMU_IRQ_EVTQ: pulse = s->irq_ctrl & IRQ_CTRL_EVENTQ_IRQEN; break;
    case SMMU_IRQ_PRIQ: log_unimp("PRI not yet supported\n"); break;
    case SMMU_IRQ_CMD_SYNC: pulse = true; break;
    case SMMU_IRQ_GERROR: {
        // An error is pending while its bits in gerror and gerrorn differ. One that is already
        // pending must be left alone, since toggling it a second time would make it look
        // acknowledged.
        const uint32_t fresh = gerror_mask & ~pending_gerrors(s);
        if (!fresh) {
            return;
        }
        // Raising an error flips its bit. From 0/0, gerror becomes 1 and the error is pending; the
        // guest acknowledges by writing 1 to gerrorn. The next error flips gerror back to 0, which
        // differs from gerrorn again.
        s->gerror ^= fresh;
        trace_smmuv3_write_gerror(fresh, s->gerror);
        pulse = s->irq_ctrl & IRQ_CTRL_GERROR_IRQEN;
        break;
    }
    default: break;
    }
    if (pulse) {
        trace_smmuv3_trigger_irq(int(irq));
        zova_irq_pulse(s->irq[irq]);
    }
}

// The guest acknowledges an error by making its gerrorn bit equal to the gerror bit, so the bits
// that changed are the ones it meant to acknowledge. A change to a bit that was not pending is
// logged, and the value is stored as written.
void smmuv3_write_gerrorn(SmmuV3State* s, uint32_t value) {
    const uint32_t pending = pending_gerrors(s);
    const uint32_t toggled = s->gerrorn ^ value;
    if (toggled & ~pending) {
        log_guest_error("guest toggles non pending errors = 0x%x\n", toggled & ~pending);
    }
    s->gerrorn = value;
    trace_smmuv3_write_gerrorn(toggled & pending, s->gerrorn);
}

// ---- Events ----

void record_event_locked(SmmuV3State* s, SmmuEventInfo* info) {
    // Type 0 stands for a failure that is not to be reported, which smmuv3_translate uses when the
    // configuration does not record faults. With the event queue disabled, events are dropped as
    // well.
    if (!(s->cr[0] & CR0_EVENTQEN) || info->type == 0) {
        return;
    }
    uint32_t w[8] = {};
    w[0] = info->type;
    w[1] = info->sid;
    auto set_ss = [&] { w[0] |= uint32_t(info->ssv) << 11 | info->ssid << 12; };
    // Splits a 64-bit address over two neighbouring words, the low half first.
    auto set_addr = [&](int at, uint64_t addr) {
        w[at] = uint32_t(addr);
        w[at + 1] = uint32_t(addr >> 32);
    };
    // Each type fills only the words its record defines; the others stay zero from the
    // initialisation above. Type and stream ID are common to all of them.
    switch (info->type) {
    case 1:
        set_ss();
        set_addr(4, info->addr);
        w[3] = uint32_t(info->pnu) << 1 | uint32_t(info->ind) << 2 | uint32_t(info->rnw) << 3;
        break;
    case 2:
    case 4:
    case 10:
    case 33: set_ss(); break;
    case 3:
        set_ss();
        set_addr(6, info->addr);
        break;
    case 6: break;
    case 7:
        set_addr(4, info->addr);
        w[3] = uint32_t(info->rnw) << 3;
        break;
    case 8: w[0] |= info->ssid << 12; break;
    case 9:
        set_ss();
        set_addr(4, info->addr);
        break;
    case 11:
    case 16:
    case 17:
    case 18:
    case 19:
        set_ss();
        w[2] = info->stag | uint32_t(info->stall) << 31;
        w[3] = uint32_t(info->pnu) << 1 | uint32_t(info->ind) << 2 | uint32_t(info->rnw) << 3 |
               uint32_t(info->s2) << 7 | uint32_t(info->cls) << 8;
        set_addr(4, info->addr);
        // The second address goes to words 6 and 7. For a failed table walk it is the address of
        // the descriptor that could not be read, while words 4 and 5 hold the input address.
        set_addr(6, info->addr2);
        break;
    default: break;
    }
    trace_smmuv3_record_event(smmu_event_string(info->type), info->sid);
    info->recorded = true;
    SmmuQueue& q = s->eventq;
    // A full queue loses the new record and keeps the old ones. The guest learns of it through the
    // GERROR bit, as it does when the write to the queue fails.
    if (queue_full(q)) {
        smmuv3_trigger_irq(s, SMMU_IRQ_GERROR, GERROR_EVENTQ_ABT_ERR);
        return;
    }
    uint8_t record[32];
    for (int i = 0; i < 8; i++) {
        store_le<uint32_t>(record + 4 * i, w[i]);
    }
    if (address_space_write(&system_address_space, queue_addr(q, queue_index(q, q.prod)), MEMTXATTRS_UNSPECIFIED,
                            record) != MEMTX_OK) {
        smmuv3_trigger_irq(s, SMMU_IRQ_GERROR, GERROR_EVENTQ_ABT_ERR);
        return;
    }
    // Advanced only after the record is in memory, so the guest never sees an index that covers an
    // unwritten record.
    q.prod = queue_next(q, q.prod, false);
    if (!queue_empty(q)) {
        smmuv3_trigger_irq(s, SMMU_IRQ_EVTQ, 0);
    }
}

// ---- Configuration ----

struct Ste {
    // The 64-byte entry as sixteen words, already in host byte order because read_words converts
    // them.
    uint32_t word[16];
};
struct Cd {
    uint32_t word[16];
};

// `count` may be at most 16, the size of the local buffer. `words` is written only after the whole
// read has succeeded. The default attributes suit callers that hold the mutex; the command queue
// passes its own.
bool read_words(uint64_t addr, uint32_t* words, int count, MemTxAttrs attrs = SMMU_TABLE_ATTRS) {
    uint8_t raw[64];
    if (address_space_read_bytes(&system_address_space, addr, attrs, std::span<uint8_t>(raw, size_t(count) * 4)) !=
        MEMTX_OK) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        words[i] = load_le<uint32_t>(raw + 4 * i);
    }
    return true;
}

// Finds the stream's 64-byte entry in either a linear or a two-level table and reads it. On
// failure `event` already holds the type and, for a failed read, the address, so callers can pass
// it on unchanged.
int smmu_find_ste(SmmuV3State* s, uint32_t sid, Ste* ste, SmmuEventInfo* event) {
    trace_smmuv3_find_ste(sid, s->features, s->sid_split);
    const int log2size = int(field(s->strtab_base_cfg, 0, 6));
    // Stream IDs here have 16 bits, bus and devfn, so a larger configured table size adds nothing.
    // The cap also keeps the shift below 32, as the size field can hold up to 63.
    if (sid >= (1u << std::min(log2size, 16))) {
        event->type = 2;
        return -EINVAL;
    }
    uint64_t addr;
    if (s->features & 1) {
        const int split = s->sid_split;
        // A size no shift can align to leaves no base bits, as for a linear table.
        const int align = std::min(std::max(5, log2size - split + 2), 63);
        const uint64_t strtab = (s->strtab_base & SMMU_BASE_ADDR_MASK) & ~((uint64_t(1) << align) - 1);
        // The upper part of the stream ID picks an 8-byte first-level descriptor and the lower
        // part an entry in the table it points to. With a split of 8, stream 0x0108 uses the
        // descriptor at offset 8 and then the entry at 8 * 64 = 512.
        const uint32_t l1_off = sid >> split;
        const uint64_t l1ptr = strtab + 8 * uint64_t(l1_off);
        uint32_t l1std[2];
        if (!read_words(l1ptr, l1std, 2)) {
            log_guest_error("Could not read L1PTR at 0X%lx\n", l1ptr);
            event->type = 3;
            event->addr = l1ptr;
            return -EINVAL;
        }
        const int span = int(field(l1std[0], 0, 5));
        // A zero span means that the guest has provided no second-level table for these streams.
        // The log stays quiet when the lookup serves an invalidation, where such streams are to be
        // expected.
        if (!span) {
            if (!event->inval_ste_allowed) {
                log_guest_error("invalid sid=%d (L1STD span=0)\n", int(sid));
            }
            event->type = 2;
            return -EINVAL;
        }
        const uint64_t l2ptr = uint64_t(l1std[1]) << 32 | (l1std[0] & ~0x1fu);
        const uint32_t l2_off = sid & ((1u << split) - 1);
        const uint32_t max_l2_ste = (1u << span) - 1;
        if (l2_off > max_l2_ste) {
            log_guest_error("l2_ste_offset=%d > max_l2_ste=%d\n", int(l2_off), int(max_l2_ste));
            event->type = 4;
            return -EINVAL;
        }
        trace_smmuv3_find_ste_2lvl(s->strtab_base, l1ptr, l1_off, l2ptr, l2_off, int(max_l2_ste));
        addr = l2ptr + 64 * uint64_t(l2_off);
    } else {
        const uint64_t strtab =
            (s->strtab_base & SMMU_BASE_ADDR_MASK) & ~((uint64_t(1) << std::min(log2size + 5, 63)) - 1);
        addr = strtab + 64 * uint64_t(sid);
    }
    trace_smmuv3_get_ste(addr);
    if (!read_words(addr, ste->word, 16)) {
        log_guest_error("Cannot fetch pte at address=0x%lx\n", addr);
        event->type = 3;
        event->addr = addr;
        return -EINVAL;
    }
    return 0;
}

// Sorts the stream into abort, bypass or stage 1. Abort and bypass return 0 without setting
// `cd_addr`, so the caller must look at the flags before it uses the address.
int decode_ste(SmmuTransCfg* cfg, const Ste& ste, SmmuEventInfo* event, uint64_t* cd_addr) {
    if (!(ste.word[0] & 1)) {
        if (!event->inval_ste_allowed) {
            log_guest_error("invalid STE\n");
        }
        event->type = 4;
        return -EINVAL;
    }
    const uint32_t config = field(ste.word[0], 1, 3);
    // Bit 2 of the three-bit field allows traffic at all, so 0 to 3 abort. Of the rest, 4 is
    // bypass, 5 goes on to stage 1, and 6 and 7 ask for stage 2 and are refused.
    if (!(config & 4)) {
        cfg->aborted = true;
        return 0;
    }
    if (config == 4) {
        cfg->bypassed = true;
        return 0;
    }
    if (config & 2) {
        log_unimp("SMMUv3 does not support stage 2 yet\n");
        event->type = 4;
        return -EINVAL;
    }
    // Only a single context descriptor per stream is handled, so the pointer read below is that of
    // the descriptor itself and not of a table of them.
    if (field(ste.word[1], 27, 5)) {
        log_unimp("SMMUv3 does not support multiple context descriptors yet\n");
        event->type = 4;
        return -EINVAL;
    }
    if (field(ste.word[2], 27, 1)) {
        log_unimp("SMMUv3 S1 stalling fault model not allowed yet\n");
        event->type = 4;
        return -EINVAL;
    }
    *cd_addr = uint64_t(field(ste.word[1], 0, 16)) << 32 | (ste.word[0] & ~0x3fu);
    return 0;
}

int oas_of_ips(uint32_t ips) {
    switch (ips) {
    case 0: return 32;
    case 1: return 36;
    case 2: return 40;
    case 3: return 42;
    case 4: return 44;
    case 5: return 48;
    default: return 44;
    }
}

// Fills the configuration from the context descriptor. A descriptor that asks for something
// unsupported fails as a whole with event 10; fields already written do not matter then, as
// smmuv3_get_config discards the object.
int decode_cd(SmmuTransCfg* cfg, const Cd& cd, SmmuEventInfo* event) {
    auto bad = [&] {
        event->type = 10;
        return -EINVAL;
    };
    const uint32_t w0 = cd.word[0], w1 = cd.word[1];
    if (!field(w0, 31, 1) || !field(w1, 9, 1) || !field(w1, 14, 1)) {
        return bad();
    }
    if (field(w1, 12, 1) || field(w1, 11, 1) || field(w1, 10, 1)) {
        return bad();
    }
    cfg->stage = 1;
    cfg->aa64 = true;
    // The output size is capped at 44 bits, so the code for 48 bits also yields 44. Table bases
    // are checked against this value further down.
    cfg->oas = uint8_t(std::min(oas_of_ips(field(w1, 0, 3)), 44));
    cfg->tbi = uint8_t(field(w1, 6, 2));
    cfg->asid = uint16_t(field(w1, 16, 16));
    trace_smmuv3_decode_cd(cfg->oas);
    for (int i = 0; i < 2; i++) {
        SmmuTransTable& tt = cfg->tt[i];
        // The fields of table 1 sit 16 bits above those of table 0 in the first word, so one
        // offset serves both passes.
        const int at = 16 * i;
        if (field(w0, 14 + at, 1)) {
            // tsz and granule keep their zero defaults. smmu_select_table recognises the disabled
            // table by its zero tsz.
            tt.disabled = true;
            continue;
        }
        const uint32_t tsz = field(w0, at, 6);
        // The lower bound guarantees at most 48 input bits, the size of the device's region, and a
        // nonzero tsz for every enabled table.
        if (tsz < 16 || tsz > 39) {
            return bad();
        }
        const uint32_t tg = field(w0, 6 + at, 2);
        // The two tables encode the granule differently: code 1 is 64 KiB for table 0 but 16 KiB
        // for table 1. A zero marks a reserved code and fails the descriptor.
        static constexpr uint8_t granules[2][4] = {{12, 16, 14, 0}, {0, 14, 12, 16}};
        const uint8_t granule = granules[i][tg];
        if (!granule || field(w0, 15, 1)) {
            return bad();
        }
        const uint64_t ttb = uint64_t(field(cd.word[3 + 2 * i], 0, 19)) << 32 | (cd.word[2 + 2 * i] & ~0xfu);
        // Any bit at or above the output size is an error. With 44 bits, a base of 0x100000000000
        // leaves 1 after the shift and is refused.
        if (ttb >> cfg->oas) {
            return bad();
        }
        tt.tsz = uint8_t(tsz);
        tt.granule_sz = granule;
        tt.ttb = ttb;
        tt.had = field(cd.word[2 + 2 * i], 1, 1);
        trace_smmuv3_decode_cd_tt(i, tt.tsz, tt.ttb, tt.granule_sz, int(tt.had));
    }
    cfg->record_faults = field(w1, 13, 1);
    return 0;
}

// Follows the stream table entry to the context descriptor. Each step fills `event` when it fails,
// and a nonzero result means that `cfg` must not be used.
int decode_config(SmmuDevice* sdev, SmmuTransCfg* cfg, SmmuEventInfo* event) {
    auto* s = static_cast<SmmuV3State*>(sdev->smmu);
    Ste ste;
    if (int ret = smmu_find_ste(s, event->sid, &ste, event)) {
        return ret;
    }
    uint64_t cd_addr = 0;
    if (int ret = decode_ste(cfg, ste, event, &cd_addr)) {
        return ret;
    }
    // Neither case has a context descriptor to read; `cd_addr` is still zero here.
    if (cfg->aborted || cfg->bypassed) {
        return 0;
    }
    trace_smmuv3_get_cd(cd_addr);
    Cd cd;
    if (!read_words(cd_addr, cd.word, 16)) {
        log_guest_error("Cannot fetch pte at address=0x%lx\n", cd_addr);
        event->type = 9;
        event->addr = cd_addr;
        return -EINVAL;
    }
    return decode_cd(cfg, cd, event);
}

// Frees the configuration, so a pointer obtained from smmuv3_get_config for this device is dead
// afterwards. The next translation reads the guest's tables again.
void flush_config(SmmuV3State* s, SmmuDevice* sdev) {
    trace_smmuv3_config_cache_inv(smmu_get_sid(sdev));
    s->configs.erase(sdev);
}

// ---- Commands ----

void smmuv3_inv_notifiers_iova(SmmuV3State* s, int asid, uint64_t iova, uint8_t tg, uint64_t num_pages) {
    // Only devices with a registered notifier are on this list, so the cost depends on their
    // number and not on that of all functions.
    for (SmmuDevice* sdev : s->notifier_devices) {
        trace_smmuv3_inv_notifiers_iova(sdev->iommu.name.c_str(), asid, iova, tg, num_pages);
        int granule = tg * 2 + 10;
        if (!tg) {
            // Without a granule in the command, the device's own configuration has to supply the
            // page size. The event is a throwaway: a stream with no valid entry has nothing to
            // unmap, so it is skipped without a log message or a record.
            SmmuEventInfo event{.sid = smmu_get_sid(sdev), .inval_ste_allowed = true};
            SmmuTransCfg* cfg = smmuv3_get_config(sdev, &event);
            // Here the ASID can narrow the work, as the configuration is at hand. When the command
            // names a granule no configuration is fetched, and every listed device is told.
            if (!cfg || (asid >= 0 && cfg->asid != asid)) {
                continue;
            }
            SmmuTransTable* tt = smmu_select_table(cfg, iova);
            if (!tt) {
                continue;
            }
            granule = tt->granule_sz;
        }
        for (IOMMUNotifier* n : sdev->iommu.notifiers) {
            // The mask describes a power-of-two block, so `num_pages` must be a power of two. For
            // 2 pages of 4 KiB it is 0x1fff.
            const IOMMUEvent event{.type = IOMMU_NOTIFIER_UNMAP,
                                   .entry = {.target_as = &system_address_space,
                                             .iova = iova,
                                             .translated_addr = 0,
                                             .addr_mask = (num_pages << granule) - 1,
                                             .perm = IOMMU_NONE}};
            memory_region_notify_iommu_one(n, event);
        }
    }
}

// Handles the invalidations by address, for one ASID or, with `all_asids`, for every one. An ASID
// of -1 is the wildcard that smmu_iotlb_inv_range and the notifier path understand.
void smmuv3_range_inval(SmmuV3State* s, const uint32_t* cmd, bool all_asids) {
    uint64_t addr = uint64_t(cmd[3]) << 32 | (cmd[2] & ~0xfffu);
    const int vmid = int(field(cmd[1], 0, 16));
    const int asid = all_asids ? -1 : int(field(cmd[1], 16, 16));
    const uint32_t num = field(cmd[0], 12, 5);
    const uint32_t scale = field(cmd[0], 20, 5);
    const int leaf = int(field(cmd[2], 0, 1));
    const uint8_t ttl = uint8_t(field(cmd[2], 8, 2));
    const uint8_t tg = uint8_t(field(cmd[2], 10, 2));
    // With no granule code the range fields are ignored and a single page is invalidated. Its size
    // is settled later, by each device's table for the notifiers.
    if (!tg) {
        trace_smmuv3_s1_range_inval(vmid, asid, addr, tg, uint64_t(1), ttl, leaf);
        smmuv3_inv_notifiers_iova(s, asid, addr, tg, 1);
        smmu_iotlb_inv_range(s, asid, addr, tg, 1, ttl);
        return;
    }
    const int granule = tg * 2 + 10;
    // The count is (num + 1) * 2^scale: num 4 and scale 0 give 5 pages, num 4 and scale 1 give 10.
    const uint64_t pages = uint64_t(num + 1) << scale;
    const uint64_t end = addr + (pages << granule) - 1;
    // Both invalidation helpers work with power-of-two masks, so the range is cut into aligned
    // blocks. For 5 pages of 4 KiB at 0x5000, alignment allows 1 page at 0x5000 and 2 at 0x6000;
    // the remaining length then limits the block at 0x8000 to 2. The address reaches 0xa000, one
    // past `end`, and the loop stops.
    while (addr != end + 1) {
        // The largest aligned block that starts here and ends at or before `end`.
        const uint64_t align_mask = addr ? (addr & -addr) - 1 : ~uint64_t(0);
        const uint64_t span = end - addr;
        // Rounds the remaining length down to a power of two: 0x5000 bytes give the mask 0x3fff. A
        // span of all ones is taken as it is, because adding 1 would wrap to zero and make the
        // shift count negative.
        const uint64_t fit_mask = span == ~uint64_t(0) ? span : (uint64_t(1) << (63 - std::countl_zero(span + 1))) - 1;
        const uint64_t mask = std::min(align_mask, fit_mask);
        const uint64_t block_pages = (mask + 1) >> granule;
        trace_smmuv3_s1_range_inval(vmid, asid, addr, tg, block_pages, ttl, leaf);
        smmuv3_inv_notifiers_iova(s, asid, addr, tg, block_pages);
        smmu_iotlb_inv_range(s, asid, addr, tg, block_pages, ttl);
        addr += mask + 1;
    }
}

/// The devices of every cached configuration whose stream lies in [start, end].
void flush_config_range(SmmuV3State* s, uint32_t start, uint32_t end) {
    // Walks the cached configurations and not the stream IDs, so even a range that covers every
    // stream costs no more than the cache holds. The stream ID is computed from the bus number as
    // it is now.
    std::erase_if(s->configs, [&](const auto& item) {
        const uint32_t sid = smmu_get_sid(item.first);
        if (sid < start || sid > end) {
            return false;
        }
        trace_smmuv3_config_cache_inv(sid);
        return true;
    });
}

// Commands that are known but have no effect in this model. execute_command accepts them, so they
// do not stop the queue as an illegal opcode does.
bool cmd_is_unhandled(uint32_t op) {
    switch (op) {
    case 0x18:
    case 0x1a:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x28:
    case 0x2a:
    case 0x40:
    case 0x41:
    case 0x44:
    case 0x45: return true;
    default: return false;
    }
}

// Runs one 16-byte command and returns the error code for the consumer index. The caller holds the
// mutex, since most cases change the configuration cache or the IOTLB.
uint32_t execute_command(SmmuV3State* s, const uint32_t* cmd) {
    const uint32_t op = field(cmd[0], 0, 8);
    const bool ssec = field(cmd[0], 10, 1);
    auto drop_sid = [&](uint32_t sid) {
        // A stream without a device behind it has no cached configuration, so an unknown ID is not
        // an error.
        if (IOMMUMemoryRegion* mr = smmu_lookup_iommu_region(s, sid)) {
            flush_config(s, smmu_device_of(mr));
        }
    };
    switch (op) {
    // Prefetching is only a hint; configurations and translations are fetched when first needed.
    case 0x01:
    case 0x02: return CERROR_NONE;
    case 0x03:
        if (ssec) {
            return CERROR_ILL;
        }
        trace_smmuv3_cmdq_cfgi_ste(cmd[1]);
        drop_sid(cmd[1]);
        return CERROR_NONE;
    case 0x04: {
        if (ssec) {
            return CERROR_ILL;
        }
        const uint32_t range = field(cmd[2], 0, 5);
        // The range field counts from 2 streams upwards: 3 gives the mask 0xf, so stream 0x123
        // selects 0x120 to 0x12f. The largest value, 31, needs a 32-bit mask, hence the 64-bit
        // shift, and covers every stream.
        const uint64_t mask = (uint64_t(1) << (range + 1)) - 1;
        const uint32_t start = uint32_t(cmd[1] & ~mask);
        const uint32_t end = uint32_t(start + mask);
        trace_smmuv3_cmdq_cfgi_ste_range(start, end);
        flush_config_range(s, start, end);
        return CERROR_NONE;
    }
    case 0x05:
    case 0x06:
        if (ssec) {
            return CERROR_ILL;
        }
        trace_smmuv3_cmdq_cfgi_cd(cmd[1]);
        drop_sid(cmd[1]);
        return CERROR_NONE;
    case 0x10:
    case 0x30:
        trace_smmuv3_cmdq_tlbi_nh();
        // The notifiers and the IOTLB are separate holders of translations. Dropping only the
        // cache would leave the notifiers' users with mappings the guest has removed.
        smmu_inv_all_notifiers(s);
        smmu_iotlb_inv_all(s);
        return CERROR_NONE;
    case 0x11: {
        const uint16_t asid = uint16_t(field(cmd[1], 16, 16));
        trace_smmuv3_cmdq_tlbi_nh_asid(asid);
        // The unmap events carry no ASID, so the notifiers are told to drop everything, while the
        // IOTLB loses only the entries of this ASID.
        smmu_inv_all_notifiers(s);
        smmu_iotlb_inv_asid(s, asid);
        return CERROR_NONE;
    }
    case 0x12: smmuv3_range_inval(s, cmd, false); return CERROR_NONE;
    case 0x13: smmuv3_range_inval(s, cmd, true); return CERROR_NONE;
    case 0x46:
        // The guest chooses how it learns that the sync is complete. Only the value 1 asks for an
        // interrupt; otherwise the consumer index moving past the command is the sign.
        if (field(cmd[0], 12, 2) == 1) {
            smmuv3_trigger_irq(s, SMMU_IRQ_CMD_SYNC, 0);
        }
        return CERROR_NONE;
    default:
        if (cmd_is_unhandled(op)) {
            trace_smmuv3_unhandled_cmd(int(op));
            return CERROR_NONE;
        }
        log_guest_error("Illegal command type: %d\n", int(op));
        return CERROR_ILL;
    }
}

// Executes commands until the queue is empty or one fails. It runs inside the guest's register
// write, so by the time that write returns the commands have taken effect.
void smmuv3_cmdq_consume(SmmuV3State* s) {
    if (!(s->cr[0] & CR0_CMDQEN)) {
        return;
    }
    SmmuQueue& q = s->cmdq;
    uint32_t error = CERROR_NONE;
    uint32_t op = 0;
    while (!queue_empty(q)) {
        trace_smmuv3_cmdq_consume(int(queue_index(q, q.prod)), int(queue_index(q, q.cons)), int(queue_wrap(q, q.prod)),
                                  int(queue_wrap(q, q.cons)));
        // After an error the queue stands still until the guest acknowledges it. The write to
        // GERRORN calls this function again, so the queue resumes without another write to the
        // producer index.
        if (pending_gerrors(s) & GERROR_CMDQ_ERR) {
            break;
        }
        uint32_t cmd[4];
        if (!read_words(queue_addr(q, queue_index(q, q.cons)), cmd, 4, MEMTXATTRS_UNSPECIFIED)) {
            error = CERROR_ABT;
            break;
        }
        op = field(cmd[0], 0, 8);
        trace_smmuv3_cmdq_opcode(smmu_cmd_string(op));
        {
            // Taken anew for each command, which lets translations on other threads run in
            // between. The command was read before this, outside the mutex.
            LockGuard guard(s->mutex);
            error = execute_command(s, cmd);
        }
        if (error != CERROR_NONE) {
            break;
        }
        // Moved only after success, so on an error the index still names the failing command. The
        // bits above the wrap bit are kept because the error code lives there.
        q.cons = queue_next(q, q.cons, true);
    }
    if (error != CERROR_NONE) {
        trace_smmuv3_cmdq_consume_error(smmu_cmd_string(op), int(error));
        // Replaces the old code in bits 24 to 30 before GERROR is raised, so a guest that reacts
        // to the interrupt finds the cause in place.
        q.cons = (q.cons & ~(0x7fu << 24)) | (error << 24);
        smmuv3_trigger_irq(s, SMMU_IRQ_GERROR, GERROR_CMDQ_ERR);
    }
    trace_smmuv3_cmdq_consume_out(int(queue_index(q, q.prod)), int(queue_index(q, q.cons)), int(queue_wrap(q, q.prod)),
                                  int(queue_wrap(q, q.cons)));
}

// ---- Registers ----

void write_queue_base(SmmuQueue& q, uint64_t value, bool low_half, bool high_half) {
    if (low_half) {
        q.base = (q.base & ~uint64_t(0xffffffff)) | uint32_t(value);
        // The clamp protects the shifts in the queue helpers: five bits could ask for 31, but 19
        // is the most the model offers. `base` keeps the written value, so the guest reads back
        // what it wrote.
        q.log2size = uint8_t(std::min<uint32_t>(field(value, 0, 5), SMMU_CMDQS));
    }
    if (high_half) {
        // A 64-bit write has its upper half in place already. A 32-bit write to the upper register
        // brings it in the low bits, so it has to be shifted up.
        q.base = (q.base & 0xffffffff) | (high_half && low_half ? value & ~uint64_t(0xffffffff) : value << 32);
    }
}

bool smmu_writell(SmmuV3State* s, hwaddr offset, uint64_t value) {
    switch (offset) {
    case A_GERROR_IRQ_CFG0: s->gerror_irq_cfg0 = value; return true;
    case A_STRTAB_BASE: s->strtab_base = value; return true;
    case A_CMDQ_BASE: write_queue_base(s->cmdq, value, true, true); return true;
    case A_EVENTQ_BASE: write_queue_base(s->eventq, value, true, true); return true;
    case A_EVENTQ_IRQ_CFG0: s->eventq_irq_cfg0 = value; return true;
    default: log_unimp("smmu_writell Unexpected 64-bit access to 0x%lx (WI)\n", offset); return true;
    }
}

void set_low(uint64_t& reg, uint64_t value) { reg = (reg & ~uint64_t(0xffffffff)) | uint32_t(value); }
void set_high(uint64_t& reg, uint64_t value) { reg = (reg & 0xffffffff) | uint64_t(uint32_t(value)) << 32; }

void smmu_writel(SmmuV3State* s, hwaddr offset, uint64_t value) {
    const uint32_t v = uint32_t(value);
    switch (offset) {
    case A_CR0:
        s->cr[0] = v;
        // The acknowledge register is updated within the same write, so a guest that polls it sees
        // the change on its first read. The consume call afterwards picks up commands queued
        // before the queue was enabled.
        s->cr0ack = v & 0x3df;
        smmuv3_cmdq_consume(s);
        return;
    case A_CR1: s->cr[1] = v; return;
    case A_CR2: s->cr[2] = v; return;
    case A_IRQ_CTRL: s->irq_ctrl = v; return;
    case A_GERRORN:
        smmuv3_write_gerrorn(s, v);
        smmuv3_cmdq_consume(s);
        return;
    case A_GERROR_IRQ_CFG0: set_low(s->gerror_irq_cfg0, v); return;
    case A_GERROR_IRQ_CFG0 + 4: set_high(s->gerror_irq_cfg0, v); return;
    case A_GERROR_IRQ_CFG1: s->gerror_irq_cfg1 = v; return;
    case A_GERROR_IRQ_CFG2: s->gerror_irq_cfg2 = v; return;
    case A_STRTAB_BASE: set_low(s->strtab_base, v); return;
    case A_STRTAB_BASE + 4: set_high(s->strtab_base, v); return;
    case A_STRTAB_BASE_CFG:
        s->strtab_base_cfg = v;
        // The format of the table is that of the latest write.
        if (field(v, 16, 2) == 1) {
            s->features |= 1;
            s->sid_split = uint8_t(field(v, 6, 5));
        } else {
            s->features &= ~1u;
        }
        return;
    case A_CMDQ_BASE: write_queue_base(s->cmdq, v, true, false); return;
    case A_CMDQ_BASE + 4: write_queue_base(s->cmdq, v, false, true); return;
    case A_CMDQ_PROD:
        s->cmdq.prod = v;
        smmuv3_cmdq_consume(s);
        return;
    // Writable so that the guest can set the starting point and clear the error code before it
    // enables the queue.
    case A_CMDQ_CONS: s->cmdq.cons = v; return;
    case A_EVENTQ_BASE: write_queue_base(s->eventq, v, true, false); return;
    case A_EVENTQ_BASE + 4: write_queue_base(s->eventq, v, false, true); return;
    case A_EVENTQ_PROD: s->eventq.prod = v; return;
    case A_EVENTQ_CONS: s->eventq.cons = v; return;
    case A_EVENTQ_IRQ_CFG0: set_low(s->eventq_irq_cfg0, v); return;
    case A_EVENTQ_IRQ_CFG0 + 4: set_high(s->eventq_irq_cfg0, v); return;
    case A_EVENTQ_IRQ_CFG1: s->eventq_irq_cfg1 = v; return;
    case A_EVENTQ_IRQ_CFG2: s->eventq_irq_cfg2 = v; return;
    default:
        // Identification, status and acknowledge registers are read-only: writes to them are
        // dropped silently, while an unknown offset is logged.
        if (offset <= A_AIDR || offset == A_CR0ACK || offset == A_STATUSR || offset == A_IRQ_CTRL_ACK ||
            offset == A_GERROR || (offset >= A_IDREGS && offset <= 0xffc)) {
            return;
        }
        log_unimp("smmu_writel Unexpected 32-bit access to 0x%lx (WI)\n", offset);
        return;
    }
}

uint64_t smmu_readll(SmmuV3State* s, hwaddr offset) {
    switch (offset) {
    case A_GERROR_IRQ_CFG0: return s->gerror_irq_cfg0;
    case A_STRTAB_BASE: return s->strtab_base;
    case A_CMDQ_BASE: return s->cmdq.base;
    case A_EVENTQ_BASE: return s->eventq.base;
    default: log_unimp("smmu_readll Unexpected 64-bit access to 0x%lx (RAZ)\n", offset); return 0;
    }
}

uint64_t smmu_readl(SmmuV3State* s, hwaddr offset) {
    // Each byte of the table answers one 32-bit register; 0xffc maps to index 11, the last one.
    if (offset >= A_IDREGS && offset <= 0xffc && !(offset & 3)) {
        return smmuv3_ids[(offset - A_IDREGS) / 4];
    }
    switch (offset) {
    case A_IDR0:
    case A_IDR0 + 4:
    case A_IDR0 + 8:
    case A_IDR0 + 12:
    case A_IDR0 + 16:
    case A_IDR0 + 20: return s->idr[(offset - A_IDR0) / 4];
    case A_IIDR: return s->iidr;
    case A_AIDR: return s->aidr;
    case A_CR0: return s->cr[0];
    case A_CR0ACK: return s->cr0ack;
    case A_CR1: return s->cr[1];
    case A_CR2: return s->cr[2];
    case A_STATUSR: return s->statusr;
    case A_IRQ_CTRL:
    case A_IRQ_CTRL_ACK: return s->irq_ctrl;
    case A_GERROR: return s->gerror;
    case A_GERRORN: return s->gerrorn;
    case A_GERROR_IRQ_CFG0: return uint32_t(s->gerror_irq_cfg0);
    case A_GERROR_IRQ_CFG0 + 4: return uint32_t(s->gerror_irq_cfg0 >> 32);
    case A_GERROR_IRQ_CFG1: return s->gerror_irq_cfg1;
    case A_GERROR_IRQ_CFG2: return s->gerror_irq_cfg2;
    case A_STRTAB_BASE: return uint32_t(s->strtab_base);
    case A_STRTAB_BASE + 4: return uint32_t(s->strtab_base >> 32);
    case A_STRTAB_BASE_CFG: return s->strtab_base_cfg;
    case A_CMDQ_BASE: return uint32_t(s->cmdq.base);
    case A_CMDQ_BASE + 4: return uint32_t(s->cmdq.base >> 32);
    case A_CMDQ_PROD: return s->cmdq.prod;
    case A_CMDQ_CONS: return s->cmdq.cons;
    case A_EVENTQ_BASE: return uint32_t(s->eventq.base);
    case A_EVENTQ_BASE + 4: return uint32_t(s->eventq.base >> 32);
    case A_EVENTQ_PROD: return s->eventq.prod;
    case A_EVENTQ_CONS: return s->eventq.cons;
    default: log_unimp("smmu_readl unhandled 32-bit access at 0x%lx (RAZ)\n", offset); return 0;
    }
}

MemTxResult smmu_read_mmio(SmmuV3State* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs) {
    // Clearing bit 16 folds the second 64 KiB page onto the first, so 0x100a8 reaches the event
    // producer index at 0xa8. This is why the region is registered with a size of 0x20000.
    offset &= ~hwaddr(0x10000);
    *data = size == 8 ? smmu_readll(s, offset) : smmu_readl(s, offset);
    trace_smmuv3_read_mmio(offset, *data, size, int(size));
    return MEMTX_OK;
}

MemTxResult smmu_write_mmio(SmmuV3State* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs) {
    offset &= ~hwaddr(0x10000);
    if (size == 8) {
        smmu_writell(s, offset, data);
    } else {
        smmu_writel(s, offset, data);
    }
    trace_smmuv3_write_mmio(offset, data, size, int(size));
    return MEMTX_OK;
}

constexpr MemoryRegionOps smmu_mem_ops{
    .read_with_attrs = hook<smmu_read_mmio>,
    .write_with_attrs = hook<smmu_write_mmio>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// ---- Translation ----

enum class SmmuTranslationStatus { Disable, Abort, Bypass, Error, Success };

/// Records the event under the global lock, which guards the queue registers and the interrupt lines.
void record_event_later(SmmuV3State* s, const SmmuEventInfo& event) {
    // The lock is already held, so the event can be recorded at once. smmuv3_record_event takes a
    // non-const pointer and marks the event as recorded, hence the copy.
    if (zova_mutex_iothread_locked()) {
        SmmuEventInfo copy = event;
        smmuv3_record_event(s, &copy);
        return;
    }
    // Waiting for the global lock here could block a thread doing DMA, so the work is passed on.
    // The event is captured by value because the caller's copy is gone when the callback runs.
    aio_bh_schedule_once(
        zova_get_aio_context(),
        [s, event] {
            SmmuEventInfo copy = event;
            smmuv3_record_event(s, &copy);
        },
        "smmuv3-event");
}

// Decides under the mutex what happens to the access, then builds the answer and reports errors
// after releasing it. The result is always a complete entry; a refused access is one with no
// permission.
IOMMUTLBEntry smmuv3_translate(IOMMUMemoryRegion* mr, hwaddr addr, IOMMUAccessFlags flag, int) {
    SmmuDevice* sdev = smmu_device_of(mr);
    auto* s = static_cast<SmmuV3State*>(sdev->smmu);
    const uint32_t sid = smmu_get_sid(sdev);
    const bool is_write = flag & IOMMU_WO;
    SmmuEventInfo event{.type = 0, .sid = sid, .inval_ste_allowed = false};
    SmmuTranslationStatus status;
    SmmuTlbEntry found{};
    {
        LockGuard guard(s->mutex);
        SmmuTransCfg* cfg = nullptr;
        SmmuTransTable* tt = nullptr;
        // The order matters: each branch relies on the earlier ones having failed. The
        // configuration is read only when the SMMU is enabled, and the tables are looked at only
        // for a stream that is neither aborted nor bypassed.
        if (!(s->cr[0] & CR0_SMMUEN)) {
            status = SmmuTranslationStatus::Disable;
        } else if (!(cfg = smmuv3_get_config(sdev, &event))) {
            status = SmmuTranslationStatus::Error;
        } else if (cfg->aborted) {
            status = SmmuTranslationStatus::Abort;
        } else if (cfg->bypassed) {
            status = SmmuTranslationStatus::Bypass;
        } else if (!(tt = smmu_select_table(cfg, addr))) {
            status = SmmuTranslationStatus::Error;
            if (cfg->record_faults) {
                event.type = 16;
                event.addr = addr;
                event.rnw = flag & IOMMU_RO;
            }
        } else {
            const uint64_t page_mask = (uint64_t(1) << tt->granule_sz) - 1;
            const uint64_t aligned = addr & ~page_mask;
            // A hit skips the walk, so the write permission has to be checked again here: a read
            // may have cached a read-only mapping. The event is the same one that a failed walk
            // would produce.
            if (SmmuTlbEntry* cached = smmu_iotlb_lookup(s, cfg, tt, aligned)) {
                if (is_write && !(cached->entry.perm & IOMMU_WO)) {
                    status = SmmuTranslationStatus::Error;
                    if (cfg->record_faults) {
                        event.type = 19;
                        event.addr = addr;
                        event.rnw = flag & IOMMU_RO;
                    }
                } else {
                    // Copied, because another thread may erase the cached entry as soon as the
                    // mutex is released.
                    found = *cached;
                    status = SmmuTranslationStatus::Success;
                }
            } else {
                SmmuPtwFault fault;
                if (smmu_ptw(cfg, aligned, flag, &found, &fault) == 0) {
                    // Only successful walks are cached. A fault is therefore found anew on each
                    // access, and the guest may map the page without an invalidation.
                    smmu_iotlb_insert(s, cfg, found);
                    status = SmmuTranslationStatus::Success;
                } else {
                    status = SmmuTranslationStatus::Error;
                    event.addr = addr;
                    event.rnw = flag & IOMMU_RO;
                    switch (fault.type) {
                    // A table that cannot be read is reported whatever the configuration says. The
                    // faults below honour `record_faults`, and type 0 makes the recording step
                    // drop the event.
                    case SmmuPtwFaultType::WalkEabt:
                        event.type = 11;
                        event.cls = 1;
                        event.addr2 = fault.addr;
                        break;
                    case SmmuPtwFaultType::Translation: event.type = cfg->record_faults ? 16 : 0; break;
                    case SmmuPtwFaultType::AddrSize: event.type = cfg->record_faults ? 17 : 0; break;
                    case SmmuPtwFaultType::Access: event.type = cfg->record_faults ? 18 : 0; break;
                    case SmmuPtwFaultType::Permission: event.type = cfg->record_faults ? 19 : 0; break;
                    default: break;
                    }
                }
            }
        }
    }
    // The default answer is a refusal: no permission for any address. Abort and error return it as
    // it stands, and the other outcomes fill in what they grant.
    IOMMUTLBEntry entry{.target_as = &system_address_space,
                        .iova = addr,
                        .translated_addr = addr,
                        .addr_mask = ~hwaddr(0),
                        .perm = IOMMU_NONE};
    const char* name = mr->name.c_str();
    switch (status) {
    case SmmuTranslationStatus::Success:
        // The cached address is that of the mapping's start, so the offset is added back. For a 2
        // MiB block at 0x80200000, input 0x40012345 has offset 0x12345 and becomes 0x80212345.
        entry.translated_addr = found.entry.translated_addr + (addr & found.entry.addr_mask);
        entry.addr_mask = found.entry.addr_mask;
        entry.perm = found.entry.perm;
        trace_smmuv3_translate_success(name, sid, addr, entry.translated_addr, unsigned(entry.perm));
        break;
    case SmmuTranslationStatus::Disable:
    case SmmuTranslationStatus::Bypass:
        // The address passes through unchanged. The answer covers one target page and grants just
        // the access asked for, so nothing wider is promised than was decided.
        entry.addr_mask = TARGET_PAGE_SIZE - 1;
        entry.perm = flag;
        if (status == SmmuTranslationStatus::Disable) {
            trace_smmuv3_translate_disable(name, sid, addr, int(is_write));
        } else {
            trace_smmuv3_translate_bypass(name, sid, addr, int(is_write));
        }
        break;
    case SmmuTranslationStatus::Abort: trace_smmuv3_translate_abort(name, sid, addr, int(is_write)); break;
    case SmmuTranslationStatus::Error:
        log_guest_error("%s translation failed for iova=0x%lx (%s)\n", name, addr, smmu_event_string(event.type));
        // The mutex is no longer held at this point. Register writes take it while holding the
        // global lock, so asking for the global lock with the mutex held could deadlock.
        record_event_later(s, event);
        break;
    }
    return entry;
}

// Keeps notifier_devices equal to the set of devices with at least one notifier, which is the list
// the invalidation commands walk. Returning an error refuses the change and leaves the list
// untouched.
int smmuv3_notify_flag_changed(IOMMUMemoryRegion* mr, IOMMUNotifierFlag old, IOMMUNotifierFlag next, Error** errp) {
    SmmuDevice* sdev = smmu_device_of(mr);
    SmmuState* s = sdev->smmu;
    if (next & IOMMU_NOTIFIER_DEVIOTLB_UNMAP) {
        error_set_msg(errp, "SMMUv3 does not support dev-iotlb yet");
        return -EINVAL;
    }
    // Only unmap events are sent from here, so a user that has to follow new mappings could not
    // work and is turned away.
    if (next & IOMMU_NOTIFIER_MAP) {
        error_set_msg(errp, "device %02x.%02x.%x requires iommu MAP notifier which is not currently supported",
                      unsigned(pci_bus_num(sdev->bus)), unsigned(PCI_SLOT(sdev->devfn)),
                      unsigned(PCI_FUNC(sdev->devfn)));
        return -EINVAL;
    }
    // Only the first notifier adds the device and only the last one removes it. Changes in between
    // leave it listed once, so no device is notified twice.
    if (old == IOMMU_NOTIFIER_NONE) {
        trace_smmuv3_notify_flag_add(mr->name.c_str());
        s->notifier_devices.push_back(sdev);
    } else if (next == IOMMU_NOTIFIER_NONE) {
        trace_smmuv3_notify_flag_del(mr->name.c_str());
        s->notifier_devices.remove(sdev);
    }
    return 0;
}

// ---- Lifecycle ----

void smmuv3_reset_hold(SmmuV3State* s) {
    // The parent's phase empties the configuration cache, the IOTLB and the bus number slots
    // before the registers return to their initial values.
    if (ARM_SMMUV3_GET_CLASS(s)->parent_phases.hold) {
        ARM_SMMUV3_GET_CLASS(s)->parent_phases.hold(s);
    }
    s->idr[0] = 0x0d40101a;
    s->idr[1] = 0x02730010;
    s->idr[2] = 0;
    s->idr[3] = 0x1404;
    s->idr[4] = 0;
    s->idr[5] = 0x74;
    s->iidr = 0;
    s->aidr = 1;
    s->cmdq.base = (s->cmdq.base & ~uint64_t(0x1f)) | SMMU_CMDQS;
    s->eventq.base = (s->eventq.base & ~uint64_t(0x1f)) | SMMU_EVENTQS;
    s->cmdq.prod = s->cmdq.cons = 0;
    s->eventq.prod = s->eventq.cons = 0;
    // The entry sizes are not part of the migrated queue state, so reset is where they are set, on
    // the receiving side as well.
    s->cmdq.entry_size = 16;
    s->eventq.entry_size = 32;
    s->features = 0;
    s->sid_split = 0;
    s->cr[0] = 0;
    s->cr0ack = 0;
    s->statusr = 0;
    s->irq_ctrl = 0;
    s->gerror = 0;
    s->gerrorn = 0;
}

void smmuv3_realize(SmmuV3State* s, Error** errp) {
    LocalError err;
    ARM_SMMUV3_GET_CLASS(s)->parent_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    memory_region_init_with_ops(&s->iomem, s, &smmu_mem_ops, s, TYPE_ARM_SMMUV3, 0x20000);
    sysbus_init_mmio(s, &s->iomem);
    // smmu_device_address_space creates each function's region with this type, which brings in the
    // translate hook. It must be set before the bus first asks for an address space.
    s->region_type_name = TYPE_SMMUV3_IOMMU_MEMORY_REGION;
    // The order of registration gives each line its number, which has to match the SmmuIrq values
    // that index this array.
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
}

constexpr VMStateField queue_fields[] = {
    VMSTATE(SmmuQueue, base),
    VMSTATE(SmmuQueue, prod),
    VMSTATE(SmmuQueue, cons),
    VMSTATE(SmmuQueue, log2size),
};
constexpr VMStateDescription queue_vmstate{
    .name = "smmuv3_queue",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = queue_fields,
};

// The cached configurations and the IOTLB are not listed: they are derived from guest memory and
// fill again on misses. The identification registers are constants set by reset.
constexpr VMStateField smmuv3_fields[] = {
    VMSTATE(SmmuV3State, features),
    VMSTATE(SmmuV3State, sid_size),
    VMSTATE(SmmuV3State, sid_split),
    VMSTATE(SmmuV3State, cr),
    VMSTATE(SmmuV3State, cr0ack),
    VMSTATE(SmmuV3State, statusr),
    VMSTATE(SmmuV3State, irq_ctrl),
    VMSTATE(SmmuV3State, gerror),
    VMSTATE(SmmuV3State, gerrorn),
    VMSTATE(SmmuV3State, gerror_irq_cfg0),
    VMSTATE(SmmuV3State, gerror_irq_cfg1),
    VMSTATE(SmmuV3State, gerror_irq_cfg2),
    VMSTATE(SmmuV3State, strtab_base),
    VMSTATE(SmmuV3State, strtab_base_cfg),
    VMSTATE(SmmuV3State, eventq_irq_cfg0),
    VMSTATE(SmmuV3State, eventq_irq_cfg1),
    VMSTATE(SmmuV3State, eventq_irq_cfg2),
    VMSTATE_STRUCT(SmmuV3State, cmdq, queue_vmstate),
    VMSTATE_STRUCT(SmmuV3State, eventq, queue_vmstate),
};
/// The queue sizes and the stream table split are shift counts; a stream may only bring what the registers can set.
int smmuv3_post_load(SmmuV3State* s, int) {
    if (s->cmdq.log2size > SMMU_CMDQS || s->eventq.log2size > SMMU_EVENTQS || s->sid_split > 31) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateDescription smmuv3_vmstate{
    .name = "smmuv3",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<smmuv3_post_load>,
    .fields = smmuv3_fields,
};

void smmuv3_class_init(SmmuV3Class* c) {
    c->vmsd = &smmuv3_vmstate;
    resettable_class_set_parent_phases(RESETTABLE_CLASS(c), {.hold = hook<smmuv3_reset_hold>}, &c->parent_phases);
    // The qualified name selects this class's own slot. If the base class's slot were used,
    // smmu_base_realize would find itself there and call itself without end.
    device_class_set_parent_realize(c, hook<smmuv3_realize>, &c->SmmuV3Class::parent_realize);
}

const TypeRegistration<SmmuV3State, SmmuV3Class> smmuv3_type{{
    .name = TYPE_ARM_SMMUV3,
    .parent = TYPE_ARM_SMMU,
    .class_init = hook<smmuv3_class_init>,
}};

void smmuv3_iommu_memory_region_class_init(IOMMUMemoryRegionClass* imrc) {
    imrc->translate = hook<smmuv3_translate>;
    imrc->notify_flag_changed = hook<smmuv3_notify_flag_changed>;
}

const TypeRegistration<IOMMUMemoryRegion, IOMMUMemoryRegionClass> smmuv3_iommu_memory_region_type{{
    .name = TYPE_SMMUV3_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<smmuv3_iommu_memory_region_class_init>,
}};

}  // namespace

// The table is indexed by event type, so the null entries hold the places of unassigned numbers
// and must stay. The result is never null and can go straight into a log format.
const char* smmu_event_string(uint32_t type) {
    static constexpr const char* names[37] = {
        "no recorded event",
        "SMMU_EVT_F_UUT",
        "SMMU_EVT_C_BAD_STREAMID",
        "SMMU_EVT_F_STE_FETCH",
        "SMMU_EVT_C_BAD_STE",
        "SMMU_EVT_F_BAD_ATS_TREQ",
        "SMMU_EVT_F_STREAM_DISABLED",
        "SMMU_EVT_F_TRANS_FORBIDDEN",
        "SMMU_EVT_C_BAD_SUBSTREAMID",
        "SMMU_EVT_F_CD_FETCH",
        "SMMU_EVT_C_BAD_CD",
        "SMMU_EVT_F_WALK_EABT",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "SMMU_EVT_F_TRANSLATION",
        "SMMU_EVT_F_ADDR_SIZE",
        "SMMU_EVT_F_ACCESS",
        "SMMU_EVT_F_PERMISSION",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "SMMU_EVT_F_TLB_CONFLICT",
        "SMMU_EVT_F_CFG_CONFLICT",
        nullptr,
        nullptr,
        "SMMU_EVT_E_PAGE_REQ",
    };
    if (type > 36) {
        return "INVALID";
    }
    return names[type] ? names[type] : "UNKNOWN";
}

const char* smmu_cmd_string(uint32_t opcode) {
    static constexpr std::pair<uint32_t, const char*> names[] = {
        {0x01, "SMMU_CMD_PREFETCH_CONFIG"},
        {0x02, "SMMU_CMD_PREFETCH_ADDR"},
        {0x03, "SMMU_CMD_CFGI_STE"},
        {0x04, "SMMU_CMD_CFGI_STE_RANGE"},
        {0x05, "SMMU_CMD_CFGI_CD"},
        {0x06, "SMMU_CMD_CFGI_CD_ALL"},
        {0x07, "SMMU_CMD_CFGI_ALL"},
        {0x10, "SMMU_CMD_TLBI_NH_ALL"},
        {0x11, "SMMU_CMD_TLBI_NH_ASID"},
        {0x12, "SMMU_CMD_TLBI_NH_VA"},
        {0x13, "SMMU_CMD_TLBI_NH_VAA"},
        {0x18, "SMMU_CMD_TLBI_EL3_ALL"},
        {0x1a, "SMMU_CMD_TLBI_EL3_VA"},
        {0x20, "SMMU_CMD_TLBI_EL2_ALL"},
        {0x21, "SMMU_CMD_TLBI_EL2_ASID"},
        {0x22, "SMMU_CMD_TLBI_EL2_VA"},
        {0x23, "SMMU_CMD_TLBI_EL2_VAA"},
        {0x28, "SMMU_CMD_TLBI_S12_VMALL"},
        {0x2a, "SMMU_CMD_TLBI_S2_IPA"},
        {0x30, "SMMU_CMD_TLBI_NSNH_ALL"},
        {0x40, "SMMU_CMD_ATC_INV"},
        {0x41, "SMMU_CMD_PRI_RESP"},
        {0x44, "SMMU_CMD_RESUME"},
        {0x45, "SMMU_CMD_STALL_TERM"},
        {0x46, "SMMU_CMD_SYNC"},
    };
    // 70 is 0x46, the highest opcode in the list. Values up to it that are not listed give
    // "UNKNOWN", so a gap in the range can be told from a number outside it.
    if (opcode == 0 || opcode > 70) {
        return "INVALID";
    }
    for (const auto& [op, name] : names) {
        if (op == opcode) {
            return name;
        }
    }
    return "UNKNOWN";
}

// Takes no lock itself: the caller must hold the global lock, as the event queue and the interrupt
// lines are touched.
void smmuv3_record_event(SmmuV3State* s, SmmuEventInfo* event) { record_event_locked(s, event); }

// Returns the cached configuration or decodes and caches a new one; null means that decoding
// failed and `event` says why. The cache owns the result, so callers use it under the mutex and do
// not keep it.
SmmuTransCfg* smmuv3_get_config(SmmuDevice* sdev, SmmuEventInfo* event) {
    SmmuState* s = sdev->smmu;
    auto it = s->configs.find(sdev);
    if (it != s->configs.end()) {
        sdev->cfg_cache_hits++;
        trace_smmuv3_config_cache_hit(
            smmu_get_sid(sdev), sdev->cfg_cache_hits, sdev->cfg_cache_misses,
            int(100 * uint64_t(sdev->cfg_cache_hits) / (uint64_t(sdev->cfg_cache_hits) + sdev->cfg_cache_misses)));
        return it->second.get();
    }
    // Counted before the rate is worked out, so that the very first lookup does not divide by
    // zero.
    sdev->cfg_cache_misses++;
    trace_smmuv3_config_cache_miss(
        smmu_get_sid(sdev), sdev->cfg_cache_hits, sdev->cfg_cache_misses,
        int(100 * uint64_t(sdev->cfg_cache_hits) / (uint64_t(sdev->cfg_cache_hits) + sdev->cfg_cache_misses)));
    auto cfg = std::make_unique<SmmuTransCfg>();
    // A failed decode is not cached, so the next access reads the tables again and notices when
    // the guest has corrected them.
    if (decode_config(sdev, cfg.get(), event)) {
        return nullptr;
    }
    // The plain pointer is taken before ownership moves into the map. The object itself does not
    // move, so the pointer stays good even if the map rehashes.
    SmmuTransCfg* result = cfg.get();
    s->configs[sdev] = std::move(cfg);
    return result;
}

}  // namespace zova
