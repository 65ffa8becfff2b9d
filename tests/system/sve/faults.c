// SVE loads and stores beside an unmapped page and on tagged memory, and pairs of Q registers stored across the edge
// of an unmapped page, run as a Linux program. Each check prints one
// line; a fault where none is due, or none where one is, prints what happened instead.

#define _GNU_SOURCE
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PROT_MTE
#define PROT_MTE 0x20
#endif
#ifndef SEGV_MTESERR
#define SEGV_MTESERR 9
#endif

static sigjmp_buf recover;
static volatile int fault_code;
static void* volatile fault_address;

static void on_segv(int signal, siginfo_t* info, void* context) {
    (void)signal;
    (void)context;
    fault_code = info->si_code;
    fault_address = info->si_addr;
    siglongjmp(recover, 1);
}

/// Runs `body` and says whether it faulted, and how.
#define FAULTS(body)                      \
    ({                                    \
        fault_code = 0;                   \
        if (sigsetjmp(recover, 1) == 0) { \
            body;                         \
        }                                 \
        fault_code;                       \
    })

static void check(const char* what, int code, int expected) {
    if (code == expected) {
        printf("ok %s\n", what);
    } else {
        printf("FAIL %s: signal code %d, not %d\n", what, code, expected);
    }
}

static uint64_t vl(void) {
    uint64_t bytes;
    asm volatile("rdvl %0, #1" : "=r"(bytes));
    return bytes;
}

/// LD1B of the vector at p with the first `active` bytes active.
static void load_bytes(const uint8_t* p, uint64_t active) {
    asm volatile("whilelo p0.b, xzr, %1\n ld1b {z0.b}, p0/z, [%0]" : : "r"(p), "r"(active) : "p0", "z0", "memory");
}

static void store_bytes(uint8_t* p, uint64_t active) {
    asm volatile("whilelo p0.b, xzr, %1\n st1b {z0.b}, p0, [%0]" : : "r"(p), "r"(active) : "p0", "memory");
}

/// LDFF1B of the vector at p, all active; the active bytes of FFR afterwards.
static uint64_t first_fault_bytes(const uint8_t* p) {
    uint64_t count;
    asm volatile("setffr\n ptrue p0.b\n ldff1b {z0.b}, p0/z, [%1]\n rdffr p1.b\n cntp %0, p0, p1.b"
                 : "=r"(count)
                 : "r"(p)
                 : "p0", "p1", "z0", "memory");
    return count;
}

static uint64_t no_fault_bytes(const uint8_t* p) {
    uint64_t count;
    asm volatile("setffr\n ptrue p0.b\n ldnf1b {z0.b}, p0/z, [%1]\n rdffr p1.b\n cntp %0, p0, p1.b"
                 : "=r"(count)
                 : "r"(p)
                 : "p0", "p1", "z0", "memory");
    return count;
}

/// A gather of doublewords: element 0 from `good`, element 1 from `bad`, with the first `active` elements active.
static void gather_pair(const void* good, const void* bad, uint64_t active) {
    asm volatile("index z1.d, #0, #1\n"
                 "dup z2.d, %0\n"
                 "ptrue p2.d\n"
                 "cmpeq p1.d, p2/z, z1.d, #1\n"
                 "mov z2.d, p1/m, %1\n"
                 "whilelo p0.d, xzr, %2\n"
                 "ld1d {z0.d}, p0/z, [z2.d]\n"
                 :
                 : "r"(good), "r"(bad), "r"(active)
                 : "p0", "p1", "p2", "z0", "z1", "z2", "memory");
}

static void scatter_pair(void* good, void* bad, uint64_t active) {
    asm volatile("index z1.d, #0, #1\n"
                 "dup z2.d, %0\n"
                 "ptrue p2.d\n"
                 "cmpeq p1.d, p2/z, z1.d, #1\n"
                 "mov z2.d, p1/m, %1\n"
                 "whilelo p0.d, xzr, %2\n"
                 "st1d {z1.d}, p0, [z2.d]\n"
                 :
                 : "r"(good), "r"(bad), "r"(active)
                 : "p0", "p1", "p2", "z1", "z2", "memory");
}

/// STP of q0 and q1, all ones, at p.
static void store_q_pair(uint8_t* p) {
    asm volatile("movi v0.16b, #0xff\n movi v1.16b, #0xff\n stp q0, q1, [%0]" : : "r"(p) : "v0", "v1", "memory");
}

/// A pair of Q registers stored across the edge of the unmapped page at `edge`, with the edge within the first
/// register, between the two and within the second: each faults at the unmapped page's first byte and stores
/// nothing before it.
static void q_pairs_at_the_edge(uint8_t* edge) {
    static const char* const places[] = {"within the first", "between the two", "within the second"};
    for (int i = 0; i < 3; i++) {
        uint8_t* at = edge - 8 - 8 * i;
        memset(edge - 32, 0x5a, 32);
        char what[80];
        snprintf(what, sizeof what, "pair of Q registers with the edge %s", places[i]);
        check(what, FAULTS(store_q_pair(at)), SEGV_MAPERR);
        snprintf(what, sizeof what, "pair of Q registers with the edge %s: the fault's address", places[i]);
        check(what, fault_address == edge ? 0 : -1, 0);
        int stored = 0;
        for (int byte = 0; byte < 32; byte++) {
            stored |= edge[byte - 32] != 0x5a;
        }
        snprintf(what, sizeof what, "pair of Q registers with the edge %s: nothing stored", places[i]);
        check(what, stored ? -1 : 0, 0);
    }
}

static void unmapped_page(void) {
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t* map = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(map + page, page);
    const uint64_t half = vl() / 2;
    uint8_t* edge = map + page - half;  // half of each vector on the mapped page, half beyond it

    check("load: inactive elements on the unmapped page", FAULTS(load_bytes(edge, half)), 0);
    check("load: one active element on the unmapped page", FAULTS(load_bytes(edge, half + 1)), SEGV_MAPERR);
    check("store: inactive elements on the unmapped page", FAULTS(store_bytes(edge, half)), 0);
    check("store: one active element on the unmapped page", FAULTS(store_bytes(edge, half + 1)), SEGV_MAPERR);
    check("load: nothing active at the unmapped page", FAULTS(load_bytes(map + page, 0)), 0);

    uint64_t count = 0;
    check("first-fault load across the edge", FAULTS(count = first_fault_bytes(edge)), 0);
    check("first-fault load keeps the mapped bytes in FFR", count == half ? 0 : -1, 0);
    check("first-fault load of the unmapped page", FAULTS(first_fault_bytes(map + page)), SEGV_MAPERR);
    check("no-fault load of the unmapped page", FAULTS(count = no_fault_bytes(map + page)), 0);
    check("no-fault load clears FFR", count == 0 ? 0 : -1, 0);

    check("gather: inactive element unmapped", FAULTS(gather_pair(map, map + page, 1)), 0);
    check("gather: active element unmapped", FAULTS(gather_pair(map, map + page, 2)), SEGV_MAPERR);
    map[0] = 0x5a;
    check("scatter: active element unmapped", FAULTS(scatter_pair(map, map + page, 2)), SEGV_MAPERR);
    check("scatter: nothing stored before the fault", map[0] == 0x5a ? 0 : -1, 0);
    check("scatter: inactive element unmapped", FAULTS(scatter_pair(map, map + page, 1)), 0);
    check("scatter: the active element stored", map[0] == 0 ? 0 : -1, 0);
    q_pairs_at_the_edge(map + page);

    // A page that the kernel has not yet given memory: the first active element takes the fault the kernel serves,
    // and is loaded, so that a loop that retries from it makes progress.
    uint8_t* fresh = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check("first-fault load of a page not yet touched", FAULTS(count = first_fault_bytes(fresh)), 0);
    check("first-fault load of a page not yet touched keeps its first element", count >= 1 ? 0 : -1, 0);
}

static void tagged_memory(void) {
    if (prctl(PR_SET_TAGGED_ADDR_CTRL, PR_TAGGED_ADDR_ENABLE | PR_MTE_TCF_SYNC | (0xfffeUL << PR_MTE_TAG_SHIFT), 0, 0,
              0) != 0) {
        printf("FAIL no MTE\n");
        return;
    }
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t* map = mmap(NULL, page, PROT_READ | PROT_WRITE | PROT_MTE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The first granules of the page get tag 3; a pointer with tag 3 matches them, one with tag 5 does not.
    uint8_t* tagged = (uint8_t*)((uintptr_t)map | 3ull << 56);
    for (uint64_t offset = 0; offset < 2 * vl(); offset += 16) {
        asm volatile(".arch_extension memtag\n stg %0, [%0]" : : "r"(tagged + offset) : "memory");
    }
    uint8_t* wrong = (uint8_t*)((uintptr_t)map | 5ull << 56);
    check("tagged load with the right tag", FAULTS(load_bytes(tagged, vl())), 0);
    check("tagged load with a wrong tag", FAULTS(load_bytes(wrong, vl())), SEGV_MTESERR);
    check("tagged store with a wrong tag", FAULTS(store_bytes(wrong, 1)), SEGV_MTESERR);
    check("tagged load with nothing active", FAULTS(load_bytes(wrong, 0)), 0);
    check("tagged gather with a wrong tag", FAULTS(gather_pair(wrong, wrong, 1)), SEGV_MTESERR);
    check("tagged gather with the right tag", FAULTS(gather_pair(tagged, tagged + 16, 2)), 0);

    // A write watchpoint on the last word of the page, which none of these loads reaches: the page is watched,
    // and first-fault and no-fault loads of it still check tags without stopping or faulting.
    struct perf_event_attr watch = {
        .type = PERF_TYPE_BREAKPOINT,
        .size = sizeof(watch),
        .bp_type = HW_BREAKPOINT_W,
        .bp_addr = (uintptr_t)(map + page - 8),
        .bp_len = HW_BREAKPOINT_LEN_8,
        .exclude_kernel = 1,
        .exclude_hv = 1,
    };
    const int watcher = (int)syscall(__NR_perf_event_open, &watch, 0, -1, -1, 0);
    check("watchpoint on the tagged page", watcher >= 0 ? 0 : -1, 0);
    uint64_t count = 0;
    check("first-fault load of a watched tagged page", FAULTS(count = first_fault_bytes(tagged)), 0);
    check("first-fault load of a watched tagged page keeps its first element", count >= 1 ? 0 : -1, 0);
    check("no-fault load of a watched tagged page", FAULTS(no_fault_bytes(tagged)), 0);
    check("no-fault load of a watched tagged page with a wrong tag", FAULTS(no_fault_bytes(wrong)), 0);
    // The watchpoint was live all along: a write to its word is counted.
    *(volatile uint64_t*)(map + page - 8) = 1;
    uint64_t hits = 0;
    check("the watched word's write is counted",
          watcher >= 0 && read(watcher, &hits, sizeof(hits)) == sizeof(hits) && hits == 1 ? 0 : -1, 0);
    if (watcher >= 0) {
        close(watcher);
    }
}

int main(int argc, char** argv) {
    struct sigaction action = {.sa_sigaction = on_segv, .sa_flags = SA_SIGINFO | SA_NODEFER};
    sigaction(SIGSEGV, &action, NULL);
    setvbuf(stdout, NULL, _IONBF, 0);
    unmapped_page();
    if (argc > 1 && strcmp(argv[1], "mte") == 0) {
        tagged_memory();
    }
    return 0;
}
