// edu: a PCI device to learn driver writing on. It has an identification and a liveness register, a factorial
// that a thread of its own computes, interrupts that the guest raises and acknowledges, and a DMA engine that
// copies between guest memory and a 4 KiB buffer inside the device 100 ms after the guest starts it.

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "machine/device/register_map.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

inline constexpr char TYPE_PCI_EDU_DEVICE[] = "edu";

constexpr uint16_t PCI_DEVICE_ID_EDU = 0x11e8;

constexpr uint32_t EDU_ID = 0x010000ed;
constexpr uint32_t FACT_IRQ = 0x00000001;
constexpr uint32_t DMA_IRQ = 0x00000100;

constexpr uint32_t EDU_STATUS_COMPUTING = 0x01;
constexpr uint32_t EDU_STATUS_IRQFACT = 0x80;

constexpr uint64_t EDU_DMA_RUN = 0x1;
constexpr uint64_t EDU_DMA_DIR_MASK = 0x2;
constexpr uint64_t EDU_DMA_FROM_PCI = 0;
constexpr uint64_t EDU_DMA_IRQ = 0x4;

constexpr hwaddr EDU_DMA_REGISTERS = 0x80;

constexpr uint64_t DMA_START = 0x40000;
constexpr uint64_t DMA_SIZE = 4096;

struct EduState : PCIDevice {
    MemoryRegion mmio;

    ZovaThread thread;
    ZovaMutex thr_mutex;
    ZovaCond thr_cond;
    bool stopping = false;

    uint32_t liveness = 0;
    uint32_t fact = 0;
    std::atomic<uint32_t> status{0};
    uint32_t irq_status = 0;
    // Raises the factorial interrupt for the thread, which never takes the global lock: exit joins the thread
    // while holding it.
    BottomHalfPtr fact_irq_bh;

    uint64_t dma_src = 0;
    uint64_t dma_dst = 0;
    uint64_t dma_cnt = 0;
    uint64_t dma_cmd = 0;
    Timer dma_timer;
    uint8_t dma_buf[DMA_SIZE] = {};
    uint64_t dma_mask = 0;
};

bool edu_msi_enabled(EduState* s) { return msi_enabled(s); }

void edu_signal_irq(EduState* s) {
    if (edu_msi_enabled(s)) {
        msi_notify(s, 0);
    } else {
        pci_set_irq(s, 1);
    }
}

void edu_raise_irq(EduState* s, uint32_t val) {
    s->irq_status |= val;
    if (s->irq_status) {
        edu_signal_irq(s);
    }
}

void edu_lower_irq(EduState* s, uint32_t val) {
    s->irq_status &= ~val;
    if (!s->irq_status && !edu_msi_enabled(s)) {
        pci_set_irq(s, 0);
    }
}

// Whether [addr, addr + size) lies in the buffer window; an empty or wrapping range does not.
bool edu_check_range(uint64_t addr, uint64_t size) {
    const uint64_t end = addr + size;
    if (addr >= DMA_START && addr <= DMA_START + DMA_SIZE - 1 && end > addr && end <= DMA_START + DMA_SIZE) {
        return true;
    }
    error_report_msg("EDU: DMA range 0x%016" PRIx64 "-0x%016" PRIx64 " out of bounds (0x%016" PRIx64 "-0x%016" PRIx64
                     ")!",
                     addr, end - 1, DMA_START, DMA_START + DMA_SIZE - 1);
    return false;
}

uint64_t edu_clamp_addr(const EduState* s, uint64_t addr) {
    const uint64_t res = addr & s->dma_mask;
    if (addr != res) {
        // On standard error: standard output may carry a monitor, a console or the test protocol.
        error_print_fmt("EDU: clamping DMA %#.16" PRIx64 " to %#.16" PRIx64 "!\n", addr, res);
    }
    return res;
}

void edu_dma_timer(EduState* s) {
    if (!(s->dma_cmd & EDU_DMA_RUN)) {
        return;
    }
    // A range outside the buffer is refused: the run bit clears and nothing is copied.
    if ((s->dma_cmd & EDU_DMA_DIR_MASK) == EDU_DMA_FROM_PCI) {
        if (edu_check_range(s->dma_dst, s->dma_cnt)) {
            const uint64_t dst = s->dma_dst - DMA_START;
            pci_dma_read(s, edu_clamp_addr(s, s->dma_src), s->dma_buf + dst, s->dma_cnt);
        }
    } else {
        if (edu_check_range(s->dma_src, s->dma_cnt)) {
            const uint64_t src = s->dma_src - DMA_START;
            pci_dma_write(s, edu_clamp_addr(s, s->dma_dst), s->dma_buf + src, s->dma_cnt);
        }
    }
    s->dma_cmd &= ~EDU_DMA_RUN;
    if (s->dma_cmd & EDU_DMA_IRQ) {
        edu_raise_irq(s, DMA_IRQ);
    }
}

// ---- Registers ----
//
// The identification, liveness, factorial and interrupt registers are 32 bits wide and taken only in 4 bytes; the
// DMA registers from 0x80 are 64 bits wide and taken in 4 or 8. Other offsets read all ones and ignore writes.

uint64_t edu_liveness_invert(EduState*, hwaddr, uint64_t value) { return ~value; }

uint64_t edu_fact_read(EduState* s, hwaddr, uint64_t) {
    LockGuard guard(s->thr_mutex);
    return s->fact;
}

void edu_fact_write(EduState* s, hwaddr, uint64_t, uint64_t value) {
    if (s->status.load() & EDU_STATUS_COMPUTING) {
        return;
    }
    // The thread only clears the computing bit, so it cannot be set again between the check and here.
    LockGuard guard(s->thr_mutex);
    s->fact = uint32_t(value);
    s->status.fetch_or(EDU_STATUS_COMPUTING);
    zova_cond_signal(&s->thr_cond);
}

uint64_t edu_status_read(EduState* s, hwaddr, uint64_t) { return s->status.load(); }

void edu_status_write(EduState* s, hwaddr, uint64_t, uint64_t value) {
    if (value & EDU_STATUS_IRQFACT) {
        s->status.fetch_or(EDU_STATUS_IRQFACT);
    } else {
        s->status.fetch_and(~EDU_STATUS_IRQFACT);
    }
}

uint64_t edu_irq_status_read(EduState* s, hwaddr, uint64_t) { return s->irq_status; }

void edu_irq_raise_write(EduState* s, hwaddr, uint64_t, uint64_t value) { edu_raise_irq(s, uint32_t(value)); }

void edu_irq_ack_write(EduState* s, hwaddr, uint64_t, uint64_t value) { edu_lower_irq(s, uint32_t(value)); }

uint64_t edu_dma_cmd_read(EduState* s, hwaddr, uint64_t) { return s->dma_cmd; }

// A command without the run bit is dropped; one with it starts the transfer 100 ms on.
void edu_dma_cmd_write(EduState* s, hwaddr, uint64_t, uint64_t value) {
    if (!(value & EDU_DMA_RUN)) {
        return;
    }
    s->dma_cmd = value;
    timer_arm(&s->dma_timer, zova_clock_now_ms(ZovaClockType::Virtual) + 100);
}

// A transfer that waits for its start keeps its registers.
bool edu_write_allowed(EduState* s, hwaddr offset) { return offset < EDU_DMA_REGISTERS || !(s->dma_cmd & EDU_DMA_RUN); }

void edu_log_nothing(const char*, hwaddr, bool) {}

constexpr RegisterRow<EduState, uint64_t> edu_rows[] = {
    {.offset = 0x00, .name = "ID", .reset = EDU_ID},
    {.offset = 0x04,
     .name = "LIVENESS",
     .field = register_field64<&EduState::liveness>,
     .pre_write = edu_liveness_invert},
    {.offset = 0x08, .name = "FACTORIAL", .post_write = edu_fact_write, .post_read = edu_fact_read},
    {.offset = 0x20, .name = "STATUS", .post_write = edu_status_write, .post_read = edu_status_read},
    {.offset = 0x24, .name = "INTERRUPT_STATUS", .post_read = edu_irq_status_read},
    {.offset = 0x60, .name = "INTERRUPT_RAISE", .no_read = true, .post_write = edu_irq_raise_write},
    {.offset = 0x64, .name = "INTERRUPT_ACK", .no_read = true, .post_write = edu_irq_ack_write},
    {.offset = EDU_DMA_REGISTERS + 0x00, .name = "DMA_SOURCE", .field = register_field64<&EduState::dma_src>},
    {.offset = EDU_DMA_REGISTERS + 0x08, .name = "DMA_DESTINATION", .field = register_field64<&EduState::dma_dst>},
    {.offset = EDU_DMA_REGISTERS + 0x10, .name = "DMA_COUNT", .field = register_field64<&EduState::dma_cnt>},
    {.offset = EDU_DMA_REGISTERS + 0x18,
     .name = "DMA_COMMAND",
     .post_write = edu_dma_cmd_write,
     .post_read = edu_dma_cmd_read},
};
static_assert(register_rows_valid(edu_rows));

constexpr RegisterMap<EduState, uint64_t> edu_map{
    .rows = edu_rows,
    .bad_read_value = ~uint64_t{0},
    .write_allowed = edu_write_allowed,
    .log_bad_offset = edu_log_nothing,
};

// Whether the block takes an access of this size at this offset.
bool edu_access_size_ok(hwaddr addr, unsigned size) {
    return addr < EDU_DMA_REGISTERS ? size == 4 : size == 4 || size == 8;
}

uint64_t edu_mmio_read(EduState* s, hwaddr addr, unsigned size) {
    if (!edu_access_size_ok(addr, size)) {
        return ~uint64_t{0};
    }
    return register_map_read(edu_map, s, addr, size);
}

void edu_mmio_write(EduState* s, hwaddr addr, uint64_t val, unsigned size) {
    if (edu_access_size_ok(addr, size)) {
        register_map_write(edu_map, s, addr, val, size);
    }
}

constexpr MemoryRegionOps edu_mmio_ops{
    .read = hook<edu_mmio_read>,
    .write = hook<edu_mmio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

void edu_fact_thread(EduState* s) {
    while (true) {
        s->thr_mutex.lock();
        while ((s->status.load() & EDU_STATUS_COMPUTING) == 0 && !s->stopping) {
            zova_cond_wait(&s->thr_cond, &s->thr_mutex);
        }
        if (s->stopping) {
            s->thr_mutex.unlock();
            break;
        }
        const uint32_t val = s->fact;
        s->thr_mutex.unlock();

        // Once the product has 32 factors of two it is 0 and stays so, which takes at most 64 steps: stopping
        // there gives the same result as going on to 1, and a huge request no longer keeps the thread (and an
        // exit that joins it) busy for billions of steps.
        uint32_t ret = 1;
        for (uint32_t n = val; n > 0 && ret != 0; n--) {
            ret *= n;
        }

        s->thr_mutex.lock();
        s->fact = ret;
        s->thr_mutex.unlock();
        s->status.fetch_and(~EDU_STATUS_COMPUTING);

        if (s->status.load() & EDU_STATUS_IRQFACT) {
            bh_schedule(s->fact_irq_bh);
        }
    }
}

void edu_realize(EduState* s, Error** errp) {
    s->config[PCI_INTERRUPT_PIN] = 1;
    if (msi_init(s, 0, 1, true, false, errp) < 0) {
        return;
    }
    timer_setup(&s->dma_timer, ZovaClockType::Virtual, SCALE_MS, {edu_dma_timer, s});
    s->fact_irq_bh = main_loop_bh_create([s] { edu_raise_irq(s, FACT_IRQ); }, "edu_fact_irq", &s->mem_reentrancy_guard);
    zova_thread_create(&s->thread, "edu", {edu_fact_thread, s}, ZOVA_THREAD_JOINABLE);
    memory_region_init_with_ops(&s->mmio, s, &edu_mmio_ops, s, "edu-mmio", 1 * MiB);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
}

void edu_uninit(EduState* s) {
    {
        LockGuard guard(s->thr_mutex);
        s->stopping = true;
    }
    zova_cond_signal(&s->thr_cond);
    zova_thread_join(&s->thread);
    s->fact_irq_bh.reset();
    // A transfer that has not started yet goes with the device.
    timer_cancel(&s->dma_timer);
    timer_deinit(&s->dma_timer);
    msi_uninit(s);
}

void edu_instance_init(EduState* s) {
    s->dma_mask = (1UL << 28) - 1;
    object_property_add_ptr(s, "dma_mask", &s->dma_mask, OBJ_PROP_FLAG_READWRITE);
}

void edu_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    k->realize = hook<edu_realize>;
    k->exit = hook<edu_uninit>;
    k->vendor_id = PCI_VENDOR_ID_BOCHS;
    k->device_id = PCI_DEVICE_ID_EDU;
    k->revision = 0x10;
    k->class_id = PCI_CLASS_OTHERS;
}

const TypeRegistration<EduState> edu_type{{
    .name = TYPE_PCI_EDU_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<edu_instance_init>,
    .class_init = hook<edu_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
