// A call through a register, made over and over from one thread while another maps other code at its target: each
// mapping replaces the last in place (mmap with MAP_FIXED), which the kernel follows with a TLB flush that reaches
// every CPU. After each one, the calling thread, on another CPU, must run the code that is mapped now, whatever its
// jump checked before. Prints "remapped targets passed" when every call returned what the mapped code returns.

#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { PAGE = 4096, VERSIONS = 4, ROUNDS = 400, CALLS = 2000 };

static atomic_int round_mapped = -1;  // the round whose code is mapped
static atomic_int round_called = -1;  // the last round whose calls are done
static atomic_int failures;
static int code_file;
static uint8_t* window;

typedef int (*Function)(void);

// The window's code in the round's version: "mov w0, #version; ret".
static int expected(int round) { return round % VERSIONS + 1; }

static void map_round(int round) {
    void* mapped =
        mmap(window, PAGE, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, code_file, (off_t)(round % VERSIONS) * PAGE);
    if (mapped != window) {
        perror("mmap");
        exit(1);
    }
}

// One call site, so that every call goes through the same jump and its one prediction.
static int __attribute__((noinline)) call(Function volatile* function) { return (*function)(); }

static void* caller(void* unused) {
    (void)unused;
    Function volatile function = (Function)(uintptr_t)window;
    for (int round = 0; round < ROUNDS; round++) {
        while (atomic_load_explicit(&round_mapped, memory_order_acquire) < round) {
        }
        for (int i = 0; i < CALLS; i++) {
            const int value = call(&function);
            if (value != expected(round)) {
                if (atomic_fetch_add(&failures, 1) < 5) {
                    printf("round %d call %d returned %d, not %d\n", round, i, value, expected(round));
                }
                break;
            }
        }
        atomic_store_explicit(&round_called, round, memory_order_release);
    }
    return NULL;
}

int main(void) {
    code_file = memfd_create("code", 0);
    if (code_file < 0) {
        perror("memfd_create");
        return 1;
    }
    static uint32_t pages[VERSIONS][PAGE / 4];
    for (int version = 0; version < VERSIONS; version++) {
        pages[version][0] = 0x52800000u | (uint32_t)(version + 1) << 5;  // mov w0, #version + 1
        pages[version][1] = 0xd65f03c0u;                                 // ret
    }
    if (write(code_file, pages, sizeof pages) != (ssize_t)sizeof pages) {
        perror("write");
        return 1;
    }
    window = mmap(NULL, PAGE, PROT_READ | PROT_EXEC, MAP_SHARED, code_file, 0);
    if (window == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, caller, NULL)) {
        perror("pthread_create");
        return 1;
    }
    for (int round = 0; round < ROUNDS; round++) {
        map_round(round);
        atomic_store_explicit(&round_mapped, round, memory_order_release);
        while (atomic_load_explicit(&round_called, memory_order_acquire) < round) {
        }
    }
    pthread_join(thread, NULL);
    if (atomic_load(&failures)) {
        printf("%d rounds failed\n", atomic_load(&failures));
        return 1;
    }
    printf("remapped targets passed\n");
    return 0;
}
