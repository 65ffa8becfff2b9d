// The semihosting console, an optional character device that gives console input through a FIFO and takes
// console output, and the table of the small integers that a guest uses for its files.
//
// Everything here is used with the big lock held.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zova {

struct Chardev;
struct CPU;

enum class GuestFDType { Unused, Host, Gdb, Static, Console };

struct GuestFD {
    GuestFDType type = GuestFDType::Unused;
    int hostfd = -1;  ///< Of a host or debugger descriptor.
    std::span<const uint8_t> staticfile;
    size_t offset = 0;  ///< Of a static file.
};

/// After the character devices exist: attaches the configured console device, or ends the program when it is missing.
void semihosting_console_setup();
/// With a null device, output goes to standard error and no input ever comes.
void semihosting_console_attach(Chardev* chr);

bool zova_semihosting_console_ready();
/// Returns when input is there. Otherwise halts the CPU until it comes and leaves its execution loop, so that the
/// semihosting instruction runs again: nothing with a destructor may be live in the caller's frames.
void zova_semihosting_console_block_until_ready(CPU* cpu);
/// Blocks as above, then takes at least one byte.
size_t semihosting_console_read(CPU* cpu, uint8_t* buffer, size_t length);
size_t semihosting_console_write(const uint8_t* data, size_t length);

/// The lowest free index from 1 up.
int guestfd_alloc();
/// Null for an index that is free or outside the table.
GuestFD* guestfd_lookup(int index);
/// A debugger descriptor when the debugger serves semihosting, else a host one.
void associate_guestfd(int index, int hostfd);
void staticfile_guestfd(int index, std::span<const uint8_t> data);
void dealloc_guestfd(int index);

/// For the console calls of the ARM interface.
GuestFD* semihosting_console_in_gf();
GuestFD* semihosting_console_out_gf();

}  // namespace zova
