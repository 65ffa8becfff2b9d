// The channel over the standard input and output pipes of a child process that it spawns. Closing waits
// for the child; releasing a channel that was not closed terminates it.

#pragma once

#include <sys/types.h>

#include "host/io/channel.h"

namespace zova {

inline constexpr char TYPE_ZIO_CHANNEL_COMMAND[] = "zio-channel-command";

struct ZIOChannelCommand : ZIOChannel {
    int writefd = -1;  ///< The child's standard input.
    int readfd = -1;   ///< The child's standard output.
    pid_t pid = 0;     ///< 0 once reaped.
    bool write_only = false;
};

inline constexpr ObjectCast<ZIOChannelCommand> ZIO_CHANNEL_COMMAND{TYPE_ZIO_CHANNEL_COMMAND};

/// Only the access mode of `flags` counts. argv[0] is a path; PATH is not searched.
ZIOChannelCommand* zio_channel_command_new_spawn(const char* const argv[], int flags, Error** errp);

}  // namespace zova
