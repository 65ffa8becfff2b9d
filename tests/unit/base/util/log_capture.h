// LogCapture: sends the log items of `mask` to a file of its own while it lives, and reads back what they wrote.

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
    explicit LogCapture(int mask) : mask_(mask) { start(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        log_set_file_and_mask(nullptr, 0, nullptr);
        std::remove(path_.c_str());
    }

    /// What was logged since the last call, after which the capture goes on.
    std::string take() {
        log_set_file_and_mask(nullptr, 0, nullptr);
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(path_.c_str());
        start();
        return text.str();
    }

private:
    void start() { ASSERT_TRUE(log_set_file_and_mask(path_.c_str(), mask_, nullptr)); }

    int mask_;
    std::string path_ = testing::TempDir() + "zova-log." + std::to_string(getpid()) + ".log";
};

}  // namespace zova
