// The TPM TIS interface: five localities of registers with a command and response FIFO, locality arbitration
// and interrupts, as the PC Client TPM interface specification lays them out; and "tpm-tis-device", the
// system-bus device that boards map wherever they like.
//
// The guest writes a command into the FIFO, starts it with tpmGo and reads the response back from the same
// FIFO. The back end runs the command in a worker thread; while it does, the locality is in execution and
// nothing here touches the buffer.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/tpm/tpm.h"
#include "host/tpm/tpm_util.h"
#include "hw/tpm/tpm_ppi.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr int TPM_TIS_NUM_LOCALITIES = 5;
constexpr uint8_t TPM_TIS_NO_LOCALITY = 0xff;
constexpr size_t TPM_TIS_BUFFER_MAX = 4096;
constexpr int TPM_TIS_LOCALITY_SHIFT = 12;
constexpr uint64_t TPM_TIS_NUM_LOCALITIES_SIZE = 0x5000;
constexpr uint32_t TPM_TIS_NO_DATA_BYTE = 0xff;
constexpr uint32_t TPM_TIS_IRQ_DEFAULT = 5;

enum Reg : hwaddr {
    TPM_TIS_REG_ACCESS = 0x00,
    TPM_TIS_REG_INT_ENABLE = 0x08,
    TPM_TIS_REG_INT_VECTOR = 0x0c,
    TPM_TIS_REG_INT_STATUS = 0x10,
    TPM_TIS_REG_INTF_CAPABILITY = 0x14,
    TPM_TIS_REG_STS = 0x18,
    TPM_TIS_REG_DATA_FIFO = 0x24,
    TPM_TIS_REG_INTERFACE_ID = 0x30,
    TPM_TIS_REG_DATA_XFIFO = 0x80,
    TPM_TIS_REG_DATA_XFIFO_END = 0xbc,
    TPM_TIS_REG_DID_VID = 0xf00,
    TPM_TIS_REG_RID = 0xf04,
    TPM_TIS_REG_DEBUG = 0xf90,
};

// TPM_ACCESS
constexpr uint8_t TPM_TIS_ACCESS_TPM_ESTABLISHMENT = 1 << 0;
constexpr uint8_t TPM_TIS_ACCESS_REQUEST_USE = 1 << 1;
constexpr uint8_t TPM_TIS_ACCESS_PENDING_REQUEST = 1 << 2;
constexpr uint8_t TPM_TIS_ACCESS_SEIZE = 1 << 3;
constexpr uint8_t TPM_TIS_ACCESS_BEEN_SEIZED = 1 << 4;
constexpr uint8_t TPM_TIS_ACCESS_ACTIVE_LOCALITY = 1 << 5;
constexpr uint8_t TPM_TIS_ACCESS_TPM_REG_VALID_STS = 1 << 7;

// TPM_STS; the burst count in bits 8 to 23 is computed on every read.
constexpr uint32_t TPM_TIS_STS_RESPONSE_RETRY = 1 << 1;
constexpr uint32_t TPM_TIS_STS_SELFTEST_DONE = 1 << 2;
constexpr uint32_t TPM_TIS_STS_EXPECT = 1 << 3;
constexpr uint32_t TPM_TIS_STS_DATA_AVAILABLE = 1 << 4;
constexpr uint32_t TPM_TIS_STS_TPM_GO = 1 << 5;
constexpr uint32_t TPM_TIS_STS_COMMAND_READY = 1 << 6;
constexpr uint32_t TPM_TIS_STS_VALID = 1 << 7;
constexpr uint32_t TPM_TIS_STS_COMMAND_CANCEL = 1 << 24;
constexpr uint32_t TPM_TIS_STS_RESET_ESTABLISHMENT_BIT = 1 << 25;
constexpr uint32_t TPM_TIS_STS_TPM_FAMILY_MASK = 0x3 << 26;
constexpr uint32_t TPM_TIS_STS_TPM_FAMILY1_2 = 0 << 26;
constexpr uint32_t TPM_TIS_STS_TPM_FAMILY2_0 = 1 << 26;

// TPM_INT_ENABLE and TPM_INT_STATUS
constexpr uint32_t TPM_TIS_INT_DATA_AVAILABLE = 1 << 0;
constexpr uint32_t TPM_TIS_INT_STS_VALID = 1 << 1;
constexpr uint32_t TPM_TIS_INT_LOCALITY_CHANGED = 1 << 2;
constexpr uint32_t TPM_TIS_INT_COMMAND_READY = 1 << 7;
constexpr uint32_t TPM_TIS_INT_POLARITY_MASK = 3 << 3;
constexpr uint32_t TPM_TIS_INT_POLARITY_LOW_LEVEL = 1 << 3;
constexpr uint32_t TPM_TIS_INT_ENABLED = 1u << 31;
constexpr uint32_t TPM_TIS_INTERRUPTS_SUPPORTED =
    TPM_TIS_INT_LOCALITY_CHANGED | TPM_TIS_INT_DATA_AVAILABLE | TPM_TIS_INT_STS_VALID | TPM_TIS_INT_COMMAND_READY;

// TPM_INTF_CAPABILITY: the four interrupts above, low-level interrupts, a dynamic burst count, 64-byte
// transfers; and the interface version in bits 28 to 30.
constexpr uint32_t TPM_TIS_CAPABILITIES_SUPPORTED = 0x697;
constexpr uint32_t TPM_TIS_CAPABILITIES_SUPPORTED2_0 = (3u << 28) | TPM_TIS_CAPABILITIES_SUPPORTED;
constexpr uint32_t TPM_TIS_CAPABILITIES_SUPPORTED1_2 = (2u << 28) | TPM_TIS_CAPABILITIES_SUPPORTED;

// TPM_INTERFACE_ID
constexpr uint32_t TPM_TIS_IFACE_ID_INT_SEL_LOCK = 1 << 19;
constexpr uint32_t TPM_TIS_IFACE_ID_SUPPORTED_FLAGS2_0 = 0x00002100;  // FIFO interface, TIS 1.3 capabilities

constexpr uint32_t TPM_TIS_TPM_DID = 0x0001;
constexpr uint32_t TPM_TIS_TPM_VID = 0x1014;
constexpr uint32_t TPM_TIS_TPM_RID = 0x0001;

ZOVA_TRACE_EVENT(tpm_tis_raise_irq, "Raising IRQ for flag 0x%08x");
ZOVA_TRACE_EVENT(tpm_tis_new_active_locality, "Active locality is now %d");
ZOVA_TRACE_EVENT(tpm_tis_abort, "New active locality is %d");
ZOVA_TRACE_EVENT(tpm_tis_data_read, "byte 0x%02x   [%d]");
ZOVA_TRACE_EVENT(tpm_tis_mmio_read, "size %d, addr 0x%0" PRIx64 ", val 0x%0" PRIx64);
ZOVA_TRACE_EVENT(tpm_tis_mmio_write, "size %d, addr 0x%0" PRIx64 ", val 0x%0" PRIx64);
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_locty4, "Access to locality 4 only allowed from hardware");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_release_locty, "Releasing locality %d");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_locty_req_use, "Locality %d requests use");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_next_locty, "Next active locality is %d");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_locty_seized, "Locality %d seized from locality %d");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_init_abort, "Initiating abort");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_lowering_irq, "Lowering IRQ");
ZOVA_TRACE_EVENT(tpm_tis_mmio_write_data2send, "Data to send to TPM: 0x%08" PRIx64 " (size=%d)");
ZOVA_TRACE_EVENT(tpm_tis_pre_save, "locty: %d, rw_offset = %u");

enum TPMTISState : uint32_t {
    TPM_TIS_STATE_IDLE = 0,
    TPM_TIS_STATE_READY,
    TPM_TIS_STATE_COMPLETION,
    TPM_TIS_STATE_EXECUTION,
    TPM_TIS_STATE_RECEPTION,
};

struct TPMLocality {
    uint32_t state = TPM_TIS_STATE_IDLE;
    uint8_t access = 0;
    uint32_t sts = 0;
    uint32_t iface_id = 0;
    uint32_t inte = 0;
    uint32_t ints = 0;
};

/// The register logic, shared by the ways a board can attach the interface.
struct TPMState {
    MemoryRegion mmio;
    uint8_t buffer[TPM_TIS_BUFFER_MAX] = {};
    uint16_t rw_offset = 0;
    uint8_t active_locty = TPM_TIS_NO_LOCALITY;
    uint8_t aborting_locty = TPM_TIS_NO_LOCALITY;
    uint8_t next_locty = TPM_TIS_NO_LOCALITY;
    TPMLocality loc[TPM_TIS_NUM_LOCALITIES];
    IRQ* irq = nullptr;
    uint32_t irq_num = TPM_TIS_IRQ_DEFAULT;
    TPMBackendCmd cmd;
    TPMBackend* be_driver = nullptr;
    TPMVersion be_tpm_version = TPMVersion::Unspec;
    size_t be_buffer_size = 0;
    bool ppi_enabled = false;
    TPMPPI ppi;
};

bool tpm_tis_locality_valid(uint8_t l) { return l < TPM_TIS_NUM_LOCALITIES; }

uint8_t tpm_tis_locality_from_addr(hwaddr addr) { return uint8_t((addr >> TPM_TIS_LOCALITY_SHIFT) & 0x7); }

/// Sets the status to `flags`, keeping only selfTestDone and the TPM family.
void tpm_tis_sts_set(TPMLocality* l, uint32_t flags) {
    l->sts &= TPM_TIS_STS_SELFTEST_DONE | TPM_TIS_STS_TPM_FAMILY_MASK;
    l->sts |= flags;
}

/// Whether the back end has the buffer. Until the command completes, no locality may touch it: the one that
/// sent it may have given up the TPM, and another may be active.
bool tpm_tis_executing(const TPMState* s) {
    for (const TPMLocality& l : s->loc) {
        if (l.state == TPM_TIS_STATE_EXECUTION) {
            return true;
        }
    }
    return false;
}

void tpm_tis_request_completed(TPMState* s, int ret);

/// Sends the command that the active locality has written to the back end: as many bytes as its length field
/// says, since a TPM reads no more and would take what follows for the start of the next command. One that the
/// buffer does not hold whole (shorter than its header or than its length, or emptied by an abort) a TPM would
/// wait for the rest of for ever, with the back end's worker, and the machine at its next reset: it fails at
/// once, with the fatal-error response, as a command that the back end could not execute does.
void tpm_tis_tpm_send(TPMState* s, uint8_t locty) {
    tpm_util_show_buffer(s->buffer, s->be_buffer_size, "To TPM");
    s->loc[locty].state = TPM_TIS_STATE_EXECUTION;
    const uint32_t length = s->rw_offset >= TPM_HEADER_SIZE ? tpm_cmd_get_size(s->buffer) : 0;
    s->cmd = {
        .locty = locty,
        .in = s->buffer,
        .in_len = std::min<uint32_t>(s->rw_offset, length),
        .out = s->buffer,
        .out_len = uint32_t(s->be_buffer_size),
    };
    if (length < TPM_HEADER_SIZE || length > s->rw_offset) {
        tpm_util_write_fatal_error_response(s->buffer, s->be_buffer_size);
        tpm_tis_request_completed(s, 0);
        return;
    }
    tpm_backend_deliver_request(s->be_driver, &s->cmd);
}

void tpm_tis_raise_irq(TPMState* s, uint8_t locty, uint32_t irqmask) {
    if (!tpm_tis_locality_valid(locty)) {
        return;
    }
    if ((s->loc[locty].inte & TPM_TIS_INT_ENABLED) && (s->loc[locty].inte & irqmask)) {
        trace_tpm_tis_raise_irq(irqmask);
        zova_irq_raise(s->irq);
        s->loc[locty].ints |= irqmask;
    }
}

/// Whether a locality other than `locty` asks for use.
bool tpm_tis_check_request_use_except(const TPMState* s, uint8_t locty) {
    for (uint8_t l = 0; l < TPM_TIS_NUM_LOCALITIES; l++) {
        if (l != locty && (s->loc[l].access & TPM_TIS_ACCESS_REQUEST_USE)) {
            return true;
        }
    }
    return false;
}

void tpm_tis_new_active_locality(TPMState* s, uint8_t new_active_locty) {
    const bool change = s->active_locty != new_active_locty;
    if (change && tpm_tis_locality_valid(s->active_locty)) {
        const bool is_seize =
            tpm_tis_locality_valid(new_active_locty) && (s->loc[new_active_locty].access & TPM_TIS_ACCESS_SEIZE);
        TPMLocality& old = s->loc[s->active_locty];
        if (is_seize) {
            old.access &= uint8_t(~TPM_TIS_ACCESS_ACTIVE_LOCALITY);
            old.access |= TPM_TIS_ACCESS_BEEN_SEIZED;
        } else {
            old.access &= uint8_t(~(TPM_TIS_ACCESS_ACTIVE_LOCALITY | TPM_TIS_ACCESS_REQUEST_USE));
        }
    }
    s->active_locty = new_active_locty;
    trace_tpm_tis_new_active_locality(int(s->active_locty));
    if (tpm_tis_locality_valid(new_active_locty)) {
        s->loc[new_active_locty].access |= TPM_TIS_ACCESS_ACTIVE_LOCALITY;
        s->loc[new_active_locty].access &= uint8_t(~(TPM_TIS_ACCESS_REQUEST_USE | TPM_TIS_ACCESS_SEIZE));
    }
    if (change) {
        tpm_tis_raise_irq(s, s->active_locty, TPM_TIS_INT_LOCALITY_CHANGED);
    }
}

/// Ends an abort: the buffer is emptied and the next locality becomes active.
void tpm_tis_abort(TPMState* s) {
    s->rw_offset = 0;
    trace_tpm_tis_abort(int(s->next_locty));
    // The locality that aborted its own command is ready for the next one.
    if (s->aborting_locty == s->next_locty) {
        TPMLocality& l = s->loc[s->aborting_locty];
        l.state = TPM_TIS_STATE_READY;
        tpm_tis_sts_set(&l, TPM_TIS_STS_COMMAND_READY);
        tpm_tis_raise_irq(s, s->aborting_locty, TPM_TIS_INT_COMMAND_READY);
    }
    tpm_tis_new_active_locality(s, s->next_locty);
    s->next_locty = TPM_TIS_NO_LOCALITY;
    s->aborting_locty = TPM_TIS_NO_LOCALITY;
}

/// Aborts the command of `locty` in favour of `newlocty`. A command that the back end is executing is
/// cancelled, and the abort ends when it completes.
void tpm_tis_prep_abort(TPMState* s, uint8_t locty, uint8_t newlocty) {
    assert(tpm_tis_locality_valid(newlocty));
    s->aborting_locty = locty;
    s->next_locty = newlocty;
    if (tpm_tis_executing(s)) {
        tpm_backend_cancel_cmd(s->be_driver);
        return;
    }
    tpm_tis_abort(s);
}

void tpm_tis_request_completed(TPMState* s, int) {
    const uint8_t locty = s->cmd.locty;
    if (s->cmd.selftest_done) {
        for (TPMLocality& l : s->loc) {
            l.sts |= TPM_TIS_STS_SELFTEST_DONE;
        }
    }
    tpm_tis_sts_set(&s->loc[locty], TPM_TIS_STS_VALID | TPM_TIS_STS_DATA_AVAILABLE);
    s->loc[locty].state = TPM_TIS_STATE_COMPLETION;
    s->rw_offset = 0;
    tpm_util_show_buffer(s->buffer, s->be_buffer_size, "From TPM");
    if (tpm_tis_locality_valid(s->next_locty)) {
        tpm_tis_abort(s);
    }
    tpm_tis_raise_irq(s, locty, TPM_TIS_INT_DATA_AVAILABLE | TPM_TIS_INT_STS_VALID);
}

/// The length of the response, as its header says, within the buffer.
uint16_t tpm_tis_response_length(const TPMState* s) {
    return uint16_t(std::min<size_t>(tpm_cmd_get_size(s->buffer), s->be_buffer_size));
}

uint32_t tpm_tis_data_read(TPMState* s, uint8_t locty) {
    TPMLocality& l = s->loc[locty];
    if (!(l.sts & TPM_TIS_STS_DATA_AVAILABLE) || tpm_tis_executing(s)) {
        return TPM_TIS_NO_DATA_BYTE;
    }
    const uint16_t len = tpm_tis_response_length(s);
    const uint32_t ret = s->buffer[s->rw_offset++];
    if (s->rw_offset >= len) {
        // The whole response has been read.
        tpm_tis_sts_set(&l, TPM_TIS_STS_VALID);
        tpm_tis_raise_irq(s, locty, TPM_TIS_INT_STS_VALID);
    }
    trace_tpm_tis_data_read(ret, int(s->rw_offset - 1));
    return ret;
}

uint32_t tpm_tis_intf_capability(const TPMState* s) {
    switch (s->be_tpm_version) {
    case TPMVersion::Unspec: return 0;
    case TPMVersion::V1_2: return TPM_TIS_CAPABILITIES_SUPPORTED1_2;
    case TPMVersion::V2_0: return TPM_TIS_CAPABILITIES_SUPPORTED2_0;
    }
    return 0;
}

uint64_t tpm_tis_mmio_read(TPMState* s, hwaddr addr, unsigned size);

void tpm_tis_dump_state(TPMState* s, hwaddr addr) {
    static constexpr hwaddr regs[] = {
        TPM_TIS_REG_ACCESS,          TPM_TIS_REG_INT_ENABLE, TPM_TIS_REG_INT_VECTOR, TPM_TIS_REG_INT_STATUS,
        TPM_TIS_REG_INTF_CAPABILITY, TPM_TIS_REG_STS,        TPM_TIS_REG_DID_VID,    TPM_TIS_REG_RID,
    };
    // The guest asks for it, so it goes to the log, in one block, and only while guest errors are logged.
    if (!log_enabled(LOGMASK_GUEST_ERRORS)) {
        return;
    }
    FILE* out = log_acquire_file();
    if (!out) {
        return;
    }
    const uint8_t locty = tpm_tis_locality_from_addr(addr);
    const hwaddr base = addr & ~hwaddr{0xfff};
    fprintf(out,
            "tpm_tis: active locality      : %d\n"
            "tpm_tis: state of locality %d : %d\n"
            "tpm_tis: register dump:\n",
            s->active_locty, locty, int(s->loc[locty].state));
    for (hwaddr reg : regs) {
        fprintf(out, "tpm_tis: 0x%04x : 0x%08x\n", unsigned(reg), unsigned(tpm_tis_mmio_read(s, base + reg, 4)));
    }
    fprintf(out,
            "tpm_tis: r/w offset    : %d\n"
            "tpm_tis: result buffer : ",
            s->rw_offset);
    const uint16_t len = tpm_tis_response_length(s);
    for (uint16_t idx = 0; idx < len; idx++) {
        fprintf(out, "%c%02x%s", s->rw_offset == idx ? '>' : ' ', s->buffer[idx],
                ((idx & 0xf) == 0xf) ? "\ntpm_tis:                 " : "");
    }
    fprintf(out, "\n");
    log_release_file(out);
}

uint64_t tpm_tis_mmio_read(TPMState* s, hwaddr addr, unsigned size) {
    const uint8_t locty = tpm_tis_locality_from_addr(addr);
    const hwaddr offset = addr & 0xffc;
    unsigned shift = (addr & 0x3) * 8;
    uint32_t val = 0xffffffff;

    if (tpm_backend_had_startup_error(s->be_driver)) {
        return 0;
    }
    TPMLocality& l = s->loc[locty];
    switch (offset) {
    case TPM_TIS_REG_ACCESS:
        val = l.access & uint8_t(~TPM_TIS_ACCESS_SEIZE);
        if (tpm_tis_check_request_use_except(s, locty)) {
            val |= TPM_TIS_ACCESS_PENDING_REQUEST;
        }
        if (!tpm_backend_get_tpm_established_flag(s->be_driver)) {
            val |= TPM_TIS_ACCESS_TPM_ESTABLISHMENT;
        }
        break;
    case TPM_TIS_REG_INT_ENABLE: val = l.inte; break;
    case TPM_TIS_REG_INT_VECTOR: val = s->irq_num; break;
    case TPM_TIS_REG_INT_STATUS: val = l.ints; break;
    case TPM_TIS_REG_INTF_CAPABILITY: val = tpm_tis_intf_capability(s); break;
    case TPM_TIS_REG_STS:
        if (s->active_locty == locty) {
            uint32_t avail;
            if (tpm_tis_executing(s)) {
                avail = 0;
            } else if (l.sts & TPM_TIS_STS_DATA_AVAILABLE) {
                avail = tpm_tis_response_length(s) - s->rw_offset;
            } else {
                avail = uint32_t(s->be_buffer_size - s->rw_offset);
                // A one-byte read must not show 0x100 free bytes as none.
                if (size == 1 && avail > 0xff) {
                    avail = 0xff;
                }
            }
            val = (avail << 8) | l.sts;
        }
        break;
    case TPM_TIS_REG_DATA_FIFO:
    case TPM_TIS_REG_DATA_XFIFO ... TPM_TIS_REG_DATA_XFIFO_END:
        if (s->active_locty == locty) {
            // Successive bytes of the response, however the access is aligned; never past the register.
            const unsigned count = std::min(size, 4 - unsigned(addr & 0x3));
            val = 0;
            for (unsigned i = 0; i < count; i++) {
                const uint32_t v =
                    l.state == TPM_TIS_STATE_COMPLETION ? tpm_tis_data_read(s, locty) : TPM_TIS_NO_DATA_BYTE;
                val |= v << (8 * i);
            }
            shift = 0;
        }
        break;
    case TPM_TIS_REG_INTERFACE_ID: val = l.iface_id; break;
    case TPM_TIS_REG_DID_VID: val = (TPM_TIS_TPM_DID << 16) | TPM_TIS_TPM_VID; break;
    case TPM_TIS_REG_RID: val = TPM_TIS_TPM_RID; break;
    case TPM_TIS_REG_DEBUG: tpm_tis_dump_state(s, addr); break;
    default: break;
    }
    if (shift) {
        val >>= shift;
    }
    trace_tpm_tis_mmio_read(int(size), uint64_t(addr), uint64_t(val));
    return val;
}

void tpm_tis_write_access(TPMState* s, uint8_t locty, uint32_t val) {
    if (val & TPM_TIS_ACCESS_SEIZE) {
        val &= ~(TPM_TIS_ACCESS_REQUEST_USE | TPM_TIS_ACCESS_ACTIVE_LOCALITY);
    }
    uint8_t active_locty = s->active_locty;
    bool set_new_locty = true;

    if (val & TPM_TIS_ACCESS_ACTIVE_LOCALITY) {
        if (s->active_locty == locty) {
            trace_tpm_tis_mmio_write_release_locty(int(locty));
            uint8_t newlocty = TPM_TIS_NO_LOCALITY;
            // The highest locality that asks for use comes next.
            for (int c = TPM_TIS_NUM_LOCALITIES - 1; c >= 0; c--) {
                if (s->loc[c].access & TPM_TIS_ACCESS_REQUEST_USE) {
                    trace_tpm_tis_mmio_write_locty_req_use(c);
                    newlocty = uint8_t(c);
                    break;
                }
            }
            trace_tpm_tis_mmio_write_next_locty(int(newlocty));
            if (tpm_tis_locality_valid(newlocty)) {
                set_new_locty = false;
                tpm_tis_prep_abort(s, locty, newlocty);
            } else {
                active_locty = TPM_TIS_NO_LOCALITY;
            }
        } else {
            // Not the active locality: it gives up its request.
            s->loc[locty].access &= uint8_t(~TPM_TIS_ACCESS_REQUEST_USE);
        }
    }
    if (val & TPM_TIS_ACCESS_BEEN_SEIZED) {
        s->loc[locty].access &= uint8_t(~TPM_TIS_ACCESS_BEEN_SEIZED);
    }
    if (val & TPM_TIS_ACCESS_SEIZE) {
        // Only a locality above the active one may seize, and only while none above it has seized.
        if (!tpm_tis_locality_valid(s->active_locty) || locty > s->active_locty) {
            bool higher_seize = false;
            for (int l = locty + 1; l < TPM_TIS_NUM_LOCALITIES; l++) {
                if (s->loc[l].access & TPM_TIS_ACCESS_SEIZE) {
                    higher_seize = true;
                    break;
                }
            }
            if (!(s->loc[locty].access & TPM_TIS_ACCESS_SEIZE) && !higher_seize) {
                for (int l = 0; l < locty; l++) {
                    s->loc[l].access &= uint8_t(~TPM_TIS_ACCESS_SEIZE);
                }
                s->loc[locty].access |= TPM_TIS_ACCESS_SEIZE;
                trace_tpm_tis_mmio_write_locty_seized(int(locty), int(s->active_locty));
                trace_tpm_tis_mmio_write_init_abort();
                set_new_locty = false;
                tpm_tis_prep_abort(s, s->active_locty, locty);
            }
        }
    }
    if ((val & TPM_TIS_ACCESS_REQUEST_USE) && s->active_locty != locty) {
        if (tpm_tis_locality_valid(s->active_locty)) {
            s->loc[locty].access |= TPM_TIS_ACCESS_REQUEST_USE;
        } else {
            // Nobody holds the TPM: take it at once.
            active_locty = locty;
        }
    }
    if (set_new_locty) {
        tpm_tis_new_active_locality(s, active_locty);
    }
}

void tpm_tis_write_int_status(TPMState* s, uint8_t locty, uint32_t val) {
    TPMLocality& l = s->loc[locty];
    if ((val & TPM_TIS_INTERRUPTS_SUPPORTED) && (l.ints & TPM_TIS_INTERRUPTS_SUPPORTED)) {
        l.ints &= ~val;
        if (l.ints == 0) {
            zova_irq_lower(s->irq);
            trace_tpm_tis_mmio_write_lowering_irq();
        }
    }
    l.ints &= ~(val & TPM_TIS_INTERRUPTS_SUPPORTED);
}

void tpm_tis_write_sts(TPMState* s, uint8_t locty, uint32_t val) {
    TPMLocality& l = s->loc[locty];
    if (s->be_tpm_version == TPMVersion::V2_0) {
        // Only a TPM 2.0 knows these two bits.
        if (val & TPM_TIS_STS_COMMAND_CANCEL) {
            if (l.state == TPM_TIS_STATE_EXECUTION) {
                tpm_backend_cancel_cmd(s->be_driver);
            }
        }
        if (val & TPM_TIS_STS_RESET_ESTABLISHMENT_BIT) {
            if (locty == 3 || locty == 4) {
                tpm_backend_reset_tpm_established_flag(s->be_driver, locty);
            }
        }
    }
    val &= TPM_TIS_STS_COMMAND_READY | TPM_TIS_STS_TPM_GO | TPM_TIS_STS_RESPONSE_RETRY;
    switch (val) {
    case TPM_TIS_STS_COMMAND_READY:
        switch (l.state) {
        case TPM_TIS_STATE_READY: s->rw_offset = 0; break;
        case TPM_TIS_STATE_IDLE:
            // The buffer may still hold what a locality that gave the TPM up without an abort left there: the
            // command starts at its beginning.
            s->rw_offset = 0;
            tpm_tis_sts_set(&l, TPM_TIS_STS_COMMAND_READY);
            l.state = TPM_TIS_STATE_READY;
            tpm_tis_raise_irq(s, locty, TPM_TIS_INT_COMMAND_READY);
            break;
        case TPM_TIS_STATE_EXECUTION:
        case TPM_TIS_STATE_RECEPTION:
            // Abort the command and stay the active locality.
            trace_tpm_tis_mmio_write_init_abort();
            tpm_tis_prep_abort(s, locty, locty);
            break;
        case TPM_TIS_STATE_COMPLETION:
            s->rw_offset = 0;
            // Ready for the next command.
            l.state = TPM_TIS_STATE_READY;
            if (!(l.sts & TPM_TIS_STS_COMMAND_READY)) {
                tpm_tis_sts_set(&l, TPM_TIS_STS_COMMAND_READY);
                tpm_tis_raise_irq(s, locty, TPM_TIS_INT_COMMAND_READY);
            }
            l.sts &= ~TPM_TIS_STS_DATA_AVAILABLE;
            break;
        }
        break;
    case TPM_TIS_STS_TPM_GO:
        if (l.state == TPM_TIS_STATE_RECEPTION && !(l.sts & TPM_TIS_STS_EXPECT) && !tpm_tis_executing(s)) {
            tpm_tis_tpm_send(s, locty);
        }
        break;
    case TPM_TIS_STS_RESPONSE_RETRY:
        if (l.state == TPM_TIS_STATE_COMPLETION) {
            s->rw_offset = 0;
            tpm_tis_sts_set(&l, TPM_TIS_STS_VALID | TPM_TIS_STS_DATA_AVAILABLE);
        }
        break;
    default: break;  // None, or more than one.
    }
}

void tpm_tis_write_fifo(TPMState* s, hwaddr addr, uint8_t locty, uint64_t val, unsigned size) {
    TPMLocality& l = s->loc[locty];
    if (l.state == TPM_TIS_STATE_IDLE || l.state == TPM_TIS_STATE_EXECUTION || l.state == TPM_TIS_STATE_COMPLETION ||
        tpm_tis_executing(s)) {
        return;
    }
    trace_tpm_tis_mmio_write_data2send(val, int(size));
    if (l.state == TPM_TIS_STATE_READY) {
        l.state = TPM_TIS_STATE_RECEPTION;
        tpm_tis_sts_set(&l, TPM_TIS_STS_EXPECT | TPM_TIS_STS_VALID);
    }
    // The bytes of the register from the accessed one on, lowest first.
    val >>= (addr & 0x3) * 8;
    unsigned count = std::min(size, 4 - unsigned(addr & 0x3));
    while ((l.sts & TPM_TIS_STS_EXPECT) && count > 0) {
        if (s->rw_offset >= s->be_buffer_size) {
            // Another locality filled the buffer while this one's command was half written: it is full.
            tpm_tis_sts_set(&l, TPM_TIS_STS_VALID);
            break;
        }
        s->buffer[s->rw_offset++] = uint8_t(val);
        val >>= 8;
        count--;
        if (s->rw_offset >= s->be_buffer_size) {
            // The buffer is full: whatever else comes is dropped.
            tpm_tis_sts_set(&l, TPM_TIS_STS_VALID);
        }
    }
    // Once the length field is in, expect is clear when the whole command is.
    if ((l.sts & TPM_TIS_STS_EXPECT) && s->rw_offset > 5) {
        const bool was_valid = l.sts & TPM_TIS_STS_VALID;
        const uint16_t len = uint16_t(tpm_cmd_get_size(s->buffer));
        if (len > s->rw_offset) {
            tpm_tis_sts_set(&l, TPM_TIS_STS_EXPECT | TPM_TIS_STS_VALID);
        } else {
            tpm_tis_sts_set(&l, TPM_TIS_STS_VALID);
        }
        if (!was_valid) {
            tpm_tis_raise_irq(s, locty, TPM_TIS_INT_STS_VALID);
        }
    }
}

void tpm_tis_mmio_write(TPMState* s, hwaddr addr, uint64_t val, unsigned size) {
    const uint8_t locty = tpm_tis_locality_from_addr(addr);
    const hwaddr offset = addr & 0xffc;
    const unsigned shift = (addr & 0x3) * 8;
    uint32_t mask = size == 1 ? 0xff : (size == 2 ? 0xffff : ~0u);

    trace_tpm_tis_mmio_write(int(size), uint64_t(addr), val);
    if (locty == 4) {
        trace_tpm_tis_mmio_write_locty4();
        return;
    }
    if (tpm_backend_had_startup_error(s->be_driver)) {
        return;
    }
    val &= mask;
    const uint32_t shifted = uint32_t(val << shift);
    mask <<= shift;
    // From here on the mask holds the bits that the access leaves alone.
    mask = ~mask;

    switch (offset) {
    case TPM_TIS_REG_ACCESS: tpm_tis_write_access(s, locty, shifted); break;
    case TPM_TIS_REG_INT_ENABLE:
        if (s->active_locty == locty) {
            s->loc[locty].inte &= mask;
            s->loc[locty].inte |=
                shifted & (TPM_TIS_INT_ENABLED | TPM_TIS_INT_POLARITY_MASK | TPM_TIS_INTERRUPTS_SUPPORTED);
        }
        break;
    case TPM_TIS_REG_INT_VECTOR: break;  // Hard-wired.
    case TPM_TIS_REG_INT_STATUS:
        if (s->active_locty == locty) {
            tpm_tis_write_int_status(s, locty, shifted);
        }
        break;
    case TPM_TIS_REG_STS:
        if (s->active_locty == locty) {
            tpm_tis_write_sts(s, locty, shifted);
        }
        break;
    case TPM_TIS_REG_DATA_FIFO:
    case TPM_TIS_REG_DATA_XFIFO ... TPM_TIS_REG_DATA_XFIFO_END:
        if (s->active_locty == locty) {
            tpm_tis_write_fifo(s, addr, locty, val << shift, size);
        }
        break;
    case TPM_TIS_REG_INTERFACE_ID:
        if (shifted & TPM_TIS_IFACE_ID_INT_SEL_LOCK) {
            for (TPMLocality& l : s->loc) {
                l.iface_id |= TPM_TIS_IFACE_ID_INT_SEL_LOCK;
            }
        }
        break;
    default: break;
    }
}

void tpm_tis_reset(TPMState* s) {
    s->be_tpm_version = tpm_backend_get_tpm_version(s->be_driver);
    s->be_buffer_size = std::min(tpm_backend_get_buffer_size(s->be_driver), TPM_TIS_BUFFER_MAX);
    if (s->ppi_enabled) {
        tpm_ppi_reset_memory(&s->ppi);
    }
    tpm_backend_reset(s->be_driver);

    s->active_locty = TPM_TIS_NO_LOCALITY;
    s->next_locty = TPM_TIS_NO_LOCALITY;
    s->aborting_locty = TPM_TIS_NO_LOCALITY;
    for (TPMLocality& l : s->loc) {
        l.access = TPM_TIS_ACCESS_TPM_REG_VALID_STS;
        switch (s->be_tpm_version) {
        case TPMVersion::Unspec: break;
        case TPMVersion::V1_2:
            l.sts = TPM_TIS_STS_TPM_FAMILY1_2;
            l.iface_id = 0xffffffff;  // No interface identifier in TIS 1.2.
            break;
        case TPMVersion::V2_0:
            l.sts = TPM_TIS_STS_TPM_FAMILY2_0;
            l.iface_id = TPM_TIS_IFACE_ID_SUPPORTED_FLAGS2_0;
            break;
        }
        l.inte = TPM_TIS_INT_POLARITY_LOW_LEVEL;
        l.ints = 0;
        l.state = TPM_TIS_STATE_IDLE;
    }
    s->rw_offset = 0;
    if (tpm_backend_startup_tpm(s->be_driver, s->be_buffer_size) < 0) {
        exit(1);
    }
}

TPMVersion tpm_tis_get_tpm_version(TPMState* s) {
    if (tpm_backend_had_startup_error(s->be_driver)) {
        return TPMVersion::Unspec;
    }
    return tpm_backend_get_tpm_version(s->be_driver);
}

// ---- tpm-tis-device ----

struct TPMStateSysBus : SysBusDevice {
    TPMState state;
};

[[maybe_unused]] inline constexpr ObjectCast<TPMStateSysBus> TPM_TIS_SYSBUS{TYPE_TPM_TIS_SYSBUS};

uint64_t tpm_tis_sysbus_read(TPMStateSysBus* sbdev, hwaddr addr, unsigned size) {
    return tpm_tis_mmio_read(&sbdev->state, addr, size);
}

void tpm_tis_sysbus_write(TPMStateSysBus* sbdev, hwaddr addr, uint64_t val, unsigned size) {
    tpm_tis_mmio_write(&sbdev->state, addr, val, size);
}

constexpr MemoryRegionOps tpm_tis_memory_ops{
    .read = hook<tpm_tis_sysbus_read>,
    .write = hook<tpm_tis_sysbus_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

void tpm_tis_sysbus_request_completed(TPMStateSysBus* sbdev, int ret) { tpm_tis_request_completed(&sbdev->state, ret); }

TPMVersion tpm_tis_sysbus_get_tpm_version(TPMStateSysBus* sbdev) { return tpm_tis_get_tpm_version(&sbdev->state); }

int tpm_tis_pre_save(TPMStateSysBus* sbdev) {
    TPMState* s = &sbdev->state;
    trace_tpm_tis_pre_save(int(s->active_locty), unsigned(s->rw_offset));
    // The command in flight completes before the state is sent, so that its response goes with it.
    tpm_backend_finish_sync(s->be_driver);
    return 0;
}

/// Refuses a stream whose localities or offset would index past the registers or the buffer.
int tpm_tis_post_load(TPMStateSysBus* sbdev, int) {
    const TPMState* s = &sbdev->state;
    const auto locty_ok = [](uint8_t l) { return tpm_tis_locality_valid(l) || l == TPM_TIS_NO_LOCALITY; };
    if (!locty_ok(s->active_locty) || !locty_ok(s->aborting_locty) || !locty_ok(s->next_locty) ||
        s->rw_offset > TPM_TIS_BUFFER_MAX) {
        return -EINVAL;
    }
    for (const TPMLocality& l : s->loc) {
        if (l.state > TPM_TIS_STATE_RECEPTION) {
            return -EINVAL;
        }
        // A full buffer neither expects another byte nor has one left to read: the next would lie past it.
        if (s->rw_offset == TPM_TIS_BUFFER_MAX && (l.sts & (TPM_TIS_STS_EXPECT | TPM_TIS_STS_DATA_AVAILABLE))) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField tpm_tis_locty_fields[] = {
    VMSTATE(TPMLocality, state),  VMSTATE(TPMLocality, inte), VMSTATE(TPMLocality, ints),
    VMSTATE(TPMLocality, access), VMSTATE(TPMLocality, sts),  VMSTATE(TPMLocality, iface_id),
};
constexpr VMStateDescription tpm_tis_locty_vmstate{
    .name = "tpm-tis/locty", .version_id = 0, .fields = tpm_tis_locty_fields};

constexpr VMStateField tpm_tis_sysbus_fields[] = {
    VMSTATE_BUFFER(TPMStateSysBus, state.buffer), VMSTATE(TPMStateSysBus, state.rw_offset),
    VMSTATE(TPMStateSysBus, state.active_locty),  VMSTATE(TPMStateSysBus, state.aborting_locty),
    VMSTATE(TPMStateSysBus, state.next_locty),    VMSTATE_STRUCT(TPMStateSysBus, state.loc, tpm_tis_locty_vmstate),
};
constexpr VMStateDescription tpm_tis_sysbus_vmstate{
    .name = "tpm-tis",
    .version_id = 0,
    .post_load = hook<tpm_tis_post_load>,
    .pre_save = hook<tpm_tis_pre_save>,
    .fields = tpm_tis_sysbus_fields,
};

constexpr Property tpm_tis_sysbus_properties[] = {
    PROPERTY(TPMStateSysBus, state.irq_num, "irq", TPM_TIS_IRQ_DEFAULT),
    PROPERTY(TPMStateSysBus, state.be_driver, "tpmdev"),
    PROPERTY(TPMStateSysBus, state.ppi_enabled, "ppi", false),
};

void tpm_tis_sysbus_reset(TPMStateSysBus* sbdev) { tpm_tis_reset(&sbdev->state); }

void tpm_tis_sysbus_initfn(TPMStateSysBus* sbdev) {
    TPMState* s = &sbdev->state;
    memory_region_init_with_ops(&s->mmio, sbdev, &tpm_tis_memory_ops, sbdev, "tpm-tis-mmio",
                                TPM_TIS_NUM_LOCALITIES_SIZE);
    sysbus_init_mmio(sbdev, &s->mmio);
    sysbus_init_irq(sbdev, &s->irq);
}

void tpm_tis_sysbus_realizefn(TPMStateSysBus* sbdev, Error** errp) {
    if (!tpm_find()) {
        error_set_msg(errp, "at most one TPM device is permitted");
        return;
    }
    if (!sbdev->state.be_driver) {
        error_set_msg(errp, "'tpmdev' property is required");
        return;
    }
    // This device has no physical-presence memory of its own, so "ppi" finds nothing to clear at reset.
}

void tpm_tis_sysbus_class_init(DeviceClass* dc) {
    device_class_set_props(dc, tpm_tis_sysbus_properties);
    dc->vmsd = &tpm_tis_sysbus_vmstate;
    dc->realize = hook<tpm_tis_sysbus_realizefn>;
    dc->reset = hook<tpm_tis_sysbus_reset>;
    dc->categories |= DEVICE_CATEGORY_MISC;
    dc->user_creatable = true;
    auto* tc = TPM_IF_CLASS(dc);
    tc->model = TPM_MODEL_TPM_TIS;
    tc->request_completed = hook<tpm_tis_sysbus_request_completed>;
    tc->get_version = hook<tpm_tis_sysbus_get_tpm_version>;
}

const TypeRegistration<TPMStateSysBus> tpm_tis_sysbus_type{{
    .name = TYPE_TPM_TIS_SYSBUS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<tpm_tis_sysbus_initfn>,
    .class_init = hook<tpm_tis_sysbus_class_init>,
    .interfaces = {TYPE_TPM_IF},
}};

}  // namespace
}  // namespace zova
