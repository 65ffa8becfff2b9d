// A stand-in NVMe controller behind the stand-in VFIO kernel: its registers and doorbells are BAR 0 of the
// emulated function, and a thread of its own watches them as a device would, fetching commands from the
// queues in mapped host memory, moving data through PRPs, posting completions and raising MSI-X vector 0.

#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {

// Plays the device's half of the NVMe protocol from its own thread, by polling registers that are
// plain memory, for one admin queue and one I/O queue. Once the enable bit is set, `run` latches
// the admin queue addresses and reports ready; `serve` then compares each tail doorbell with its
// own head, copies new commands out of host memory, hands them to `admin` or `io`, and `complete`
// posts the result. The test and the thread share atomics, `commands` under its lock and the
// registers. The kernel object is held by reference and has to outlive the controller.
struct FakeNvmeController {
    struct Command {
        uint8_t opcode;
        uint16_t sq;
        uint32_t nsid, cdw10, cdw11, cdw12;
        uint64_t prp1, prp2;
    };

    FakeVfioKernel& kernel;

    // What the controller reports; set before opening.
    uint64_t cap = (uint64_t{1} << 37) | (uint64_t{10} << 24) | (uint64_t{1} << 16) | 1023;  // CSS, TO, CQR, MQES
    uint32_t nn = 1;
    // `mdts` is a power of two in 4 KiB pages, so 5 allows 128 KiB per command. `lbads` is a power
    // of two in bytes, so 9 gives 512-byte blocks and, with `nsze` 2048, a disk of 1 MiB.
    uint8_t vwc = 1, mdts = 5, flbas = 0, lbads = 9, dlfeat = 9;
    uint16_t oncs = (1u << 2) | (1u << 3);
    uint16_t metadata = 0;
    uint64_t nsze = 2048;
    bool ignore_enable = false;          ///< Never becomes ready.
    std::atomic<uint16_t> io_status{0};  ///< The status code of every I/O command.
    std::atomic<bool> hold_io{false};    ///< I/O commands wait while set.

    // Sized and zeroed when the driver identifies the namespace, so whatever a test stores before
    // that is lost.
    std::vector<uint8_t> disk;
    std::vector<Command> commands;  ///< Under `commands_lock`.
    std::mutex commands_lock;
    // Counts the changes that polling sees on both tail doorbells: two writes between two looks
    // count once.
    std::atomic<int> sq_doorbell_writes{0};

    explicit FakeNvmeController(FakeVfioKernel& k) : kernel(k) {
        kernel.set_bar_size(0, 0x4000);
        write64(0, cap);
        write32(0x08, 0x10400);
        // The thread starts last, because `set_bar_size` replaces the memory it polls, and in the
        // body, because `stop` and the queues are declared after `thread` and must be initialised
        // first.
        thread = std::thread([this] { run(); });
    }
    ~FakeNvmeController() {
        stop = true;
        thread.join();
    }
    FakeNvmeController(const FakeNvmeController&) = delete;

    /// Sets the capabilities again, for a test that changes them.
    void publish() { write64(0, cap); }

    std::vector<Command> taken() {
        std::lock_guard guard(commands_lock);
        return commands;
    }
    uint32_t reg(size_t offset) { return read32(offset); }

private:
    // A size of 0 marks a queue that has not been created, which `run` skips. `phase` starts at 1
    // so that the first completions differ from the zeroed memory the host provides.
    struct Queue {
        uint64_t base = 0;
        uint32_t size = 0, head = 0, tail = 0;
        uint16_t cqid = 0;
        int phase = 1;
    };
    std::thread thread;
    std::atomic<bool> stop{false};
    Queue sqs[2], cqs[2];
    bool ready = false;
    uint32_t last_tail[2] = {};

    uint8_t* bar() { return kernel.bars[0].data(); }
    uint32_t read32(size_t offset) {
        return std::atomic_ref(*reinterpret_cast<uint32_t*>(bar() + offset)).load(std::memory_order_acquire);
    }
    void write32(size_t offset, uint32_t value) {
        std::atomic_ref(*reinterpret_cast<uint32_t*>(bar() + offset)).store(value, std::memory_order_release);
    }
    uint64_t read64(size_t offset) { return read32(offset) | uint64_t{read32(offset + 4)} << 32; }
    void write64(size_t offset, uint64_t value) {
        write32(offset, uint32_t(value));
        write32(offset + 4, uint32_t(value >> 32));
    }
    // The doorbell stride is 4 bytes shifted by CAP bits 35:32. With the default 0, the I/O
    // queue's tail doorbell is at 0x1000 + 2 * 1 * 4 = 0x1008.
    size_t stride() const { return size_t{4} << ((cap >> 32) & 0xf); }

    void run() {
        while (!stop) {
            const uint32_t cc = read32(0x14);
            if ((cc & 1) && !ready && !ignore_enable) {
                const uint32_t aqa = read32(0x24);
                // The queue registers are read only at this moment, so the host must write them
                // before it sets the enable bit. Sizes are stored less one: an AQA field of 31
                // means 32 entries.
                sqs[0] = Queue{.base = read64(0x28), .size = (aqa & 0xfff) + 1};
                cqs[0] = Queue{.base = read64(0x30), .size = ((aqa >> 16) & 0xfff) + 1};
                sqs[1] = cqs[1] = Queue{};
                last_tail[0] = last_tail[1] = 0;
                ready = true;
                write32(0x1c, 1);
            } else if (!(cc & 1) && ready) {
                ready = false;
                write32(0x1c, 0);
            }
            if (ready) {
                for (unsigned q = 0; q < 2; q++) {
                    if (sqs[q].size) {
                        serve(q);
                    }
                }
            }
            std::this_thread::yield();
        }
    }

    void serve(unsigned q) {
        const uint32_t tail = read32(0x1000 + 2 * q * stride());
        if (tail != last_tail[q]) {
            last_tail[q] = tail;
            sq_doorbell_writes++;
        }
        Queue& sq = sqs[q];
        while (sq.head != tail % sq.size) {
            // Held commands stay in the queue unfetched, so they are not in `commands` either; the
            // admin queue goes on being served.
            if (q == 1 && hold_io) {
                return;
            }
            uint8_t* entry = kernel.translate(sq.base + sq.head * 64, 64);
            sq.head = (sq.head + 1) % sq.size;
            if (!entry) {
                ADD_FAILURE() << "submission queue " << q << " is not mapped";
                return;
            }
            uint8_t raw[64];
            memcpy(raw, entry, 64);
            Command c{};
            c.opcode = raw[0];
            c.sq = uint16_t(q);
            memcpy(&c.nsid, raw + 4, 4);
            memcpy(&c.prp1, raw + 24, 8);
            memcpy(&c.prp2, raw + 32, 8);
            memcpy(&c.cdw10, raw + 40, 4);
            memcpy(&c.cdw11, raw + 44, 4);
            memcpy(&c.cdw12, raw + 48, 4);
            uint16_t cid;
            memcpy(&cid, raw + 2, 2);
            {
                // Recorded before the command runs, so a test that has seen a completion also
                // finds its command in `taken()`.
                std::lock_guard guard(commands_lock);
                commands.push_back(c);
            }
            const uint16_t status = q == 0 ? admin(c) : io(c);
            complete(q == 0 ? 0 : sqs[1].cqid, cid, uint16_t(q), status);
        }
    }

    void complete(unsigned cq_index, uint16_t cid, uint16_t sqid, uint16_t status) {
        Queue& cq = cqs[cq_index];
        uint8_t* entry = kernel.translate(cq.base + cq.tail * 16, 16);
        if (!entry) {
            ADD_FAILURE() << "completion queue is not mapped";
            return;
        }
        uint8_t raw[16] = {};
        const uint16_t head = uint16_t(sqs[sqid].head);
        memcpy(raw + 8, &head, 2);
        memcpy(raw + 10, &sqid, 2);
        memcpy(raw + 12, &cid, 2);
        memcpy(entry, raw, 14);
        // The phase bit shares this word with the status and is stored last, with release order,
        // so a host that sees the phase flip also sees the other 14 bytes. Status 0x80 in phase 1
        // becomes 0x101.
        const uint16_t word = uint16_t(status << 1 | cq.phase);
        std::atomic_ref(*reinterpret_cast<uint16_t*>(entry + 14)).store(word, std::memory_order_release);
        cq.tail = (cq.tail + 1) % cq.size;
        // The phase flips on each wrap, which lets the host tell new entries from those of the
        // previous pass.
        if (!cq.tail) {
            cq.phase = !cq.phase;
        }
        auto it = kernel.irq_fd.find(VFIO_PCI_MSIX_IRQ_INDEX);
        if (it != kernel.irq_fd.end()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(it->second, &one, sizeof(one));
        }
    }

    uint16_t admin(const Command& c) {
        switch (c.opcode) {
        case 0x06: {
            uint8_t* id = kernel.translate(c.prp1, 4096);
            if (!id) {
                return 0x4;  // data transfer error
            }
            memset(id, 0, 4096);
            if (c.cdw10 == 1) {
                id[77] = mdts;
                memcpy(id + 516, &nn, 4);
                memcpy(id + 520, &oncs, 2);
                id[525] = vwc;
            } else if (c.cdw10 == 0) {
                if (c.nsid == 0 || c.nsid > nn) {
                    return 0xb;  // invalid namespace
                }
                memcpy(id, &nsze, 8);
                id[26] = flbas;
                id[33] = dlfeat;
                memcpy(id + 128 + 4 * (flbas & 0xf), &metadata, 2);
                id[128 + 4 * (flbas & 0xf) + 2] = lbads;
                disk.assign(size_t(nsze) << lbads, 0);
            }
            return 0;
        }
        // The size in the high half of CDW10 is stored less one. The queue's id is not looked at:
        // the one I/O pair lives in slot 1.
        case 0x05: cqs[1] = Queue{.base = c.prp1, .size = (c.cdw10 >> 16) + 1}; return 0;
        case 0x01:
            sqs[1] = Queue{.base = c.prp1, .size = (c.cdw10 >> 16) + 1, .cqid = uint16_t(c.cdw11 >> 16)};
            return 0;
        case 0x09: return 0;
        }
        return 0x1;  // invalid opcode
    }

    /// The pages that the command's PRPs name.
    std::vector<uint64_t> pages(const Command& c, size_t count) {
        // One page needs PRP1 alone and two put the second address in PRP2 itself; beyond that
        // PRP2 points to a list. A 16 KiB transfer is 4 pages: PRP1 and 3 list entries.
        std::vector<uint64_t> out{c.prp1};
        if (count == 2) {
            out.push_back(c.prp2);
        } else if (count > 2) {
            const uint8_t* list = kernel.translate(c.prp2, (count - 1) * 8);
            for (size_t i = 1; list && i < count; i++) {
                uint64_t page;
                memcpy(&page, list + (i - 1) * 8, 8);
                out.push_back(page);
            }
        }
        return out;
    }

    uint16_t io(const Command& c) {
        if (io_status) {
            return io_status;
        }
        const uint64_t lba = c.cdw10 | uint64_t{c.cdw11} << 32;
        // The block count is stored less one, so 0 means one block.
        const uint64_t blocks = (c.cdw12 & 0xffff) + 1;
        const size_t block = size_t{1} << lbads;
        switch (c.opcode) {
        case 0x00: return 0;
        case 0x01:
        case 0x02: {
            const size_t bytes = blocks * block;
            if ((lba + blocks) * block > disk.size()) {
                return 0x80;  // LBA out of range
            }
            const std::vector<uint64_t> list = pages(c, (bytes + 4095) / 4096);
            for (size_t i = 0; i < list.size(); i++) {
                // The last page may be partial: 9 blocks of 512 bytes are 4608 bytes, moved as
                // 4096 and then 512. PRP1 is counted as a whole page, so buffers must start on a
                // page boundary.
                const size_t n = std::min<size_t>(4096, bytes - i * 4096);
                uint8_t* mem = kernel.translate(list[i], n);
                if (!mem) {
                    return 0x4;
                }
                uint8_t* at = disk.data() + lba * block + i * 4096;
                c.opcode == 0x01 ? memcpy(at, mem, n) : memcpy(mem, at, n);
            }
            return 0;
        }
        case 0x08:
            if ((lba + blocks) * block > disk.size()) {
                return 0x80;
            }
            memset(disk.data() + lba * block, 0, blocks * block);
            return 0;
        case 0x09: {
            // One 16-byte range is read, whatever count the command gives. Unlike CDW12, its
            // length is the plain number of blocks.
            const uint8_t* range = kernel.translate(c.prp1, 16);
            if (!range) {
                return 0x4;
            }
            uint32_t nlb;
            uint64_t slba;
            memcpy(&nlb, range + 4, 4);
            memcpy(&slba, range + 8, 8);
            if ((slba + nlb) * block > disk.size()) {
                return 0x80;
            }
            memset(disk.data() + slba * block, 0, nlb * block);
            return 0;
        }
        }
        return 0x1;
    }
};

}  // namespace zova
