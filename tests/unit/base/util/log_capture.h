// LogCapture: sends the log items of a mask to a file of its own while it lives, and reads back what they wrote.
// A fixture holds one that starts idle and starts it where a test wants the log; a test can also make one
// that captures from the start.

#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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
        std::remove(path_.c_str());
    }

    /// Captures the items of `mask` from now on, dropping whatever was captured before and not taken.
    void start(int mask) {
        if (active_) {
            log_set_file_and_mask(nullptr, 0, nullptr);
        }
        std::remove(path_.c_str());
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
    // Two captures in one test never share a file.
    static inline int count_ = 0;
    std::string path_ =
        testing::TempDir() + "zova-log." + std::to_string(getpid()) + "." + std::to_string(count_++) + ".log";
};

}  // namespace zova
