// Guest loads and stores, translated and run on a CPU whose soft TLB maps their pages, where a device that an access
// reaches changes the TLB in the middle of a block. A block keeps the base of the fast table of loads in a host
// register from one access to the next, and a flush may resize the tables: the loads after it must find their pages
// in the new table. A window of accesses through two base registers keeps both pages' addends: where either page
// needs its slow path, which may change the TLB, the accesses of both after it look their pages up again. An access
// alone at an offset from its base looks the base's page up, and must still reach its own page, across a page's edge
// from the base either way, and across the edge of its own.

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/fields.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_internal.h"
#include "jit/tcg/x86_64/host_features.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/arm/translate/a64_harness.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_BASE = 0x100000, DEVICE_BASE = 0x300000;
constexpr uint64_t PAGE = 0x1000;
constexpr int FRAMES = 4;

/// What the device does at each access.
struct DeviceHooks {
    std::function<void(uint64_t)> write = [](uint64_t) {};
    std::function<uint64_t()> read = [] { return uint64_t{0}; };
};

uint64_t device_read(void* opaque, hwaddr, unsigned) { return static_cast<DeviceHooks*>(opaque)->read(); }

void device_write(void* opaque, hwaddr, uint64_t value, unsigned) { static_cast<DeviceHooks*>(opaque)->write(value); }

constexpr MemoryRegionOps DEVICE_OPS{.read = device_read, .write = device_write, .impl = {.max_access_size = 8}};

/// A cortex-a57 with RAM frames at RAM_BASE and a device page at DEVICE_BASE, which runs `device`'s hooks.
struct A64Access : testing::Test {
    A64Access() {
        a64_test::translator();
        memory_region_init_ram_ptr(&ram, nullptr, "access-ram", frames.size(), frames.data());
        memory_region_attach_subregion(system_address_space.root, RAM_BASE, &ram);
        memory_region_init_with_ops(&device, nullptr, &DEVICE_OPS, &hooks, "access-device", PAGE);
        memory_region_attach_subregion(system_address_space.root, DEVICE_BASE, &device);
        cpu->engine = new EngineCpuState;
        jump_cache_clear(cpu);
        tlb_init(cpu);
        cpu->num_ases = 1;
        cpu_address_space_init(cpu, 0, "access-test", system_address_space.root);
        if (cpu->engine->address_spaces.empty()) {
            tcg_exec_watch_address_space(cpu, cpu->as);
        }
        cpu->can_do_io = 1;
    }
    ~A64Access() override {
        process_queued_cpu_work(cpu);
        memory_region_del_subregion(system_address_space.root, &device);
        memory_region_del_subregion(system_address_space.root, &ram);
        process_queued_cpu_work(cpu);
        memory_listener_remove(&cpu->engine->address_spaces.front());
        tlb_destroy(cpu);
        delete std::exchange(cpu->engine, nullptr);
        object_unref(cpu);
        rcu_drain_callbacks();
        object_unparent(&device);
        object_unparent(&ram);
    }

    static constexpr int MMU_IDX = arm_to_core_mmu_idx(ARMMMUIdx_E10_1);

    void map(uint64_t vaddr, uint64_t paddr) {
        tlb_set_page(cpu, vaddr, paddr, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
    }
    void put(int frame, uint64_t offset, uint64_t value) { std::memcpy(&frames[frame * PAGE + offset], &value, 8); }
    size_t table_size() const { return tlb_size(cpu_tlb(cpu)->fast[MMU_IDX]); }

    /// Runs the words as one block, at EL1.
    void run(const std::vector<uint32_t>& words) {
        const uint8_t* code = nullptr;
        int steps = 0;
        ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps));
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(&cpu->env, code), 0u);
    }

    /// Runs `body` for a vector of 64 bytes, whose helpers' accesses are in the non-secure space, the one address
    /// space here, through the code's MMU index: with the host's byte-masked accesses where it has them, then
    /// without them. The host's features and the vector length are put back after.
    void with_and_without_masked_accesses(const std::function<void(bool masked)>& body) {
        a64_test::Translator& translator = a64_test::translator();
        const struct Restore {
            a64_test::Translator& translator;
            HostFeatures probed = host_features;
            ~Restore() {
                host_features = probed;
                translator.vector_length = 16;
            }
        } restore{translator};
        translator.vector_length = 64;
        cpu->env.sysregs.scr_el3 |= SCR_NS;
        tb_flag::MMUIDX.set(cpu->env.hflags.flags, MMU_IDX);
        for (const bool masked : {true, false}) {
            if (masked && !restore.probed.avx512bw) {
                continue;
            }
            host_features = restore.probed;
            if (!masked) {
                host_features.avx512vl = host_features.avx512bw = host_features.avx512dq = false;
                host_features.avx512vbmi2 = false;
            }
            body(masked);
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    // Two pages for a predicated access of a 64-byte vector, the first in frame 2 and the second in frame 0, and a
    // device page; where in them it starts and which of its bytes are active.
    static constexpr uint64_t VECTOR_PAGES = 0x40001000, VECTOR_DEVICE = 0x50003000;
    struct PredicatedCase {
        const char* what;
        uint64_t address, active;
    };
    static constexpr PredicatedCase PREDICATED_CASES[] = {
        {"no byte", VECTOR_PAGES + 0x100, 0},
        {"the first", VECTOR_PAGES + 0x100, 1},
        {"the first 17", VECTOR_PAGES + 0x100, (uint64_t{1} << 17) - 1},
        {"the first 40", VECTOR_PAGES + 0x108, (uint64_t{1} << 40) - 1},
        {"all", VECTOR_PAGES + 0x100, ~uint64_t{0}},
        {"every other", VECTOR_PAGES + 0x100, 0x5555'5555'aaaa'aaaa},
        {"the last, at the page's end", VECTOR_PAGES + 0xfc0, uint64_t{1} << 63},
        {"the first 40, across the page's edge", VECTOR_PAGES + PAGE - 24, (uint64_t{1} << 40) - 1},
        {"every other, across the page's edge", VECTOR_PAGES + PAGE - 24, 0x5555'5555'aaaa'aaaa},
    };
    void map_vector_pages() {
        map(VECTOR_PAGES, RAM_BASE + 2 * PAGE);
        map(VECTOR_PAGES + PAGE, RAM_BASE);
        tlb_set_page(cpu, VECTOR_DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
    }
    uint8_t* vector_host(uint64_t vaddr) {
        return &frames[(vaddr < VECTOR_PAGES + PAGE ? 2 * PAGE : 0) + vaddr % PAGE];
    }

    BigLockGuard locked;
    GuestRam guest_ram{0x10000, "access-low-ram"};
    std::vector<uint8_t> frames = std::vector<uint8_t>(FRAMES * PAGE);
    MemoryRegion ram, device;
    DeviceHooks hooks;
    ARMCPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
};

TEST_F(A64Access, LoadsAfterAStoreWhoseDeviceResizedTheTablesFindTheirPagesInTheNewOnes) {
    enum : uint32_t {
        LDR_X1_X9 = 0xf9400121,    // ldr x1, [x9]
        STR_X2_X10 = 0xf9000142,   // str x2, [x10]
        LDR_X3_X11 = 0xf9400163,   // ldr x3, [x11]
        STRB_W2_X10 = 0x39000142,  // strb w2, [x10]
        LDR_X4_X9_8 = 0xf9400524,  // ldr x4, [x9, #8]
    };
    // Each in a slot of its own.
    constexpr uint64_t FIRST = 0x40000000, SECOND = 0x40010000, DEVICE = 0x50003000;
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"lone loads", {LDR_X1_X9, STR_X2_X10, LDR_X3_X11}},
        {"a byte store, then a load through the first base again", {LDR_X1_X9, STRB_W2_X10, LDR_X3_X11, LDR_X4_X9_8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tlb_flush(cpu);
        process_queued_cpu_work(cpu);
        // Nine tenths of the slots in use, so that the next flush doubles the table.
        const size_t before = table_size();
        for (size_t i = 0; i < before * 9 / 10; i++) {
            map(0x10000000 + i * PAGE, RAM_BASE);
        }
        map(FIRST, RAM_BASE);
        map(SECOND, RAM_BASE + PAGE);
        tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
        put(0, 0, 0x1111);
        put(0, 8, 0x4444);
        put(1, 0, 0x2222);
        put(2, 0, 0x3333);
        put(2, 8, 0x5555);

        // The device flushes, and the second page moves to another frame, and so does the first.
        uint64_t written = 0;
        hooks.write = [&](uint64_t value) {
            written = value;
            tlb_flush(cpu);
            map(SECOND, RAM_BASE + 2 * PAGE);
            map(FIRST, RAM_BASE + 2 * PAGE);
        };
        cpu->env.xregs[9] = FIRST;
        cpu->env.xregs[10] = DEVICE;
        cpu->env.xregs[11] = SECOND;
        cpu->env.xregs[2] = 0x77;
        cpu->env.xregs[3] = cpu->env.xregs[4] = 0;
        run(c.words);

        EXPECT_EQ(written, 0x77u);
        EXPECT_EQ(table_size(), 2 * before);
        EXPECT_EQ(cpu->env.xregs[1], 0x1111u);
        EXPECT_EQ(cpu->env.xregs[3], 0x3333u);
        if (c.words.size() > 3) {
            EXPECT_EQ(cpu->env.xregs[4], 0x5555u);
        }
    }
}

TEST_F(A64Access, AWindowsTwoPagesLookTheirPagesUpAgainAfterEitherTookItsSlowPath) {
    enum : uint32_t {
        LDR_X1_X9 = 0xf9400121,     // ldr x1, [x9]
        LDR_X2_X10 = 0xf9400142,    // ldr x2, [x10]
        LDR_X3_X9_8 = 0xf9400523,   // ldr x3, [x9, #8]
        LDR_X4_X10_8 = 0xf9400544,  // ldr x4, [x10, #8]
    };
    constexpr uint64_t RAM_PAGE = 0x40000000, DEVICE = 0x50003000;  // in slots of their own
    const std::vector<uint32_t> words = {LDR_X1_X9, LDR_X2_X10, LDR_X3_X9_8, LDR_X4_X10_8};
    for (int frame = 0; frame < FRAMES; frame++) {
        put(frame, 0, 0x100 + frame);
        put(frame, 8, 0x200 + frame);
    }
    struct Case {
        const char* what;
        bool device_first;  ///< x9 holds the device's page, x10 the RAM page; otherwise the other way round.
        uint64_t x1, x2, x3, x4;
    };
    // Each read of the device moves the RAM page on to the next frame.
    const Case cases[] = {
        {"the second page is a device's", false, 0x100, 0, 0x201, 0},
        {"the first page is a device's", true, 0, 0x101, 0, 0x202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tlb_flush(cpu);
        map(RAM_PAGE, RAM_BASE);
        tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
        int reads = 0;
        hooks.read = [&] {
            reads++;
            tlb_flush_page(cpu, RAM_PAGE);
            map(RAM_PAGE, RAM_BASE + reads * PAGE);
            return uint64_t{0};
        };
        cpu->env.xregs[9] = c.device_first ? DEVICE : RAM_PAGE;
        cpu->env.xregs[10] = c.device_first ? RAM_PAGE : DEVICE;
        run(words);
        EXPECT_EQ(reads, 2);
        EXPECT_EQ(cpu->env.xregs[1], c.x1);
        EXPECT_EQ(cpu->env.xregs[2], c.x2);
        EXPECT_EQ(cpu->env.xregs[3], c.x3);
        EXPECT_EQ(cpu->env.xregs[4], c.x4);
    }
}

TEST_F(A64Access, AWindowOfFourPagesLooksThemUpAgainAfterAnyOfThemTookItsSlowPath) {
    // ldr x1, [x9]; ldr x2, [x10]; ldr x3, [x11]; ldr x4, [x12]; then the same at 8 into x5 to x8.
    const std::vector<uint32_t> words = {0xf9400121, 0xf9400142, 0xf9400163, 0xf9400184,
                                         0xf9400525, 0xf9400546, 0xf9400567, 0xf9400588};
    constexpr uint64_t RAM_PAGE = 0x40000000, DEVICE = 0x50003000;  // in slots of their own
    for (int frame = 0; frame < FRAMES; frame++) {
        put(frame, 0, 0x100 + frame);
        put(frame, 8, 0x200 + frame);
    }
    // The device's base in each place; the other three bases hold the RAM page, which each read of the device moves
    // on to the next frame.
    for (int device_base = 0; device_base < 4; device_base++) {
        SCOPED_TRACE(device_base);
        tlb_flush(cpu);
        map(RAM_PAGE, RAM_BASE);
        tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
        int reads = 0;
        hooks.read = [&] {
            reads++;
            tlb_flush_page(cpu, RAM_PAGE);
            map(RAM_PAGE, RAM_BASE + reads * PAGE);
            return uint64_t{0};
        };
        for (int base = 0; base < 4; base++) {
            cpu->env.xregs[9 + base] = base == device_base ? DEVICE : RAM_PAGE;
        }
        run(words);
        EXPECT_EQ(reads, 2);
        // Each load finds the frame that the device's reads before it left.
        for (int n = 0; n < 8; n++) {
            const int base = n % 4, done = (n < 4 ? 0 : 1) + (base > device_base ? 1 : 0);
            const uint64_t expected = base == device_base ? 0 : (n < 4 ? 0x100 : 0x200) + uint64_t(done);
            EXPECT_EQ(cpu->env.xregs[1 + n], expected) << "x" << 1 + n;
        }
    }
}

TEST_F(A64Access, AWindowsAccessesFarApartInItsCodeLookTheirPagesUpAgainAfterEitherTookItsSlowPath) {
    // Between the lookups and the second access of each page lies arithmetic of growing length: off the main line,
    // after a slow path, it is made once on the way to the next access, however long it is.
    enum : uint32_t {
        LDR_X1_X9 = 0xf9400121,     // ldr x1, [x9]
        LDR_X2_X10 = 0xf9400142,    // ldr x2, [x10]
        LDR_X3_X9_8 = 0xf9400523,   // ldr x3, [x9, #8]
        LDR_X4_X10_8 = 0xf9400544,  // ldr x4, [x10, #8]
        ADD_ONE = 0x91000400,       // add xN, xN, #1, with N in both register fields
    };
    constexpr uint64_t RAM_PAGE = 0x40000000, DEVICE = 0x50003000;  // in slots of their own
    constexpr unsigned FIRST_COUNTED = 5, COUNTED = 4;              // x5 to x8
    for (int frame = 0; frame < FRAMES; frame++) {
        put(frame, 0, 0x100 + frame);
        put(frame, 8, 0x200 + frame);
    }
    for (const unsigned adds : {0u, 3u, 6u, 10u, 16u, 28u}) {
        std::vector<uint32_t> words = {LDR_X1_X9, LDR_X2_X10};
        for (unsigned i = 0; i < adds; i++) {
            const uint32_t reg = FIRST_COUNTED + i % COUNTED;
            words.push_back(ADD_ONE | reg << 5 | reg);
        }
        words.push_back(LDR_X3_X9_8);
        words.push_back(LDR_X4_X10_8);
        for (const bool device_first : {false, true}) {
            SCOPED_TRACE(testing::Message() << adds << " additions, the device's page first: " << device_first);
            tlb_flush(cpu);
            map(RAM_PAGE, RAM_BASE);
            tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
            int reads = 0;
            // Each read of the device moves the RAM page on to the next frame.
            hooks.read = [&] {
                reads++;
                tlb_flush_page(cpu, RAM_PAGE);
                map(RAM_PAGE, RAM_BASE + reads * PAGE);
                return uint64_t{0};
            };
            cpu->env.xregs[9] = device_first ? DEVICE : RAM_PAGE;
            cpu->env.xregs[10] = device_first ? RAM_PAGE : DEVICE;
            for (unsigned i = 0; i < COUNTED; i++) {
                cpu->env.xregs[FIRST_COUNTED + i] = 0;
            }
            run(words);
            EXPECT_EQ(reads, 2);
            EXPECT_EQ(cpu->env.xregs[1], device_first ? 0 : 0x100);
            EXPECT_EQ(cpu->env.xregs[2], device_first ? 0x101 : 0);
            EXPECT_EQ(cpu->env.xregs[3], device_first ? 0 : 0x201);
            EXPECT_EQ(cpu->env.xregs[4], device_first ? 0x202 : 0);
            for (unsigned i = 0; i < COUNTED; i++) {
                EXPECT_EQ(cpu->env.xregs[FIRST_COUNTED + i], adds / COUNTED + (i < adds % COUNTED)) << "x" << i + 5;
            }
        }
    }
}

TEST_F(A64Access, AWindowGoesOnAcrossASideExitOnEitherWayAndAfterEitherPageTookItsSlowPath) {
    // The accesses after the side exit's CBNZ take the window's addends as the lookups left them; off the main line,
    // after a slow path, the CBNZ is made again on the way to their own lookups, and leaves the block where it is
    // taken.
    enum : uint32_t {
        LDR_X1_X9 = 0xf9400121,     // ldr x1, [x9]
        LDR_X2_X10 = 0xf9400142,    // ldr x2, [x10]
        CBNZ_X5_OUT = 0xb5000065,   // cbnz x5, out (past the block)
        LDR_X3_X9_8 = 0xf9400523,   // ldr x3, [x9, #8]
        LDR_X4_X10_8 = 0xf9400544,  // ldr x4, [x10, #8]
        UNTOUCHED = 0x5a5a,
    };
    constexpr uint64_t RAM_PAGE = 0x40000000, DEVICE = 0x50003000;  // in slots of their own
    const std::vector<uint32_t> words = {LDR_X1_X9, LDR_X2_X10, CBNZ_X5_OUT, LDR_X3_X9_8, LDR_X4_X10_8};
    constexpr uint64_t OUT = a64_test::PC + 5 * 4;
    for (int frame = 0; frame < FRAMES; frame++) {
        put(frame, 0, 0x100 + frame);
        put(frame, 8, 0x200 + frame);
    }
    struct Case {
        const char* what;
        bool device_first;  ///< x9 holds the device's page, x10 the RAM page; otherwise the other way round.
        bool leaves;        ///< x5 is not zero.
        int reads;
        uint64_t x1, x2, x3, x4;
    };
    // Each read of the device moves the RAM page on to the next frame.
    const Case cases[] = {
        {"the second page is a device's", false, false, 2, 0x100, 0, 0x201, 0},
        {"the second page is a device's, and the branch taken", false, true, 1, 0x100, 0, UNTOUCHED, UNTOUCHED},
        {"the first page is a device's", true, false, 2, 0, 0x101, 0, 0x202},
        {"the first page is a device's, and the branch taken", true, true, 1, 0, 0x101, UNTOUCHED, UNTOUCHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tlb_flush(cpu);
        tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
        int reads = 0;
        hooks.read = [&] {
            reads++;
            tlb_flush_page(cpu, RAM_PAGE);
            map(RAM_PAGE, RAM_BASE + reads * PAGE);
            return uint64_t{0};
        };
        map(RAM_PAGE, RAM_BASE);
        const uint8_t* code = nullptr;
        int steps = 0;
        ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps));
        ASSERT_EQ(steps, 5) << "the block goes on past the branch";
        const std::string ops = a64_test::last_ops_text();
        size_t lookups = 0;
        for (size_t at = ops.find("zova_page_addend"); at != ops.npos; at = ops.find("zova_page_addend", at + 1)) {
            lookups++;
        }
        EXPECT_EQ(lookups, 2u) << "one window across the branch\n" << ops;
        cpu->env.pc = a64_test::PC;
        cpu->env.xregs[9] = c.device_first ? DEVICE : RAM_PAGE;
        cpu->env.xregs[10] = c.device_first ? RAM_PAGE : DEVICE;
        cpu->env.xregs[5] = c.leaves;
        cpu->env.xregs[3] = cpu->env.xregs[4] = UNTOUCHED;
        const uintptr_t result = tcg_tb_exec(&cpu->env, code);
        if (c.leaves) {
            EXPECT_NE(result, 0u);
            EXPECT_EQ(cpu->env.pc, OUT);
        } else {
            EXPECT_EQ(result, 0u);
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(cpu->env.xregs[1], c.x1);
        EXPECT_EQ(cpu->env.xregs[2], c.x2);
        EXPECT_EQ(cpu->env.xregs[3], c.x3);
        EXPECT_EQ(cpu->env.xregs[4], c.x4);
    }
}

TEST_F(A64Access, AnAccessAtAnOffsetFromItsBaseReachesItsOwnPageOnEitherSideOfTheBasesAndAcrossItsEdge) {
    // Three pages in frames of their own, out of order, so that an access through the wrong page's addend reads
    // another frame: the one before the middle one, the middle one and the one after it.
    constexpr uint64_t MIDDLE = 0x40001000;
    const int frame_of[] = {3, 1, 0};
    for (int page = 0; page < 3; page++) {
        map(MIDDLE + (page - 1) * PAGE, RAM_BASE + frame_of[page] * PAGE);
    }
    const auto host = [&](uint64_t vaddr) {
        const uint64_t page = (vaddr - (MIDDLE - PAGE)) / PAGE;
        return &frames[frame_of[page] * PAGE + vaddr % PAGE];
    };
    for (size_t i = 0; i < frames.size(); i++) {
        frames[i] = uint8_t(i * 7 + i / PAGE * 0x31);
    }
    struct Case {
        const char* what;
        uint32_t word;
        uint64_t base;
        int64_t offset;
        unsigned bytes;
        bool store, sign;
    };
    const Case cases[] = {
        {"ldr x1, [x9, #16] into the next page", 0xf9400921, MIDDLE + 0xff8, 16, 8, false, false},
        {"ldur x1, [x9, #-16] into the page before", 0xf85f0121, MIDDLE + 8, -16, 8, false, false},
        {"ldur x1, [x9, #4] across the edge", 0xf8404121, MIDDLE + 0xff8, 4, 8, false, false},
        {"ldr x1, [x9, #8] in the base's page", 0xf9400521, MIDDLE, 8, 8, false, false},
        {"ldrh w1, [x9, #2] at the page's last bytes", 0x79400521, MIDDLE + 0xffc, 2, 2, false, false},
        {"ldursh x1, [x9, #-2] just below the page", 0x789fe121, MIDDLE, -2, 2, false, true},
        {"str x2, [x9, #16] into the next page", 0xf9000922, MIDDLE + 0xff8, 16, 8, true, false},
        {"stur x2, [x9, #-16] into the page before", 0xf81f0122, MIDDLE + 8, -16, 8, true, false},
        {"stur x2, [x9, #4] across the edge", 0xf8004122, MIDDLE + 0xff8, 4, 8, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t addr = c.base + c.offset;
        cpu->env.xregs[9] = c.base;
        cpu->env.xregs[1] = 0;
        cpu->env.xregs[2] = 0x0123456789abcdef;
        uint8_t before[8];
        for (unsigned i = 0; i < c.bytes; i++) {
            before[i] = *host(addr + i);
        }
        run({c.word});
        // The access takes the base register as it is.
        EXPECT_NE(a64_test::last_ops_text().find(c.store ? ",x9,tlb_stores" : "x1,x9,tlb_loads"), std::string::npos)
            << a64_test::last_ops_text();
        uint64_t value = 0;
        for (unsigned i = 0; i < c.bytes; i++) {
            value |= uint64_t(c.store ? *host(addr + i) : before[i]) << 8 * i;
        }
        if (c.store) {
            EXPECT_EQ(value, cpu->env.xregs[2]);
            for (unsigned i = 0; i < c.bytes; i++) {
                *host(addr + i) = before[i];
            }
        } else {
            const unsigned bits = 8 * c.bytes;
            EXPECT_EQ(cpu->env.xregs[1],
                      c.sign && bits < 64 ? uint64_t(int64_t(value << (64 - bits)) >> (64 - bits)) : value);
        }
    }
}

TEST_F(A64Access, ALoadedValueThatOnlyASignExtensionReadsIsLoadedSignExtended) {
    enum : uint32_t {
        LDRH_W0_X9 = 0x79400120,            // ldrh w0, [x9]
        LDRH_W0_X10 = 0x79400140,           // ldrh w0, [x10]
        ADD_X0_X1_W0_SXTH_2 = 0x8b20a820,   // add x0, x1, w0, sxth #2
        LDR_W26_X9_4 = 0xb940053a,          // ldr w26, [x9, #4]
        SMADDL_X26_W26_W3_X2 = 0x9b230b5a,  // smaddl x26, w26, w3, x2
        LDRB_W2_X9_8 = 0x39402122,          // ldrb w2, [x9, #8]
        ADD_X4_X1_W2_SXTB = 0x8b228024,     // add x4, x1, w2, sxtb
        MOV_X5_X0 = 0xaa0003e5,             // mov x5, x0
        STR_X7_X10 = 0xf9000147,            // str x7, [x10]
    };
    constexpr uint64_t RAM = 0x40000000, DEVICE = 0x50003000;
    map(RAM, RAM_BASE);
    tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
    put(0, 0, 0x8000000280018001);  // The halfword 0x8001, then the word 0x80000002 at 4.
    put(0, 8, 0x80);
    hooks.read = [] { return uint64_t{0x8001}; };
    constexpr uint64_t SCALED_HALF = 0x1000 + uint64_t(int64_t{-0x7fff} * 4);
    constexpr const char* HALF = ",x0,$0x0,$0x10";
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        const char* load;  ///< The load's access in the ops, or null where the extension stays.
        const char* extension;
        int reg;
        uint64_t value;
        int other = 3;  ///< A register that the words read, and what it holds after them.
        uint64_t other_value = 3;
    };
    const Case cases[] = {
        {"a halfword scaled into an address", {LDRH_W0_X9, ADD_X0_X1_W0_SXTH_2}, "lesw", HALF, 0, SCALED_HALF},
        {"through the slow path of a device", {LDRH_W0_X10, ADD_X0_X1_W0_SXTH_2}, "lesw", HALF, 0, SCALED_HALF},
        {"a word multiplied",
         {LDR_W26_X9_4, SMADDL_X26_W26_W3_X2},
         "lesl",
         ",x26,$0x0,$0x20",
         26,
         10 + uint64_t(-0x7ffffffeLL * 3)},
        // The register keeps the byte as loaded.
        {"a byte whose register lives on",
         {LDRB_W2_X9_8, ADD_X4_X1_W2_SXTB},
         nullptr,
         ",x2,$0x0,$0x8",
         4,
         0x1000 - 0x80,
         2,
         0x80},
        {"a halfword read by a move between",
         {LDRH_W0_X9, MOV_X5_X0, ADD_X0_X1_W0_SXTH_2},
         nullptr,
         HALF,
         0,
         SCALED_HALF,
         5,
         0x8001},
        {"a halfword with a store between",
         {LDRH_W0_X9, STR_X7_X10, ADD_X0_X1_W0_SXTH_2},
         nullptr,
         HALF,
         0,
         SCALED_HALF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu->env.xregs[9] = RAM;
        cpu->env.xregs[10] = DEVICE;
        cpu->env.xregs[1] = 0x1000;
        cpu->env.xregs[2] = 10;
        cpu->env.xregs[3] = 3;
        cpu->env.xregs[0] = cpu->env.xregs[4] = cpu->env.xregs[5] = cpu->env.xregs[26] = 0;
        run(c.words);
        EXPECT_EQ(cpu->env.xregs[c.reg], c.value);
        EXPECT_EQ(cpu->env.xregs[c.other], c.other_value);
        const std::string ops = a64_test::last_ops_text();
        EXPECT_EQ(ops.find(c.extension) == std::string::npos, c.load != nullptr) << ops;
        if (c.load) {
            EXPECT_NE(ops.find(c.load), std::string::npos) << ops;
        }
    }
}

TEST_F(A64Access, ASignExtendingLoadOfAWRegisterLoadsThirtyTwoBitsAndClearsTheUpperHalf) {
    enum : uint32_t {
        LDRSH_W5_X9 = 0x79c00125,    // ldrsh w5, [x9]
        LDRSB_W6_X9_8 = 0x39c02126,  // ldrsb w6, [x9, #8]
        LDRSH_W5_X10 = 0x79c00145,   // ldrsh w5, [x10]
        LDRSH_X7_X9 = 0x79800127,    // ldrsh x7, [x9]
    };
    constexpr uint64_t RAM = 0x40000000, DEVICE = 0x50003000;
    map(RAM, RAM_BASE);
    tlb_set_page(cpu, DEVICE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
    put(0, 0, 0x8001);
    put(0, 8, 0x80);
    hooks.read = [] { return uint64_t{0x8001}; };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        const char* load;  ///< What the ops hold of the load into w5 or w6.
    };
    const Case cases[] = {
        {"a halfword", {LDRSH_W5_X9}, "zova_ld_i32 x5,x9"},
        {"through the slow path of a device", {LDRSH_W5_X10}, "zova_ld_i32 x5,x10"},
        {"a window's halfword and byte", {LDRSH_W5_X9, LDRSB_W6_X9_8}, "zova_ld_kept_i32 x6,x9"},
        {"beside a halfword into an X register", {LDRSH_W5_X9, LDRSH_X7_X9}, "zova_ld_kept_i32 x5,x9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu->env.xregs[9] = RAM;
        cpu->env.xregs[10] = DEVICE;
        for (const int reg : {5, 6, 7}) {
            cpu->env.xregs[reg] = ~uint64_t{0};
        }
        run(c.words);
        EXPECT_EQ(cpu->env.xregs[5], 0xffff8001u);
        const bool byte = c.words.size() > 1 && c.words[1] == LDRSB_W6_X9_8;
        EXPECT_EQ(cpu->env.xregs[6], byte ? 0xffffff80u : ~uint64_t{0});
        const bool x7 = c.words.size() > 1 && c.words[1] == LDRSH_X7_X9;
        EXPECT_EQ(cpu->env.xregs[7], x7 ? 0xffffffffffff8001u : ~uint64_t{0});
        const std::string ops = a64_test::last_ops_text();
        EXPECT_NE(ops.find(c.load), std::string::npos) << ops;
        EXPECT_EQ(ops.find("extract"), std::string::npos) << ops;
    }
}

/// The three pages of the tests below, in frames of their own, out of order, so that an access through the wrong
/// page's addend reads another frame: the one before the middle one, the middle one and the one after it.
struct ThreePages {
    static constexpr uint64_t MIDDLE = 0x40001000;
    static constexpr int FRAME_OF[] = {3, 1, 0};

    explicit ThreePages(A64Access& test) : test(test) {
        for (int page = 0; page < 3; page++) {
            test.map(MIDDLE + (page - 1) * PAGE, RAM_BASE + FRAME_OF[page] * PAGE);
        }
        for (size_t i = 0; i < test.frames.size(); i++) {
            test.frames[i] = uint8_t(i * 7 + i / PAGE * 0x31);
        }
    }
    uint8_t* host(uint64_t vaddr) const {
        const uint64_t page = (vaddr - (MIDDLE - PAGE)) / PAGE;
        return &test.frames[FRAME_OF[page] * PAGE + vaddr % PAGE];
    }
    uint64_t read(uint64_t vaddr, unsigned bytes) const {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; i++) {
            value |= uint64_t{*host(vaddr + i)} << 8 * i;
        }
        return value;
    }

    A64Access& test;
};

TEST_F(A64Access, PairsWindowsAndRegisterOffsetsReachTheirOwnPagesFromTheirBases) {
    // What one register of the case loads, or stores, at the base plus its offset: a general register, or from
    // V_REG on a doubleword of a vector register.
    constexpr int V_REG = 32;
    struct Unit {
        int reg;
        int64_t offset;
        unsigned bytes;
        bool store = false;
        bool sign = false;
        int doubleword = 0;
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint64_t base;
        std::vector<Unit> units;
        const char* looked_up_from_base;  ///< What the ops show of a lookup from the base, if there is one.
        uint64_t x10 = 0;
        int64_t step = 0;  ///< What a write back adds to x9.
        /// The lookup is of the access's own address: it lies too far from the base for the base's page to be its own
        /// often enough.
        bool at_address = false;
    };
    constexpr uint64_t MIDDLE = ThreePages::MIDDLE;
    const Case cases[] = {
        // Pairs alone, at an offset from the base.
        {"ldp x1, x2, [x9, #16] into the next page",
         {0xa9410921},
         MIDDLE + 0xff8,
         {{1, 16, 8}, {2, 24, 8}},
         ",x9,tlb_loads"},
        {"ldp x1, x2, [x9, #8] across the edge",
         {0xa9408921},
         MIDDLE + 0xff0,
         {{1, 8, 8}, {2, 16, 8}},
         ",x9,tlb_loads"},
        {"ldp x1, x2, [x9, #-16] across the edge below",
         {0xa97f0921},
         MIDDLE + 8,
         {{1, -16, 8}, {2, -8, 8}},
         ",x9,tlb_loads"},
        {"ldp x1, x2, [x9, #-16] into the page before",
         {0xa97f0921},
         MIDDLE,
         {{1, -16, 8}, {2, -8, 8}},
         ",x9,tlb_loads"},
        {"ldp w1, w2, [x9, #4] in the base's page",
         {0x29408921},
         MIDDLE + 0x40,
         {{1, 4, 4}, {2, 8, 4}},
         ",x9,tlb_loads"},
        {"ldpsw x1, x2, [x9, #-8] in the base's page",
         {0x697f0921},
         MIDDLE + 0x40,
         {{1, -8, 4, false, true}, {2, -4, 4, false, true}},
         ",x9,tlb_loads"},
        {"stp x2, x3, [x9, #16] into the next page",
         {0xa9010d22},
         MIDDLE + 0xff8,
         {{2, 16, 8, true}, {3, 24, 8, true}},
         ",x9,tlb_stores"},
        {"stp x2, x3, [x9, #-16] across the edge below",
         {0xa93f0d22},
         MIDDLE + 8,
         {{2, -16, 8, true}, {3, -8, 8, true}},
         ",x9,tlb_stores"},
        // Accesses alone that write their base back, which moves after the access by the immediate.
        {"ldp x1, x2, [x9, #16]! into the next page",
         {0xa9c10921},
         MIDDLE + 0xff8,
         {{1, 16, 8}, {2, 24, 8}},
         nullptr,
         0,
         16},
        {"stp x2, x3, [x9, #-16]! across the edge below",
         {0xa9bf0d22},
         MIDDLE + 8,
         {{2, -16, 8, true}, {3, -8, 8, true}},
         nullptr,
         0,
         -16},
        {"ldr x1, [x9, #-16]! into the page before", {0xf85f0d21}, MIDDLE, {{1, -16, 8}}, nullptr, 0, -16},
        {"str x2, [x9, #16]! into the next page", {0xf8010d22}, MIDDLE + 0xff8, {{2, 16, 8, true}}, nullptr, 0, 16},
        {"ldr d1, [x9, #-8]! across the edge below", {0xfc5f8d21}, MIDDLE + 4, {{V_REG + 1, -8, 8}}, nullptr, 0, -8},
        {"ldp d1, d2, [x9, #16]! into the next page",
         {0x6dc10921},
         MIDDLE + 0xff8,
         {{V_REG + 1, 16, 8}, {V_REG + 2, 24, 8}},
         nullptr,
         0,
         16},
        {"stp q1, q2, [x9, #-32]! into the page before",
         {0xadbf0921},
         MIDDLE,
         {{V_REG + 1, -32, 8, true},
          {V_REG + 1, -24, 8, true, false, 1},
          {V_REG + 2, -16, 8, true},
          {V_REG + 2, -8, 8, true, false, 1}},
         nullptr,
         0,
         -32},
        {"ldp x1, x2, [x9], #16 across the edge", {0xa8c10921}, MIDDLE + 0xff8, {{1, 0, 8}, {2, 8, 8}}, nullptr, 0, 16},
        // Windows, whose lookup indexes the table by the base's page.
        {"a window in the next page", {0xf9400921, 0xf9400d22}, MIDDLE + 0xff8, {{1, 16, 8}, {2, 24, 8}}, "@+16"},
        {"a window across the edge", {0xf9400521, 0xf9400922}, MIDDLE + 0xff0, {{1, 8, 8}, {2, 16, 8}}, "@+8"},
        {"a window across the edge below", {0xf85f0121, 0xf85f8122}, MIDDLE + 8, {{1, -16, 8}, {2, -8, 8}}, "@-16"},
        {"a window in the page before", {0xf85f0121, 0xf85f8122}, MIDDLE, {{1, -16, 8}, {2, -8, 8}}, "@-16"},
        {"a window of loads and stores in the base's page",
         {0xf9400521, 0xf9000922, 0xf9401123},
         MIDDLE + 0x100,
         {{1, 8, 8}, {2, 16, 8, true}, {3, 32, 8}},
         "@+8"},
        {"a window of loads and stores in the next page",
         {0xf9400921, 0xf9000d22},
         MIDDLE + 0xff8,
         {{1, 16, 8}, {2, 24, 8, true}},
         "@+16"},
        {"a window of a load and stores in the page before",
         {0xf85f0121, 0xf81f8122, 0xf81f0123},
         MIDDLE,
         {{1, -16, 8}, {2, -8, 8, true}, {3, -16, 8, true}},
         "@-16"},
        {"a window of stores in the next page",
         {0xf9000922, 0xf9000d23},
         MIDDLE + 0xff8,
         {{2, 16, 8, true}, {3, 24, 8, true}},
         "@+16"},
        {"a window of halfwords below the base",
         {0x781fe122, 0x785fc121},
         MIDDLE + 2,
         {{2, -2, 2, true}, {1, -4, 2}},
         "@-4"},
        // Far from the base, looked up at their own addresses, in the base's page or not.
        {"ldr x1, [x9, #2048] into the next page", {0xf9440121}, MIDDLE + 0x900, {{1, 2048, 8}}, nullptr, 0, 0, true},
        {"str x2, [x9, #4088] in the base's page", {0xf907fd22}, MIDDLE, {{2, 4088, 8, true}}, nullptr, 0, 0, true},
        // Its first register from the base, its second at its address.
        {"ldp q1, q2, [x9, #1008] into the next page",
         {0xad5f8921},
         MIDDLE + 0xd00,
         {{V_REG + 1, 1008, 8},
          {V_REG + 1, 1016, 8, false, false, 1},
          {V_REG + 2, 1024, 8},
          {V_REG + 2, 1032, 8, false, false, 1}},
         ",x9,tlb_loads"},
        {"a window at #3000 in the next page",
         {0xf945dd21, 0xf945e122},
         MIDDLE + 0x800,
         {{1, 3000, 8}, {2, 3008, 8}},
         nullptr,
         0,
         0,
         true},
        {"a window at #1000 in the base's page, from the base",
         {0xf941f521, 0xf941f922},
         MIDDLE + 0x10,
         {{1, 1000, 8}, {2, 1008, 8}},
         "@+1000"},
        // Register offsets, which add the index to the base before the lookup.
        {"ldr x1, [x9, x10, lsl #3] with a negative index",
         {0xf86a7921},
         MIDDLE + 8,
         {{1, -16, 8}},
         nullptr,
         uint64_t(-2)},
        {"ldr x1, [x9, w10, sxtw #3] with a negative index",
         {0xf86ad921},
         MIDDLE + 0x10,
         {{1, -24, 8}},
         nullptr,
         0x12345678fffffffd},
        {"ldr x1, [x9, w10, uxtw #3] ignores the index's upper half",
         {0xf86a5921},
         MIDDLE + 0xff8,
         {{1, 16, 8}},
         nullptr,
         0xfedcba9800000002},
        {"ldrsh x1, [x9, w10, sxtw #1] across the edge below",
         {0x78aad921},
         MIDDLE + 1,
         {{1, -2, 2, false, true}},
         nullptr,
         0xffffffff},
        {"ldrb w1, [x9, x10] a page on", {0x386a6921}, MIDDLE - 0x10, {{1, 0x1010, 1}}, nullptr, 0x1010},
        // SIMD and FP registers alone, and their pairs.
        {"ldr d1, [x9, #16] into the next page", {0xfd400921}, MIDDLE + 0xff8, {{V_REG + 1, 16, 8}}, ",x9,tlb_loads"},
        {"ldr s1, [x9, #4] in the base's page", {0xbd400521}, MIDDLE + 0x80, {{V_REG + 1, 4, 4}}, ",x9,tlb_loads"},
        {"stur d2, [x9, #-8] into the page before",
         {0xfc1f8122},
         MIDDLE + 4,
         {{V_REG + 2, -8, 8, true}},
         ",x9,tlb_stores"},
        {"ldur q1, [x9, #8] across the edge",
         {0x3cc08121},
         MIDDLE + 0xff0,
         {{V_REG + 1, 8, 8}, {V_REG + 1, 16, 8, false, false, 1}},
         ",x9,tlb_loads"},
        {"ldp d1, d2, [x9, #16] into the next page",
         {0x6d410921},
         MIDDLE + 0xff8,
         {{V_REG + 1, 16, 8}, {V_REG + 2, 24, 8}},
         ",x9,tlb_loads"},
        {"stp q1, q2, [x9, #-32] across the edge below",
         {0xad3f0921},
         MIDDLE + 16,
         {{V_REG + 1, -32, 8, true},
          {V_REG + 1, -24, 8, true, false, 1},
          {V_REG + 2, -16, 8, true},
          {V_REG + 2, -8, 8, true, false, 1}},
         ",x9,tlb_stores"},
    };
    const ThreePages pages(*this);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu->env.xregs[9] = c.base;
        cpu->env.xregs[10] = c.x10;
        cpu->env.xregs[1] = 0;
        cpu->env.xregs[2] = 0x0123456789abcdef;
        cpu->env.xregs[3] = 0xfedcba9876543210;
        for (int reg = 1; reg <= 2; reg++) {
            cpu->env.vfp.zregs[reg].d[0] = 0x1111111111111111 * uint64_t(reg);
            cpu->env.vfp.zregs[reg].d[1] = 0x0101010101010101 * uint64_t(reg + 4);
        }
        const auto value_of = [&](const Unit& unit) {
            return unit.reg >= V_REG ? cpu->env.vfp.zregs[unit.reg - V_REG].d[unit.doubleword]
                                     : cpu->env.xregs[unit.reg];
        };
        std::vector<uint64_t> stored;
        for (const Unit& unit : c.units) {
            stored.push_back(value_of(unit));
        }
        // What the loads must find: what was there before any store of the case.
        std::vector<uint64_t> before;
        std::vector<uint8_t> saved;
        for (const Unit& unit : c.units) {
            before.push_back(pages.read(c.base + unit.offset, unit.bytes));
            for (unsigned i = 0; i < unit.bytes; i++) {
                saved.push_back(*pages.host(c.base + unit.offset + i));
            }
        }
        run(c.words);
        if (c.looked_up_from_base) {
            EXPECT_NE(a64_test::last_ops_text().find(c.looked_up_from_base), std::string::npos)
                << a64_test::last_ops_text();
        }
        if (c.at_address) {
            for (const char* from_base : {",x9,tlb_", "@+", "@-"}) {
                EXPECT_EQ(a64_test::last_ops_text().find(from_base), std::string::npos) << a64_test::last_ops_text();
            }
        }
        EXPECT_EQ(cpu->env.xregs[9], c.base + c.step);
        for (size_t i = 0; i < c.units.size(); i++) {
            const Unit& unit = c.units[i];
            SCOPED_TRACE(unit.reg);
            const unsigned bits = 8 * unit.bytes;
            const uint64_t low_bits = bits < 64 ? (uint64_t{1} << bits) - 1 : ~uint64_t{0};
            if (unit.store) {
                EXPECT_EQ(pages.read(c.base + unit.offset, unit.bytes), stored[i] & low_bits);
            } else if (unit.sign && bits < 64) {
                EXPECT_EQ(value_of(unit), uint64_t(int64_t(before[i] << (64 - bits)) >> (64 - bits)));
            } else {
                EXPECT_EQ(value_of(unit), before[i]);
            }
        }
        // Back as it was for the next case.
        size_t byte = 0;
        for (const Unit& unit : c.units) {
            for (unsigned i = 0; i < unit.bytes; i++) {
                *pages.host(c.base + unit.offset + i) = saved[byte++];
            }
        }
    }
}

TEST_F(A64Access, AWindowsAccessesFindWhatLiesBetweenThemWhereverTheirPageIsFound) {
    // What lies between a page's lookup and its first access (the values that a store loads, the base's new value),
    // and between one access of the page and the next (arithmetic), is made on the way off the main line too, which
    // the accesses take from one to the next where the page is not found.
    constexpr uint64_t MIDDLE = ThreePages::MIDDLE, X2 = 0x0123456789abcdef, X3 = 0xfedcba9876543210;
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint64_t base;
        int64_t step;                                      ///< What the write back adds to x9.
        std::vector<std::pair<int64_t, uint64_t>> stored;  ///< Offsets from the old base, and the values there.
        uint64_t x3 = X3;
    };
    constexpr uint32_t STP_PRE = 0xa9bf0d22, STP_ZR_PRE = 0xa9bf0d3f, STR_PRE = 0xf81f8d22;
    constexpr uint32_t LDR_X1_X9_24 = 0xf9400d21, LDR_X1_X9_16 = 0xf9400921, LDR_X1_X9_8 = 0xf9400521;
    constexpr uint32_t ADD_X3_1 = 0x91000463, STR_X3_X9_16 = 0xf9000923, STR_X3_X9_24 = 0xf9000d23;
    const Case cases[] = {
        {"ldr, add, str across the edge",
         {LDR_X1_X9_8, ADD_X3_1, STR_X3_X9_16},
         MIDDLE + 0xff0,
         0,
         {{16, X3 + 1}},
         X3 + 1},
        {"ldr across the edge, add, str",
         {LDR_X1_X9_8, ADD_X3_1, STR_X3_X9_16},
         MIDDLE + 0xff4,
         0,
         {{16, X3 + 1}},
         X3 + 1},
        {"ldr, add, str, add, str in the base's page",
         {LDR_X1_X9_8, ADD_X3_1, STR_X3_X9_16, ADD_X3_1, STR_X3_X9_24},
         MIDDLE + 0x40,
         0,
         {{16, X3 + 1}, {24, X3 + 2}},
         X3 + 2},
        {"ldr, add, str, add, str into the next page",
         {LDR_X1_X9_8, ADD_X3_1, STR_X3_X9_16, ADD_X3_1, STR_X3_X9_24},
         MIDDLE + 0xff8,
         0,
         {{16, X3 + 1}, {24, X3 + 2}},
         X3 + 2},
        {"stp x2, x3, [x9, #-16]! in the base's page",
         {STP_PRE, LDR_X1_X9_24},
         MIDDLE + 0x100,
         -16,
         {{-16, X2}, {-8, X3}}},
        {"stp x2, x3, [x9, #-16]! across the edge below",
         {STP_PRE, LDR_X1_X9_24},
         MIDDLE + 8,
         -16,
         {{-16, X2}, {-8, X3}}},
        {"stp x2, x3, [x9, #-16]! into the page before", {STP_PRE, LDR_X1_X9_24}, MIDDLE, -16, {{-16, X2}, {-8, X3}}},
        {"stp xzr, x3, [x9, #-16]! across the edge below",
         {STP_ZR_PRE, LDR_X1_X9_24},
         MIDDLE + 8,
         -16,
         {{-16, 0}, {-8, X3}}},
        {"str x2, [x9, #-8]! into the page before", {STR_PRE, LDR_X1_X9_16}, MIDDLE, -8, {{-8, X2}}},
        {"str x2, [x9, #-8]! in the base's page", {STR_PRE, LDR_X1_X9_16}, MIDDLE + 0x800, -8, {{-8, X2}}},
    };
    const ThreePages pages(*this);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> saved;
        for (int64_t i = -16; i < 32; i++) {
            saved.push_back(*pages.host(c.base + i));
        }
        const uint64_t loaded = pages.read(c.base + 8, 8);
        cpu->env.xregs[1] = 0;
        cpu->env.xregs[2] = X2;
        cpu->env.xregs[3] = X3;
        cpu->env.xregs[9] = c.base;
        run(c.words);
        EXPECT_NE(a64_test::last_ops_text().find("zova_page_addend"), std::string::npos) << a64_test::last_ops_text();
        EXPECT_EQ(cpu->env.xregs[9], c.base + c.step);
        EXPECT_EQ(cpu->env.xregs[3], c.x3);
        EXPECT_EQ(cpu->env.xregs[1], loaded);
        for (const auto& [offset, value] : c.stored) {
            EXPECT_EQ(pages.read(c.base + offset, 8), value) << offset;
        }
        for (int64_t i = -16; i < 32; i++) {
            *pages.host(c.base + i) = saved[size_t(i + 16)];
        }
    }
}

TEST_F(A64Access, AByteStoreOfAPredicateWritesItsActiveBytesAloneWithOrWithoutTheHostsMaskedStores) {
    // ST1B of a 64-byte vector: within a page, across a page's edge into another frame, and to a device page, with
    // the host's byte-masked stores and without them.
    constexpr uint32_t ST1B_Z0_P0_X9 = 0xe400e120;  // st1b {z0.b}, p0, [x9]
    constexpr uint8_t UNTOUCHED = 0xee;
    map_vector_pages();
    with_and_without_masked_accesses([&](bool masked) {
        for (const PredicatedCase& c : PREDICATED_CASES) {
            SCOPED_TRACE(std::string(c.what) + (masked ? ", masked stores" : ", no masked stores"));
            std::memset(frames.data(), UNTOUCHED, frames.size());
            for (int i = 0; i < 64; i++) {
                reinterpret_cast<uint8_t*>(cpu->env.vfp.zregs[0].d)[i] = uint8_t(i + 1);
            }
            cpu->env.vfp.pregs[0].p[0] = c.active;
            cpu->env.xregs[9] = c.address;
            run({ST1B_Z0_P0_X9});
            for (uint64_t at = c.address - 64; at < c.address + 128; at++) {
                const uint64_t i = at - c.address;
                const bool stored = at >= c.address && i < 64 && (c.active >> i & 1);
                ASSERT_EQ(*vector_host(at), stored ? uint8_t(i + 1) : UNTOUCHED) << "byte " << i;
            }
        }
        // A device sees the active bytes alone, and the RAM none.
        SCOPED_TRACE(masked ? "a device, masked stores" : "a device, no masked stores");
        std::vector<uint64_t> written;
        hooks.write = [&](uint64_t value) { written.push_back(value); };
        std::memset(frames.data(), UNTOUCHED, frames.size());
        cpu->env.vfp.pregs[0].p[0] = 0b111;
        cpu->env.xregs[9] = VECTOR_DEVICE + 0x40;
        run({ST1B_Z0_P0_X9});
        EXPECT_EQ(written, (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(std::count(frames.begin(), frames.end(), UNTOUCHED), std::ptrdiff_t(frames.size()));
        hooks.write = [](uint64_t) {};
    });
}

TEST_F(A64Access, AByteLoadOfAPredicateReadsItsActiveBytesAloneAndClearsTheOthersWithOrWithoutTheHostsMaskedLoads) {
    // LD1B into a 64-byte vector: within a page, at its end, across a page's edge into another frame, and from a
    // device page, with the host's byte-masked loads and without them.
    constexpr uint32_t LD1B_Z0_P0_X9 = 0xa400a120;  // ld1b {z0.b}, p0/z, [x9]
    constexpr uint8_t STALE = 0xee;
    map_vector_pages();
    for (size_t i = 0; i < frames.size(); i++) {
        frames[i] = uint8_t(i * 7 + 3);
    }
    uint8_t* const z0 = reinterpret_cast<uint8_t*>(cpu->env.vfp.zregs[0].d);
    with_and_without_masked_accesses([&](bool masked) {
        for (const PredicatedCase& c : PREDICATED_CASES) {
            SCOPED_TRACE(std::string(c.what) + (masked ? ", masked loads" : ", no masked loads"));
            std::memset(z0, STALE, 64);
            cpu->env.vfp.pregs[0].p[0] = c.active;
            cpu->env.xregs[9] = c.address;
            run({LD1B_Z0_P0_X9});
            for (uint64_t i = 0; i < 64; i++) {
                ASSERT_EQ(z0[i], (c.active >> i & 1) ? *vector_host(c.address + i) : 0) << "byte " << i;
            }
        }
        // A device is read for the active bytes alone.
        SCOPED_TRACE(masked ? "a device, masked loads" : "a device, no masked loads");
        int reads = 0;
        hooks.read = [&] { return uint64_t(0x40 + reads++); };
        std::memset(z0, STALE, 64);
        cpu->env.vfp.pregs[0].p[0] = 0b1011;
        cpu->env.xregs[9] = VECTOR_DEVICE + 0x40;
        run({LD1B_Z0_P0_X9});
        EXPECT_EQ(reads, 3);
        EXPECT_EQ(std::vector<uint8_t>(z0, z0 + 5), (std::vector<uint8_t>{0x40, 0x41, 0, 0x42, 0}));
        hooks.read = [] { return uint64_t{0}; };
    });
}

TEST_F(A64Access, AWindowOfFourBasesGivesWhatItsWordsGiveOneAtATime) {
    // Each block runs as one, then word by word from the same registers and memory, where no window can form: the
    // registers and the frames must come out the same. Four bases, each in a frame of its own, and a fifth; between
    // their accesses, words that copy, rewrite, step or load over a base, stores into the pages, and a block whose
    // accesses and arithmetic keep four pages and most registers live at once.
    enum : uint32_t {
        LDR_X1_X9 = 0xf9400121,
        LDR_X2_X10 = 0xf9400142,
        LDR_X3_X11 = 0xf9400163,
        LDR_X4_X12 = 0xf9400184,
        LDR_X5_X9_8 = 0xf9400525,
        LDR_X6_X10_8 = 0xf9400546,
        LDR_X7_X11_8 = 0xf9400567,
        LDR_X8_X12_8 = 0xf9400588,
        LDR_X5_X13 = 0xf94001a5,        // ldr x5, [x13]
        LDR_X6_X13_8 = 0xf94005a6,      // ldr x6, [x13, #8]
        MOV_X12_X13 = 0xaa0d03ec,       // mov x12, x13
        EOR_X12_X14 = 0xca0e018c,       // eor x12, x12, x14
        ADD_X12_4096 = 0x9140058c,      // add x12, x12, #0x1000
        LDR_X12_X9_16 = 0xf940092c,     // ldr x12, [x9, #16]
        STR_X1_X12_24 = 0xf9000d81,     // str x1, [x12, #24]
        LDR_X8_X12_24 = 0xf9400d88,     // ldr x8, [x12, #24]
        LDR_X16_X12 = 0xf9400190,       // ldr x16, [x12]
        LDR_X17_X12_8 = 0xf9400591,     // ldr x17, [x12, #8]
        CSEL_X11_X13_X11 = 0x9a8b01ab,  // csel x11, x13, x11, eq
    };
    const std::vector<uint32_t> many_live = {
        0xa9400520, 0xa9400d42, 0xa9401564, 0xa9401d86,  // ldp x0, x1, [x9] ... ldp x6, x7, [x12]
        0xad410520, 0xad410d42, 0xad411564, 0xad411d86,  // ldp q0, q1, [x9, #32] ... ldp q6, q7, [x12, #32]
        0x9b021010, 0x9b031431,                          // madd x16, x0, x2, x4; madd x17, x1, x3, x5
        0x4e228408, 0x6e231c29, 0x4e06008a,              // add v8.16b, ...; eor v9.16b, ...; tbl v10.16b, ...
        0xa9444d32, 0xa9445554, 0xa9445d76, 0xa9446598,  // ldp x18, x19, [x9, #64] ... ldp x24, x25, [x12, #64]
        0xa9064530, 0xa9060540, 0xad032568, 0xad03018a,  // stp x16, x17, [x9, #96] ... stp q10, q0, [x12, #96]
        0xa9466d3a, 0xa946795c, 0xad43316b, 0xad43398d,  // ldp x26, x27, [x9, #96] ... ldp q13, q14, [x12, #96]
        0x93db374f, 0x9adc5c63, 0x9bb45a5d,              // extr x15, ...; crc32cx w3, ...; umaddl x29, ...
        0xf9400121, 0xf9400142, 0xf9400163, 0xf9400184,  // and each base once more
    };
    const struct {
        const char* what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"four bases, twice each",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, LDR_X5_X9_8, LDR_X6_X10_8, LDR_X7_X11_8, LDR_X8_X12_8}},
        {"a fifth base between",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, LDR_X5_X13, LDR_X6_X10_8, LDR_X7_X11_8, LDR_X8_X12_8,
          LDR_X6_X13_8}},
        {"a base copied from a fifth",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, MOV_X12_X13, LDR_X5_X9_8, LDR_X8_X12_8, LDR_X16_X12}},
        {"a base rewritten by arithmetic",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, EOR_X12_X14, LDR_X5_X9_8, LDR_X8_X12_8, LDR_X16_X12}},
        {"a base stepped into the next page",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, ADD_X12_4096, LDR_X5_X9_8, LDR_X8_X12_8, LDR_X16_X12}},
        {"a base loaded over",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, LDR_X12_X9_16, LDR_X8_X12_8, LDR_X16_X12, LDR_X5_X9_8}},
        {"a base chosen by a condition",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, CSEL_X11_X13_X11, LDR_X7_X11_8, LDR_X17_X12_8, LDR_X6_X10_8}},
        {"stores into the pages between loads",
         {LDR_X1_X9, LDR_X2_X10, LDR_X3_X11, LDR_X4_X12, STR_X1_X12_24, LDR_X8_X12_24, LDR_X5_X9_8, LDR_X16_X12}},
        {"four pages and many live values", many_live},
    };
    constexpr uint64_t PAGES = 0x40000000;
    for (int page = 0; page < 8; page++) {
        map(PAGES + page * PAGE, RAM_BASE + (page % FRAMES) * PAGE);
    }
    const std::vector<uint8_t> initial = [] {
        std::vector<uint8_t> bytes(FRAMES * PAGE);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = uint8_t(i * 131 + (i >> 8) * 7 + 1);
        }
        return bytes;
    }();
    struct State {
        uint64_t x[31];
        uint64_t v[32][2];
        std::vector<uint8_t> memory;
    };
    // Where in its page each of the four bases starts.
    uint64_t within[4] = {0x100, 0x200, 0x300, 0x400};
    const auto start = [&] {
        frames = initial;
        put(0, 0x110, PAGES + 5 * PAGE + 0x80);  // what x9 + 16 holds: an address in a page of no base
        for (int r = 0; r < 31; r++) {
            cpu->env.xregs[r] = 0x1111'0000'0000'0000 * uint64_t(r % 8) + uint64_t(r) * 0x0101;
        }
        for (int r = 0; r < 32; r++) {
            cpu->env.vfp.zregs[r].d[0] = uint64_t(r) * 0x0706'0504'0302'0100;
            cpu->env.vfp.zregs[r].d[1] = ~uint64_t(r);
        }
        for (int base = 0; base < 4; base++) {
            cpu->env.xregs[9 + base] = PAGES + uint64_t(base) * PAGE + within[base];
        }
        cpu->env.xregs[13] = PAGES + 4 * PAGE + 0x500;
        cpu->env.xregs[14] = 7 * PAGE;
        cpu->env.ZF = 0;  // eq holds
    };
    const auto state = [&] {
        State now{};
        for (int r = 0; r < 31; r++) {
            now.x[r] = cpu->env.xregs[r];
        }
        for (int r = 0; r < 32; r++) {
            now.v[r][0] = cpu->env.vfp.zregs[r].d[0];
            now.v[r][1] = cpu->env.vfp.zregs[r].d[1];
        }
        now.memory = frames;
        return now;
    };
    // Whether the words as one block leave what they leave one at a time.
    const auto same_as_one_at_a_time = [&](const std::vector<uint32_t>& words) {
        start();
        run(words);
        const State together = state();
        start();
        for (const uint32_t word : words) {
            run({word});
        }
        const State alone = state();
        for (int r = 0; r < 31; r++) {
            EXPECT_EQ(together.x[r], alone.x[r]) << "x" << r;
        }
        for (int r = 0; r < 32; r++) {
            EXPECT_EQ(together.v[r][0], alone.v[r][0]) << "v" << r;
            EXPECT_EQ(together.v[r][1], alone.v[r][1]) << "v" << r;
        }
        EXPECT_TRUE(together.memory == alone.memory);
        return !testing::Test::HasFailure();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        same_as_one_at_a_time(c.words);
    }

    // Blocks of random accesses through the four bases, of general and Q registers, single and in pairs, some
    // writing their base back, from bases well inside their pages and near their ends, among the forms of arithmetic
    // that take the most host code and registers. Scalar double arithmetic is left out: a run of it may leave the block
    // early for a variant of it, which a test of whole blocks cannot tell from a fault.
    const uint32_t longest[] = {
        0x4e046010, 0x4e0730b1, 0x4ee1e012, 0x5e024293,  // tbl of four, tbx of two, pmull2, sha256h
        0x4e284875, 0x6e65b496, 0x6e67c0d7, 0x6e303818,  // aese, sqrdmulh, umull2, uaddlv
        0x4e31b839, 0x6e30c85a, 0x4ea1d87b, 0x6ee1d89c,  // addv, fmaxnmv, frecpe, frsqrte
        0x4e66ccbd, 0x4ea1b8fe, 0x4e20581f, 0x6e605830,  // fmla, fcvtzs, cnt, rbit
        0x4e431851, 0x0f0d9492,                          // uzp1, sqshrn
        0x9ac1080f, 0x9ac30c50, 0x9b457c91, 0x9bc77cd2,  // udiv x15, sdiv x16, smulh x17, umulh x18
        0x9ac05e73, 0x9b020c34, 0x93c51c95, 0xb3434cd6,  // crc32cx w19, madd x20, extr x21, bfxil x22
        0xdac01359, 0xdac00f7a,                          // clz x25, rev x26
        0x9a9db79b, 0xfa4013c4,                          // csinc x27, ccmp
    };
    // The registers that accesses load or store: none of the bases.
    const uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 20, 24, 28, 30};
    std::mt19937 random(0x4ba5e5);
    for (int block = 0; block < 200; block++) {
        std::vector<uint32_t> words;
        for (uint64_t& at : within) {
            // Near the page's end, where the accesses cross into the next page, or well inside it.
            at = random() % 2 ? PAGE - 8 * (1 + random() % 16) : 8 * (random() % 64);
        }
        const int length = 8 + int(random() % 32);
        for (int i = 0; i < length; i++) {
            if (random() % 4 == 0) {
                words.push_back(longest[random() % std::size(longest)]);
                continue;
            }
            const uint32_t rn = 9 + random() % 4, t = values[random() % std::size(values)];
            uint32_t t2 = values[random() % std::size(values)];
            if (t2 == t) {
                t2 = t == 0 ? 1 : 0;
            }
            const uint32_t kind = random() % 7;
            const uint32_t low = random() % 12;
            switch (kind) {
            case 0: words.push_back(0xf9400000 | low << 10 | rn << 5 | t); break;             // ldr xt, [xn, #8 * low]
            case 1: words.push_back(0xf9000000 | low << 10 | rn << 5 | t); break;             // str
            case 2: words.push_back(0xa9400000 | low << 15 | t2 << 10 | rn << 5 | t); break;  // ldp
            case 3: words.push_back(0xa9000000 | low << 15 | t2 << 10 | rn << 5 | t); break;  // stp
            case 4: words.push_back(0x3dc00000 | (low / 2) << 10 | rn << 5 | t); break;       // ldr qt
            case 5: words.push_back(0xad000000 | (low / 2) << 15 | t2 << 10 | rn << 5 | t); break;  // stp qt, qt2
            default:
                // ldr xt, [xn], #8 or #-8, or str
                words.push_back((random() % 2 ? 0xf8400400 : 0xf8000400) | (random() % 2 ? 8u : 0x1f8u) << 12 |
                                rn << 5 | t);
            }
        }
        SCOPED_TRACE(testing::Message() << "random block " << block);
        ASSERT_TRUE(same_as_one_at_a_time(words));
    }
}

TEST_F(A64Access, AByteLoadReadsNothingPastItsLastActiveByteAndStopsAtAWatchedOne) {
    // LD1B whose active bytes end at a page's end, with a device page after it, and of scattered bytes, for vectors
    // of several lengths; then a watchpoint in the page, on an inactive byte and on an active one: with the host's
    // byte-masked loads and without.
    constexpr uint32_t LD1B_Z0_P0_X9 = 0xa400a120;  // ld1b {z0.b}, p0/z, [x9]
    constexpr uint64_t PAGES = 0x40001000;
    map(PAGES, RAM_BASE + PAGE);
    tlb_set_page(cpu, PAGES + PAGE, DEVICE_BASE, PAGE_READ | PAGE_WRITE, MMU_IDX, TARGET_PAGE_SIZE);
    a64_test::Translator& translator = a64_test::translator();
    for (size_t i = 0; i < frames.size(); i++) {
        frames[i] = uint8_t(i * 5 + 1);
    }
    uint8_t* const z0 = reinterpret_cast<uint8_t*>(cpu->env.vfp.zregs[0].d);
    int reads = 0;
    hooks.read = [&] { return uint64_t(0x40 + reads++); };
    // Runs the load, and tells whether it stopped at a watchpoint. The words are made before the jump point, since
    // a stop leaves by a long jump past the destructors of what the call made.
    const std::vector<uint32_t> load{LD1B_Z0_P0_X9};
    const auto stopped = [&] {
        cpu->watchpoint_hit = nullptr;
        set_current_cpu(cpu);
        if (sigsetjmp(cpu->jmp_env, 0) == 0) {
            run(load);
            return false;
        }
        return true;
    };
    with_and_without_masked_accesses([&](bool masked) {
        SCOPED_TRACE(masked ? "masked loads" : "no masked loads");
        // Vectors of one, three and four host vectors of 16 bytes: the page's last bytes active, or every other one
        // of them, and none of the device's after them; then scattered bytes within the page.
        for (const int length : {16, 48, 64}) {
            translator.vector_length = length;
            const uint64_t all = length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
            const uint64_t last = uint64_t{1} << (length / 2 + 4);
            const struct {
                uint64_t offset, active;
            } cases[] = {
                {PAGE - length / 2 - 4, last - 1},
                {PAGE - length / 2 - 4, 0x5555'5555'5555'5555 & (last - 1)},
                {0x100, 0x5a5a'a5a5'0ff0'f00f & all},
                {0x100, all},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << length << " bytes at " << std::hex << c.offset << ", " << c.active);
                std::memset(z0, 0xee, 64);
                cpu->env.vfp.pregs[0].p[0] = c.active;
                cpu->env.xregs[9] = PAGES + c.offset;
                reads = 0;
                EXPECT_FALSE(stopped());
                EXPECT_EQ(reads, 0);
                for (int i = 0; i < length; i++) {
                    ASSERT_EQ(z0[i], (c.active >> i & 1) ? frames[PAGE + c.offset + uint64_t(i)] : 0) << "byte " << i;
                }
            }
        }
        translator.vector_length = 64;
        // A watchpoint on byte 0x105 of the page: the bytes at 0x100 with byte 5 inactive, then active.
        ASSERT_EQ(cpu_watchpoint_add(cpu, PAGES + 0x105, 1, BP_MEM_READ | BP_GDB), 0);
        map(PAGES, RAM_BASE + PAGE);
        cpu->env.xregs[9] = PAGES + 0x100;
        for (const bool watched : {false, true}) {
            SCOPED_TRACE(watched ? "the watched byte active" : "the watched byte inactive");
            const uint64_t active = watched ? 0xff : 0xdf;
            std::memset(z0, 0xee, 64);
            cpu->env.vfp.pregs[0].p[0] = active;
            EXPECT_EQ(stopped(), watched);
            EXPECT_EQ(cpu->watchpoint_hit != nullptr, watched);
            if (!watched) {
                for (uint64_t i = 0; i < 64; i++) {
                    ASSERT_EQ(z0[i], (active >> i & 1) ? frames[PAGE + 0x100 + i] : 0) << "byte " << i;
                }
            }
        }
        cpu->watchpoint_hit = nullptr;
        cpu_watchpoint_remove_all_matching(cpu, BP_GDB);
        map(PAGES, RAM_BASE + PAGE);
    });
    set_current_cpu(nullptr);
    hooks.read = [] { return uint64_t{0}; };
}

}  // namespace
}  // namespace zova
