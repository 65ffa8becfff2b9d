// A guest that keeps a virtio queue full from a second CPU as fast as the device empties it, without taking any
// lock of the machine: the first CPU notifies once, and the device must still let the rest of the machine run.
// Built with DEVICE (the virtio device ID), QUEUE (the queue that carries its requests) and CHAIN (the
// descriptors of a request: for a disk, a header and a status byte, of a type that it answers at once), and
// FEATURES (the device's features of the first word that the driver accepts, 0 if not given); with PCI
// defined the device is a modern PCI function, else it is found on the virt board's virtio-mmio transports. The
// test shares guest RAM with it through a file and reads the record at SHARED: the refiller counts completions
// there until the test sets `stop`. RING_SIZE is the queue's size, 128 if not given.
//
// An entropy device (DEVICE 4) is given buffers that it can write when the first CPU notifies, and that turn
// read-only right after, so that the device finds none to write to when its answer comes: the refiller gives
// them back read-only, and each notification makes them writable again.

#include "guest.h"

#ifndef FEATURES
#define FEATURES 0
#endif
#ifndef RING_SIZE
#define RING_SIZE 128
#endif

enum { MMIO_BASE = 0x0a000000, MMIO_STRIDE = 0x200, MMIO_COUNT = 32, SIZE = RING_SIZE, REQUESTS = SIZE / CHAIN };
enum {
    MAGIC = 0x000,
    VERSION = 0x004,
    DEVICE_ID = 0x008,
    DRIVER_FEATURES = 0x020,
    DRIVER_FEATURES_SEL = 0x024,
    QUEUE_SEL = 0x030,
    QUEUE_NUM_MAX = 0x034,
    QUEUE_NUM = 0x038,
    QUEUE_READY = 0x044,
    QUEUE_NOTIFY = 0x050,
    STATUS = 0x070,
    QUEUE_DESC = 0x080,
    QUEUE_DRIVER = 0x090,
    QUEUE_DEVICE = 0x0a0,
};
enum { ACKNOWLEDGE = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8, NEEDS_RESET = 0x40 };
enum { NO_NOTIFY = 1, NEXT = 1, WRITE = 2 };

struct shared {
    uint64_t completed;
    uint32_t stop;
    uint32_t done;
    uint32_t errors;
    uint32_t kicks;  ///< notifications after the first
};
#define SHARED ((volatile struct shared*)0x47f00000)

struct desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

static struct desc table[SIZE] __attribute__((aligned(4096)));
static struct { uint16_t flags, idx, ring[SIZE], used_event; } avail __attribute__((aligned(4096)));
static struct {
    uint16_t flags, idx;
    struct {
        uint32_t id, len;
    } ring[SIZE];
    uint16_t avail_event;
} used __attribute__((aligned(4096)));
static uint8_t buffers[SIZE][128];
static uintptr_t base;
#ifdef PCI
static uintptr_t notify_address;
#endif
static volatile uint32_t started, refilling;
static volatile uint16_t refilled;

static void put(unsigned offset, uint32_t value) { MMIO32(base + offset) = value; }

#ifdef PCI
#define ECAM 0x4010000000ul
#define BAR_ADDRESS 0x10000000ul
enum {
    COMMON = 1,
    NOTIFY = 2,
    CFG_VENDOR = 0x09,
    // The common configuration's fields.
    DRIVER_FEATURE_SELECT = 0x08,
    DRIVER_FEATURE = 0x0c,
    DEVICE_STATUS = 0x14,
    QUEUE_SELECT = 0x16,
    QUEUE_SIZE = 0x18,
    QUEUE_ENABLE = 0x1c,
    QUEUE_NOTIFY_OFF = 0x1e,
    QUEUE_DESC_PCI = 0x20,
    QUEUE_DRIVER_PCI = 0x28,
    QUEUE_DEVICE_PCI = 0x30,
};

static void notify(void) { *(volatile uint16_t*)notify_address = QUEUE; }
static uint8_t status(void) { return *(volatile uint8_t*)(base + DEVICE_STATUS); }
static void set_status(uint8_t value) { *(volatile uint8_t*)(base + DEVICE_STATUS) = value; }

static void find_device(void) {
    uintptr_t config = 0;
    for (unsigned devfn = 0; devfn < 256 && !config; devfn += 8) {
        const uintptr_t at = ECAM + ((uintptr_t)devfn << 12);
        if (MMIO32(at) == (0x1af4u | (0x1040u + DEVICE) << 16)) {
            config = at;
        }
    }
    CHECK(config != 0);
    uintptr_t common = 0, notify_base = 0;
    uint32_t multiplier = 0;
    unsigned bar = 0;
    for (unsigned cap = *(volatile uint8_t*)(config + 0x34); cap; cap = *(volatile uint8_t*)(config + cap + 1)) {
        if (*(volatile uint8_t*)(config + cap) != CFG_VENDOR) {
            continue;
        }
        const uint8_t type = *(volatile uint8_t*)(config + cap + 3);
        bar = *(volatile uint8_t*)(config + cap + 4);
        const uint32_t offset = MMIO32(config + cap + 8);
        if (type == COMMON && !common) {
            common = BAR_ADDRESS + offset;
        } else if (type == NOTIFY && !notify_base) {
            notify_base = BAR_ADDRESS + offset;
            multiplier = MMIO32(config + cap + 16);
        }
    }
    CHECK(common && notify_base);
    MMIO32(config + 0x10 + 4 * bar) = BAR_ADDRESS;
    MMIO32(config + 0x14 + 4 * bar) = 0;
    *(volatile uint16_t*)(config + 0x04) = 0x6;  // memory and bus master
    base = common;
    set_status(0);
    set_status(ACKNOWLEDGE | DRIVER);
    put(DRIVER_FEATURE_SELECT, 0);
    put(DRIVER_FEATURE, FEATURES);
    put(DRIVER_FEATURE_SELECT, 1);
    put(DRIVER_FEATURE, 1);  // version 1
    set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK);
    CHECK(status() & FEATURES_OK);
    *(volatile uint16_t*)(base + QUEUE_SELECT) = QUEUE;
    CHECK(*(volatile uint16_t*)(base + QUEUE_SIZE) >= SIZE);
    *(volatile uint16_t*)(base + QUEUE_SIZE) = SIZE;
    MMIO64(base + QUEUE_DESC_PCI) = (uintptr_t)table;
    MMIO64(base + QUEUE_DRIVER_PCI) = (uintptr_t)&avail;
    MMIO64(base + QUEUE_DEVICE_PCI) = (uintptr_t)&used;
    notify_address = notify_base + *(volatile uint16_t*)(base + QUEUE_NOTIFY_OFF) * multiplier;
    *(volatile uint16_t*)(base + QUEUE_ENABLE) = 1;
    set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK);
}
#else
static void notify(void) { put(QUEUE_NOTIFY, QUEUE); }
static uint8_t status(void) { return (uint8_t)MMIO32(base + STATUS); }

static void find_device(void) {
    for (unsigned i = 0; i < MMIO_COUNT && !base; i++) {
        const uintptr_t at = MMIO_BASE + i * MMIO_STRIDE;
        if (MMIO32(at + MAGIC) == 0x74726976 && MMIO32(at + DEVICE_ID) == DEVICE) {
            base = at;
        }
    }
    CHECK(base != 0);
    CHECK_EQ(MMIO32(base + VERSION), 2);
    put(STATUS, 0);
    put(STATUS, ACKNOWLEDGE | DRIVER);
    put(DRIVER_FEATURES_SEL, 0);
    put(DRIVER_FEATURES, FEATURES);
    put(DRIVER_FEATURES_SEL, 1);
    put(DRIVER_FEATURES, 1);  // version 1
    put(STATUS, ACKNOWLEDGE | DRIVER | FEATURES_OK);
    CHECK(MMIO32(base + STATUS) & FEATURES_OK);
    put(QUEUE_SEL, QUEUE);
    CHECK(MMIO32(base + QUEUE_NUM_MAX) >= SIZE);
    put(QUEUE_NUM, SIZE);
    put(QUEUE_DESC, (uint32_t)(uintptr_t)table);
    put(QUEUE_DESC + 4, 0);
    put(QUEUE_DRIVER, (uint32_t)(uintptr_t)&avail);
    put(QUEUE_DRIVER + 4, 0);
    put(QUEUE_DEVICE, (uint32_t)(uintptr_t)&used);
    put(QUEUE_DEVICE + 4, 0);
    put(QUEUE_READY, 1);
    put(STATUS, ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK);
}
#endif

static void set_up(void) {
    find_device();
    // Each request is a chain of a few buffers, each of which the device hands on by itself.
    // A disk's request is a header of a type that it does not know, which it answers at once, and a status byte.
    for (unsigned i = 0; i < SIZE; i++) {
        const bool last = i % CHAIN == CHAIN - 1;
        memset(buffers[i], 'a' + i % 26, sizeof buffers[i]);
        table[i] = (struct desc){(uintptr_t)buffers[i], sizeof buffers[i], last ? 0 : NEXT, last ? 0 : i + 1};
        if (DEVICE == 2) {
            table[i].len = last ? 1 : 16;
            table[i].flags |= last ? WRITE : 0;
        }
        // A SCSI adapter's command to a target that is not there, answered at once: the header and the response.
        if (DEVICE == 8) {
            static const uint8_t lun[8] = {1, 5};
            if (!last) {
                memset(buffers[i], 0, sizeof buffers[i]);
                memcpy(buffers[i], lun, sizeof lun);
            }
            table[i].len = last ? 108 : 51;
            table[i].flags |= last ? WRITE : 0;
        }
        // A command of a class or type that the device does not know, answered at once with its status: for the
        // network card's control queue and for the IOMMU, a header and a writable status.
        if (DEVICE == 1 || DEVICE == 23) {
            table[i].len = last ? 4 : 8;
            table[i].flags |= last ? WRITE : 0;
        }
        // A memory device's question about the state of a block at 0, outside its region, answered at once.
        if (DEVICE == 24) {
            if (!last) {
                memset(buffers[i], 0, sizeof buffers[i]);
                buffers[i][0] = 3;
                buffers[i][16] = 1;
            }
            table[i].len = last ? 16 : 24;
            table[i].flags |= last ? WRITE : 0;
        }
    }
    for (unsigned i = 0; i < REQUESTS; i++) {
        avail.ring[i] = (uint16_t)(i * CHAIN);
    }
    __atomic_store_n(&avail.idx, REQUESTS, __ATOMIC_RELEASE);
}

// Gives back every buffer that the device used, until told to stop. It touches nothing but RAM, so that it never
// waits for a lock of the machine: the notifications come from the first CPU.
static void refill(void) {
    uint16_t seen = 0, next = REQUESTS;
    __atomic_store_n(&refilling, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&SHARED->stop, __ATOMIC_ACQUIRE)) {
        const uint16_t now = __atomic_load_n(&used.idx, __ATOMIC_ACQUIRE);
        for (; seen != now; seen++) {
            const uint32_t id = used.ring[seen % SIZE].id;
            if (id >= SIZE || id % CHAIN) {
                SHARED->errors++;
                continue;
            }
            if (DEVICE == 4) {
                __atomic_store_n(&table[id].flags, 0, __ATOMIC_RELAXED);
            }
            avail.ring[next % SIZE] = (uint16_t)id;
            next++;
            SHARED->completed++;
        }
        __atomic_store_n(&avail.idx, next, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&refilled, next, __ATOMIC_RELEASE);
    __atomic_store_n(&SHARED->done, 1, __ATOMIC_RELEASE);
}

// A notification. An entropy device counts the bytes that it can write to as it takes it, and its answer comes
// later: its buffers are writable for the count and read-only by the time the answer is given out.
static void kick(void) {
    if (DEVICE == 4) {
        for (unsigned i = 0; i < SIZE; i++) {
            __atomic_store_n(&table[i].flags, WRITE, __ATOMIC_RELAXED);
        }
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    notify();
    if (DEVICE == 4) {
        for (unsigned i = 0; i < SIZE; i++) {
            __atomic_store_n(&table[i].flags, 0, __ATOMIC_RELAXED);
        }
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    while (!__atomic_load_n(&started, __ATOMIC_ACQUIRE)) {
    }
    refill();
}

int main(void) {
    set_up();
    CHECK(psci_cpu_on(1, _start) == 0);
    __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    // One notification, once the refiller is at work: the device takes what is there and what keeps coming.
    while (!__atomic_load_n(&refilling, __ATOMIC_ACQUIRE)) {
    }
    kick();
    // The device stops when it finds the ring empty for a moment; as a driver must, this CPU notifies again
    // when it has seen no progress for a while and the device asks for notifications.
    uint16_t last = 0;
    uint32_t idle = 0;
    while (!__atomic_load_n(&SHARED->done, __ATOMIC_ACQUIRE)) {
        const uint16_t now = __atomic_load_n(&used.idx, __ATOMIC_ACQUIRE);
        if (now != last) {
            last = now;
            idle = 0;
        } else if (++idle == 100000) {
            idle = 0;
            if (!(__atomic_load_n(&used.flags, __ATOMIC_ACQUIRE) & NO_NOTIFY)) {
                SHARED->kicks++;
                kick();
            }
        }
    }
    // The buffers still out come back too: every request is answered.
    while (__atomic_load_n(&used.idx, __ATOMIC_ACQUIRE) != refilled) {
        kick();
    }
    CHECK_EQ(SHARED->errors, 0);
    CHECK(!(status() & NEEDS_RESET));
    print("refill done: %llu requests, %u notifications after the first\n",
          (unsigned long long)SHARED->completed + REQUESTS, SHARED->kicks);
    return 0;
}
