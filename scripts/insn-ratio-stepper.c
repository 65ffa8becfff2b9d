// Stops every thread of a process and single-steps one of them, writing the address of each host instruction that it
// executes. scripts/insn-ratio builds and drives it: one command a line on standard input, one answer a line on
// standard output.
//
//   stop PID               stops all of PID's threads                    -> "stopped THREADS"
//   step TID COUNT FILE    steps thread TID up to COUNT times, writing   -> "stepped STEPS done|blocked|exited"
//                          the address of each instruction and the stack
//                          pointer before it, 8 bytes each, little-endian,
//                          to FILE
//   resume                 lets all the threads go on as they were       -> "resumed"
//
// A thread that waits in the kernel for one of the others (a lock that a stopped thread holds, an idle vCPU's
// sleep) makes no progress: after BLOCKED_MS without a step, the window ends as "blocked", with the thread stopped
// and no trap of its steps left in its queue, so that it goes on unharmed when it is let go and the window can be
// taken again at another moment. Signals that arrive while a thread is stopped or stepped are passed on to it. If
// this program dies, the kernel lets the threads go on.

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

enum { MAX_THREADS = 1024, TICK_MS = 50, BLOCKED_MS = 400, BUFFER_WORDS = 1 << 16 };

struct thread {
    pid_t tid;
    int pending_signal;  // Held back while the thread was stopped, passed on when it goes on.
};

static struct thread threads[MAX_THREADS];
static int thread_count;
static volatile sig_atomic_t ticks;

static void on_tick(int signal) {
    (void)signal;
    ticks++;
}

static struct thread* find_thread(pid_t tid) {
    for (int i = 0; i < thread_count; i++) {
        if (threads[i].tid == tid) {
            return &threads[i];
        }
    }
    return NULL;
}

// Waits for `thread` to stop, keeping a signal that it stopped for. Returns 0 once it is stopped, -1 if it is gone.
// With `give_up`, returns 1 when the ticks pass that many without the thread stopping.
static int wait_stop(struct thread* thread, int* status, int give_up) {
    const int start = ticks;
    for (;;) {
        const pid_t got = waitpid(thread->tid, status, __WALL);
        if (got == thread->tid) {
            if (WIFEXITED(*status) || WIFSIGNALED(*status)) {
                return -1;
            }
            return 0;
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        if (give_up && ticks - start >= give_up) {
            return 1;
        }
    }
}

// A stop that is the delivery of a signal, rather than our interrupt, a step's trap or a group stop.
static int delivered_signal(int status) {
    const int signal = WSTOPSIG(status);
    if (status >> 16 != 0 || signal == SIGTRAP) {
        return 0;
    }
    return signal;
}

// Whether a SIGTRAP waits in the thread's own queue: the trap of a step that the thread made, or of the end of a
// system call that it made while stepped, which the kernel queues before the thread stops for the interrupt.
static int trap_queued(pid_t tid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", tid);
    FILE* status = fopen(path, "r");
    if (!status) {
        return 0;
    }
    unsigned long long pending = 0;
    while (fgets(line, sizeof line, status)) {
        if (sscanf(line, "SigPnd: %llx", &pending) == 1) {
            break;
        }
    }
    fclose(status);
    return pending >> (SIGTRAP - 1) & 1;
}

// A thread stopped by the interrupt while a step's trap waits in its queue would take that trap once it is let go
// and no longer traced, which ends the process. Lets it go on, no longer stepped, until it stops to take the trap,
// which it takes before any other signal and which is then dropped. Returns 0 once it is stopped with no trap
// queued, -1 if it is gone.
static int drop_queued_trap(struct thread* thread) {
    while (trap_queued(thread->tid)) {
        if (ptrace(PTRACE_CONT, thread->tid, 0, 0) != 0) {
            return -1;
        }
        int status;
        int waited = wait_stop(thread, &status, BLOCKED_MS / TICK_MS);
        if (waited == 1) {
            ptrace(PTRACE_INTERRUPT, thread->tid, 0, 0);
            waited = wait_stop(thread, &status, 0);
        }
        if (waited < 0) {
            return -1;
        }
        if (delivered_signal(status)) {
            thread->pending_signal = delivered_signal(status);
        }
    }
    return 0;
}

static int stop_all(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    // Threads that start while others are being stopped show up in the next pass.
    for (int fresh = 1; fresh;) {
        fresh = 0;
        DIR* tasks = opendir(path);
        if (!tasks) {
            return -1;
        }
        for (struct dirent* entry; (entry = readdir(tasks));) {
            const pid_t tid = (pid_t)atoi(entry->d_name);
            if (tid <= 0 || find_thread(tid) || thread_count == MAX_THREADS) {
                continue;
            }
            if (ptrace(PTRACE_SEIZE, tid, 0, 0) != 0) {
                continue;  // Gone already.
            }
            struct thread* thread = &threads[thread_count];
            *thread = (struct thread){.tid = tid};
            int status, stopped;
            ptrace(PTRACE_INTERRUPT, tid, 0, 0);
            while ((stopped = wait_stop(thread, &status, 0)) == 0 && delivered_signal(status)) {
                // A signal came first: keep it, and stay stopped for the interrupt that follows.
                thread->pending_signal = delivered_signal(status);
                ptrace(PTRACE_CONT, tid, 0, 0);
            }
            if (stopped == 0) {
                thread_count++;  // A thread that ended on its way to the stop has been waited for, and is gone.
            }
            fresh = 1;
        }
        closedir(tasks);
    }
    return thread_count;
}

static void resume_all(void) {
    for (int i = 0; i < thread_count; i++) {
        ptrace(PTRACE_DETACH, threads[i].tid, 0, (void*)(intptr_t)threads[i].pending_signal);
    }
    thread_count = 0;
}

static const char* step(pid_t tid, long count, const char* file, long* steps) {
    *steps = 0;
    struct thread* thread = find_thread(tid);
    FILE* out = fopen(file, "wb");
    if (!thread || !out) {
        if (out) {
            fclose(out);
        }
        return "failed";
    }
    // The ticks end waits that make no progress; outside steps they would end the reads of commands.
    const struct itimerval tick = {{0, TICK_MS * 1000}, {0, TICK_MS * 1000}}, off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &tick, NULL);
    static uint64_t buffer[BUFFER_WORDS];
    size_t buffered = 0;
    const char* reason = "done";
    while (*steps < count) {
        const int signal = thread->pending_signal;
        thread->pending_signal = 0;
        if (ptrace(PTRACE_SINGLESTEP, tid, 0, (void*)(intptr_t)signal) != 0) {
            reason = "exited";
            break;
        }
        int status;
        const int waited = wait_stop(thread, &status, BLOCKED_MS / TICK_MS);
        if (waited == 1) {
            // Waiting in the kernel: take it out of the wait, which it goes back to when it is let go.
            ptrace(PTRACE_INTERRUPT, tid, 0, 0);
            while (wait_stop(thread, &status, 0) == 0 && delivered_signal(status)) {
                thread->pending_signal = delivered_signal(status);
                ptrace(PTRACE_CONT, tid, 0, 0);
            }
            reason = "blocked";
            break;
        }
        if (waited < 0) {
            reason = "exited";
            break;
        }
        if (status >> 16 != 0) {
            continue;  // A group stop, not a step.
        }
        if (delivered_signal(status)) {
            // Not a step: the signal goes in with the next one, which then stops at its handler's first instruction.
            thread->pending_signal = delivered_signal(status);
            continue;
        }
        errno = 0;
        const long rip = ptrace(PTRACE_PEEKUSER, tid, (void*)offsetof(struct user_regs_struct, rip), 0);
        const long rsp = ptrace(PTRACE_PEEKUSER, tid, (void*)offsetof(struct user_regs_struct, rsp), 0);
        if (errno) {
            reason = "exited";
            break;
        }
        buffer[buffered++] = (uint64_t)rip;
        buffer[buffered++] = (uint64_t)rsp;
        ++*steps;
        if (buffered == BUFFER_WORDS) {
            fwrite(buffer, sizeof buffer[0], buffered, out);
            buffered = 0;
        }
    }
    if (strcmp(reason, "exited") != 0 && drop_queued_trap(thread) != 0) {
        reason = "exited";
    }
    setitimer(ITIMER_REAL, &off, NULL);
    fwrite(buffer, sizeof buffer[0], buffered, out);
    fclose(out);
    return reason;
}

int main(void) {
    struct sigaction action = {.sa_handler = on_tick};  // No SA_RESTART: a tick ends a wait.
    sigaction(SIGALRM, &action, NULL);

    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        int pid;
        long count;
        char file[4096];
        if (sscanf(line, "stop %d", &pid) == 1) {
            printf("stopped %d\n", stop_all(pid));
        } else if (sscanf(line, "step %d %ld %4095s", &pid, &count, file) == 3) {
            long steps;
            const char* reason = step(pid, count, file, &steps);
            printf("stepped %ld %s\n", steps, reason);
        } else if (strncmp(line, "resume", 6) == 0) {
            resume_all();
            printf("resumed\n");
        } else {
            printf("unknown command\n");
        }
        fflush(stdout);
    }
    resume_all();
    return 0;
}
