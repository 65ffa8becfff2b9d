// LogCapture: sends the log items of a mask to a file of its own while it lives, and reads back what they wrote.
// A fixture holds one that starts idle and starts it where a test wants the log; a test can also make one
// that captures from the start. The file is in memory and has no name in any folder: a death test's child, which
// ends without running destructors, leaves nothing behind.

#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/util/log.h"

namespace zova {

class LogCapture {
public:
    /// Captures nothing until start().
    LogCapture() = default;
    explicit LogCapture(int mask) { start(mask); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        if (active_) {
            log_set_file_and_mask(nullptr, 0, nullptr);
        }
        close(fd_);
    }

    /// Captures the items of `mask` from now on, dropping whatever was captured before and not taken.
    void start(int mask) {
        if (active_) {
            log_set_file_and_mask(nullptr, 0, nullptr);
        }
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        mask_ = mask;
        active_ = log_set_file_and_mask(path_.c_str(), mask_, nullptr);
        ASSERT_TRUE(active_);
    }

    /// What was logged since the last start() or take(), after which the capture goes on with the same mask.
    std::string take() {
        if (!active_) {
            ADD_FAILURE() << "the log is not being captured";
            return {};
        }
        log_set_file_and_mask(nullptr, 0, nullptr);
        active_ = false;
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        start(mask_);
        return text.str();
    }

private:
    int mask_ = 0;
    bool active_ = false;
    // The log opens the file by its name, which for as long as the descriptor is open is this one.
    int fd_ = memfd_create("zova-log", MFD_CLOEXEC);
    std::string path_ = "/proc/self/fd/" + std::to_string(fd_);
};

}  // namespace zova
