// What the Ethernet controller tests share: the controller on the system bus, its card joined to a wire that keeps
// every frame the card sends, register accesses, and guest RAM for the controllers that move frames by DMA.

#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/host_ram.h"
#include "tests/unit/support/running_machine.h"

namespace zova {

/// The far end of the card's link.
struct Wire : NetClientState {
    std::vector<std::string> frames;
};

inline constexpr NetClientInfo wire_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Wire),
    .receive =
        [](NetClientState* nc, const uint8_t* data, size_t size) {
            static_cast<Wire*>(nc)->frames.emplace_back(reinterpret_cast<const char*>(data), size);
            return ssize_t(size);
        },
};

class NicTest : public testing::Test {
protected:
    const RunningMachine running_;
    /// `ram_size` bytes of guest RAM, none for 0. With `ram_base` the RAM sits there in the system address space;
    /// without, a test hands `ram_region_` to the controller through one of its links.
    explicit NicTest(size_t ram_size = 0, std::optional<hwaddr> ram_base = std::nullopt)
        : ram_(ram_size), ram_base_(ram_base) {
        if (ram_size) {
            memory_region_init_ram_ptr(&ram_region_, nullptr, "nic-test-ram", ram_size, ram_.data());
        }
        if (ram_base) {
            static const bool created = (memory_map_create(), true);
            (void)created;
            memory_region_attach_subregion(system_address_space.root, *ram_base, &ram_region_);
        }
    }
    ~NicTest() override { destroy(); }

    /// Makes the controller, lets `configure` set its properties, realizes it, resets it unless told not to, and
    /// joins its card to the wire.
    void create(const char* type, const std::function<void(SysBusDevice*)>& configure = {}, bool reset = true) {
        dev_ = sysbus_new(type);
        if (configure) {
            configure(dev_);
        }
        EXPECT_TRUE(sysbus_realize(dev_, &error_abort));
        if (reset) {
            resettable_reset(dev_, RESET_TYPE_COLD);
        }
        mr_ = sysbus_mmio_get_region(dev_, 0);
        for (NetClientState* nc : net_clients()) {
            if (nc->model == type && !nc->peer) {
                card_ = nc;
            }
        }
        wire_ = zova_new_net_client<Wire>(&wire_info, card_, "wire", (std::string(type) + "-wire").c_str());
    }

    /// Takes the wire, the controller and the RAM away; for a test whose own objects must outlive the controller.
    void destroy() {
        if (wire_) {
            zova_del_net_client(wire_);
            wire_ = nullptr;
        }
        if (dev_) {
            object_unparent(dev_);
            object_unref(dev_);
            dev_ = nullptr;
            // The card goes with its controller: one left on the network would point into the freed device.
            for (NetClientState* nc : net_clients()) {
                EXPECT_NE(nc, card_) << "the controller's card stayed on the network";
            }
        }
        if (ram_base_) {
            memory_region_del_subregion(system_address_space.root, &ram_region_);
            ram_base_.reset();
        }
        if (ram_.size() && !ram_gone_) {
            rcu_drain_callbacks();
            object_unparent(&ram_region_);
            ram_gone_ = true;
        }
    }

    uint32_t read(hwaddr addr, MemOp op = MO_32) { return read_in(mr_, addr, op); }
    void write(hwaddr addr, uint32_t value, MemOp op = MO_32) { write_in(mr_, addr, value, op); }
    static uint32_t read_in(MemoryRegion* mr, hwaddr addr, MemOp op = MO_32) {
        uint64_t value = 0;
        memory_region_io_read(mr, addr, &value, op, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    static void write_in(MemoryRegion* mr, hwaddr addr, uint32_t value, MemOp op = MO_32) {
        memory_region_io_write(mr, addr, value, op, MEMTXATTRS_UNSPECIFIED);
    }

    /// The host-order word of guest RAM at `at`.
    uint32_t word(uint32_t at) {
        uint32_t value;
        std::memcpy(&value, ram_.data() + at, 4);
        return value;
    }
    /// The member of the controller that the saved-state row `path` describes (`outer.inner` for a row of a nested
    /// record), to damage before `reload`.
    template <class T>
    T& saved_member(std::string_view path) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
        auto* at = reinterpret_cast<uint8_t*>(dev_);
        for (;;) {
            const std::string_view name = path.substr(0, path.find('.'));
            const VMStateField* row = nullptr;
            for (const VMStateField& field : vmsd->fields) {
                if (field.name && field.name == name) {
                    row = &field;
                }
            }
            EXPECT_NE(row, nullptr) << "no saved row " << name;
            if (!row) {
                static T none{};
                return none;
            }
            at += row->offset;
            if (name.size() == path.size()) {
                EXPECT_EQ(row->size, sizeof(T)) << name;
                return *reinterpret_cast<T*>(at);
            }
            vmsd = row->vmsd;
            path.remove_prefix(name.size() + 1);
        }
    }
    /// Saves the controller and loads the stream back into it: the result of the load.
    int reload() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
        std::vector<uint8_t> stream =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
        stream.push_back(0);  // no subsection follows
        return load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, vmsd->version_id); });
    }

    /// Sends `frame` to the card from the wire.
    ssize_t deliver(const std::string& frame) {
        return zova_send_packet(wire_, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    }

    BigLockGuard lock_;
    HostRam ram_;
    MemoryRegion ram_region_;
    SysBusDevice* dev_ = nullptr;
    MemoryRegion* mr_ = nullptr;
    NetClientState* card_ = nullptr;
    Wire* wire_ = nullptr;

private:
    std::optional<hwaddr> ram_base_;
    bool ram_gone_ = false;
};

}  // namespace zova
