// A host program for the checks of scripts/insn-ratio's stepper: threads that spin, sleep, wait on a lock that
// another holds, and start and end all the time. The thread that the stepper steps counts its rounds in the first
// eight bytes of the file that the argument names, after its thread id in the next eight, so that the check sees
// that it goes on after each window.

#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static volatile uint64_t sink;

static void spin(long microseconds) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        for (int i = 0; i < 1000; i++) {
            sink += (uint64_t)i * 3;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 < microseconds);
}

static void pause_for(long microseconds) {
    const struct timespec time = {microseconds / 1000000, microseconds % 1000000 * 1000};
    nanosleep(&time, NULL);
}

// Holds the lock for a while, then lets it go for a while.
static void* holder(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&lock);
        spin(3000);
        pthread_mutex_unlock(&lock);
        pause_for(1000);
    }
    return NULL;
}

static void* short_lived(void* unused) {
    (void)unused;
    spin(200);
    pause_for(300);
    return NULL;
}

// Starts threads that end soon after, so that some start or end while the others are being stopped.
static void* churner(void* unused) {
    (void)unused;
    for (;;) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, short_lived, NULL) == 0) {
            pthread_detach(thread);
        }
        pause_for(500);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int file = open(argv[1], O_RDWR | O_CREAT, 0600);
    if (file < 0 || ftruncate(file, 16) != 0) {
        perror(argv[1]);
        return 1;
    }
    volatile uint64_t* shared = mmap(NULL, 16, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (shared == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    pthread_t thread;
    pthread_create(&thread, NULL, holder, NULL);
    pthread_create(&thread, NULL, churner, NULL);
    shared[1] = (uint64_t)gettid();
    // The stepped thread: work, the lock, and now and then a sleep longer than the stepper waits for a step.
    for (uint64_t round = 1;; round++) {
        spin(2000);
        pthread_mutex_lock(&lock);
        sink++;
        pthread_mutex_unlock(&lock);
        if (round % 4 == 0) {
            pause_for(700000);
        }
        shared[0] = round;
    }
}
