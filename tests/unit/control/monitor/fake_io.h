// A stand-in for a monitor's character device: it records what is written and hands over descriptors.

#pragma once

#include <cerrno>
#include <deque>
#include <string>

#include "control/monitor/monitor.h"

namespace zova {

class FakeMonitorIo : public MonitorIo {
public:
    int write(std::span<const uint8_t> bytes) override {
        ++writes;
        if (Callback<void()> hook = std::exchange(during_write, nullptr)) {
            hook();
        }
        if (fail_errno) {
            errno = fail_errno;
            return -1;
        }
        const size_t taken = std::min(bytes.size(), room);
        if (taken == 0) {
            errno = EAGAIN;
            return -1;
        }
        room -= taken;
        sent.append(reinterpret_cast<const char*>(bytes.data()), taken);
        return int(taken);
    }
    unsigned add_out_watch(Callback<bool()> ready) override {
        ++watches;
        pending_watch = ready;
        return unsigned(watches);
    }
    void accept_input() override { ++accepted; }
    int get_msgfd() override {
        if (fds.empty()) {
            return -1;
        }
        const int fd = fds.front();
        fds.pop_front();
        return fd;
    }

    /// The device takes `bytes` more and calls the pending watch.
    void drain(size_t bytes) {
        room += bytes;
        if (Callback<bool()> ready = std::exchange(pending_watch, nullptr)) {
            ready();
        }
    }

    std::string sent;
    size_t room = SIZE_MAX;
    int fail_errno = 0;
    int writes = 0;
    int watches = 0;
    int accepted = 0;
    Callback<bool()> pending_watch;
    /// Runs inside the next write, as a device that reports a hang-up from there does.
    Callback<void()> during_write;
    std::deque<int> fds;
};

}  // namespace zova
