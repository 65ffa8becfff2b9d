// The semihosting console and the guest's file descriptors.

#include "control/semihosting/console.h"

#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/fifo8.h"
#include "base/util/never_destroyed.h"
#include "control/gdbstub/syscalls.h"
#include "control/semihosting/config.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "jit/exec/cpu_loop.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

constexpr uint32_t FIFO_SIZE = 1024;

struct SemihostingConsole {
    CharFrontEnd backend;
    Chardev* chr = nullptr;
    std::vector<CPU*> sleeping_cpus;
    Fifo8 fifo;
};

constinit NeverDestroyed<SemihostingConsole> console;
constinit NeverDestroyed<std::vector<GuestFD>> guestfd_array;
constinit NeverDestroyed<GuestFD> console_in_gf;
constinit NeverDestroyed<GuestFD> console_out_gf;

int console_can_read(void*) { return static_cast<int>(fifo8_free_space(&console->fifo)); }

void console_read(void*, const uint8_t* buf, int size) {
    for (int i = 0; i < size && !fifo8_is_full_check(&console->fifo); i++) {
        fifo8_push(&console->fifo, buf[i]);
    }
    for (CPU* cpu : console->sleeping_cpus) {
        cpu->halted = 0;
        vcpu_kick(cpu);
    }
    console->sleeping_cpus.clear();
}

void init_guestfd_table() {
    guestfd_array->assign(2, GuestFD{});
    if (gdb_syscalls_in_use()) {
        *console_in_gf = {.type = GuestFDType::Gdb, .hostfd = 0};
        *console_out_gf = {.type = GuestFDType::Gdb, .hostfd = 2};
    } else {
        *console_in_gf = {.type = GuestFDType::Console};
        *console_out_gf = {.type = GuestFDType::Console};
    }
}

GuestFD& guestfd_at(int index) {
    assert(index >= 0 && size_t(index) < guestfd_array->size());
    return (*guestfd_array)[index];
}

}  // namespace

void semihosting_console_setup() {
    const std::string& name = semihosting_config().chardev;
    Chardev* chr = nullptr;
    if (!name.empty()) {
        chr = zova_chr_find(name);
        if (!chr) {
            error_report_msg("semihosting chardev '%s' not found", name.c_str());
            exit(1);
        }
    }
    semihosting_console_attach(chr);
}

void semihosting_console_attach(Chardev* chr) {
    console->chr = chr;
    if (chr) {
        fifo8_create(&console->fifo, FIFO_SIZE);
        zova_chr_fe_init(&console->backend, chr, &error_abort);
        zova_chr_fe_set_handlers(&console->backend, {console_can_read, nullptr}, {console_read, nullptr}, nullptr,
                                 nullptr, nullptr, true);
    }
    init_guestfd_table();
}

bool zova_semihosting_console_ready() { return console->chr && !fifo8_is_empty_check(&console->fifo); }

void zova_semihosting_console_block_until_ready(CPU* cpu) {
    if (zova_semihosting_console_ready()) {
        return;
    }
    console->sleeping_cpus.push_back(cpu);
    cpu->halted = 1;
    cpu->exception_index = EXCP_HALTED;
    cpu_loop_exit(cpu);
}

size_t semihosting_console_read(CPU* cpu, uint8_t* buffer, size_t length) {
    zova_semihosting_console_block_until_ready(cpu);
    size_t count = 0;
    do {
        buffer[count++] = fifo8_pop(&console->fifo);
    } while (count < length && !fifo8_is_empty_check(&console->fifo));
    return count;
}

size_t semihosting_console_write(const uint8_t* data, size_t length) {
    if (console->chr) {
        const int written = zova_chr_write(console->chr, data, static_cast<int>(length), true);
        return written > 0 ? size_t(written) : 0;
    }
    return fwrite(data, 1, length, stderr);
}

int guestfd_alloc() {
    std::vector<GuestFD>& table = *guestfd_array;
    for (size_t i = 1; i < table.size(); i++) {
        if (table[i].type == GuestFDType::Unused) {
            return static_cast<int>(i);
        }
    }
    // Index 0 is never handed out.
    table.resize(std::max<size_t>(table.size() + 1, 2));
    return static_cast<int>(table.size() - 1);
}

GuestFD* guestfd_lookup(int index) {
    std::vector<GuestFD>& table = *guestfd_array;
    if (index < 0 || size_t(index) >= table.size() || table[index].type == GuestFDType::Unused) {
        return nullptr;
    }
    return &table[index];
}

void associate_guestfd(int index, int hostfd) {
    guestfd_at(index) = {.type = gdb_syscalls_in_use() ? GuestFDType::Gdb : GuestFDType::Host, .hostfd = hostfd};
}

void staticfile_guestfd(int index, std::span<const uint8_t> data) {
    guestfd_at(index) = {.type = GuestFDType::Static, .staticfile = data};
}

void dealloc_guestfd(int index) { guestfd_at(index) = {}; }

GuestFD* semihosting_console_in_gf() { return &*console_in_gf; }
GuestFD* semihosting_console_out_gf() { return &*console_out_gf; }

}  // namespace zova
