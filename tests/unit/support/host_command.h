// Host programs that tests compare against (openssl, cryptsetup, python, objdump): what a shell command writes.

#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zova {

/// What `command`, run by the shell, writes to its standard output. `status` gets the status that pclose gives,
/// or -1 when the command could not be started.
inline std::string command_output(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) {
            *status = -1;
        }
        return output;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) {
        output.append(buf, n);
    }
    const int result = pclose(pipe);
    if (status) {
        *status = result;
    }
    return output;
}

/// `word` as a single word of a shell command, whatever it holds: a path with spaces in it among others.
inline std::string shell_word(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

/// The output of a command that must succeed; another exit status fails the test.
inline std::string command_output_ok(const std::string& command) {
    int status = 0;
    std::string output = command_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return output;
}

}  // namespace zova
