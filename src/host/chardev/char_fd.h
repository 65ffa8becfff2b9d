// Back ends over a pair of host descriptors: files, pipes, standard input and output, host serial ports.

#pragma once

#include "host/chardev/char.h"
#include "host/io/channel.h"

namespace zova {

inline constexpr char TYPE_CHARDEV_FD[] = "chardev-fd";

struct FdChardev : Chardev {
    ZIOChannel* ioc_in = nullptr;   ///< Referenced.
    ZIOChannel* ioc_out = nullptr;  ///< Referenced; may be the same channel as ioc_in.
    int max_size = 0;
};

inline constexpr ObjectCast<FdChardev> FD_CHARDEV{TYPE_CHARDEV_FD};

/// Either descriptor may be -1. The chardev takes them over.
void zova_chr_open_fd(Chardev* chr, int fd_in, int fd_out);
/// Gives standard input back the terminal settings and flags that it had before the stdio back end took it over.
/// Safe in a signal handler.
void zova_chr_stdio_restore_terminal();
/// Whether the chardev writes to standard output: the stdio back end, or a multiplexer over it.
bool zova_chr_is_stdio(Chardev* chr);
/// Opens with mode 0666, retrying on EINTR.
int zmp_chardev_open_file_source(const char* src, int flags, Error** errp);

}  // namespace zova
