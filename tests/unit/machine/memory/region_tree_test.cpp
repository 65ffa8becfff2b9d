// Random trees of overlapping regions and aliases, resolved through an address space and by a naive model that
// walks the tree for each address; and readers on another thread while the tree changes.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// Every region starts and ends on a multiple of this, so that an 8-byte access never straddles two.
constexpr uint64_t GRAIN = 0x80;
constexpr uint64_t SPACE = 64 * GRAIN * 16;

/// What a device region or a RAM word answers: its region's number and the offset within it.
constexpr uint64_t tag(unsigned id, uint64_t offset) { return uint64_t{id} << 40 | offset; }

struct Node {
    enum Kind { DEVICE, RAM, CONTAINER, ALIAS } kind = DEVICE;
    unsigned id = 0;
    uint64_t size = 0;
    // Where the node is mapped, when it is.
    uint64_t addr = 0;
    int priority = 0;
    bool enabled = true;
    std::vector<Node*> children;  ///< In the order of attaching.
    Node* target = nullptr;       ///< Of an alias.
    uint64_t alias_offset = 0;
    MemoryRegion region;
    std::vector<uint64_t> ram;
};

uint64_t device_read(void* opaque, hwaddr offset, unsigned) { return tag(static_cast<Node*>(opaque)->id, offset); }

struct DeviceWrite {
    unsigned id;
    uint64_t offset;
    uint64_t value;
};
std::optional<DeviceWrite> last_write;

void device_write(void* opaque, hwaddr offset, uint64_t value, unsigned) {
    last_write = DeviceWrite{static_cast<Node*>(opaque)->id, offset, value};
}

constexpr MemoryRegionOps device_ops{
    .read = device_read,
    .write = device_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 8, .max_access_size = 8},
};

/// Registers of 4 bytes, which take only aligned accesses of 4.
constexpr MemoryRegionOps narrow_ops{
    .read = device_read,
    .write = device_write,
    .endianness = DEVICE_ENDIAN_BIG,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

/// The leaf and offset that `addr` reaches within `node`, by the rules of the tree: among siblings the higher
/// priority wins, then the one attached later; a container or alias shows its siblings through its holes.
std::optional<std::pair<Node*, uint64_t>> resolve(Node* node, uint64_t addr) {
    if (addr >= node->size) {
        return std::nullopt;
    }
    switch (node->kind) {
    case Node::DEVICE:
    case Node::RAM: return std::pair{node, addr};
    case Node::ALIAS: return resolve(node->target, addr + node->alias_offset);
    case Node::CONTAINER: break;
    }
    std::optional<std::pair<Node*, uint64_t>> best;
    int best_priority = INT32_MIN;
    for (Node* child : node->children) {  // Later ones win ties, so >=.
        if (!child->enabled || addr < child->addr || addr - child->addr >= child->size) {
            continue;
        }
        if (auto hit = resolve(child, addr - child->addr); hit && child->priority >= best_priority) {
            best = hit;
            best_priority = child->priority;
        }
    }
    return best;
}

class RegionTree : public testing::Test {
protected:
    static void SetUpTestSuite() {
        BigLockGuard lock;
        set_preferred_target_page_bits(12);
        memory_map_create();
    }

    Node* make(Node::Kind kind, uint64_t size, const MemoryRegionOps* ops = &device_ops) {
        Node* node = &nodes().emplace_back();
        node->kind = kind;
        node->id = unsigned(nodes().size());
        node->size = size;
        switch (kind) {
        case Node::DEVICE: memory_region_init_with_ops(&node->region, nullptr, ops, node, "", size); break;
        case Node::RAM:
            node->ram.resize(size / 8);
            for (uint64_t i = 0; i < size / 8; i++) {
                node->ram[i] = tag(node->id, 8 * i);
            }
            memory_region_init_ram_ptr(&node->region, nullptr, "", size, node->ram.data());
            break;
        case Node::CONTAINER: memory_region_init_container(&node->region, nullptr, "", size); break;
        case Node::ALIAS: break;  // Needs its target first.
        }
        return node;
    }

    Node* make_alias(Node* target, uint64_t offset, uint64_t size) {
        Node* node = make(Node::ALIAS, size);
        node->target = target;
        node->alias_offset = offset;
        memory_region_init_as_alias(&node->region, nullptr, "", &target->region, offset, size);
        return node;
    }

    void attach(Node* container, Node* child, uint64_t addr, int priority) {
        child->addr = addr;
        child->priority = priority;
        container->children.push_back(child);
        memory_region_attach_subregion_prio(&container->region, addr, &child->region, priority);
    }

    uint64_t grains(std::mt19937_64& rng, uint64_t most) { return GRAIN * (1 + rng() % most); }

    /// A container of up to `width` children, some of them containers, aliases of `library` or disabled.
    Node* random_container(std::mt19937_64& rng, uint64_t size, int depth, const std::vector<Node*>& library) {
        Node* container = make(Node::CONTAINER, size);
        const int width = 1 + rng() % 6;
        for (int i = 0; i < width; i++) {
            const uint64_t child_size = grains(rng, size / GRAIN);
            Node* child;
            switch (rng() % (depth > 0 ? 5 : 3)) {
            case 0: child = make(Node::DEVICE, child_size); break;
            case 1: child = make(Node::RAM, child_size); break;
            case 2: {
                Node* target = library[rng() % library.size()];
                const uint64_t offset = GRAIN * (rng() % (target->size / GRAIN + 1));
                child = make_alias(target, offset, child_size);
                break;
            }
            default: child = random_container(rng, child_size, depth - 1, library); break;
            }
            attach(container, child, GRAIN * (rng() % (size / GRAIN)), int(rng() % 3) - 1);
            if (rng() % 8 == 0) {
                child->enabled = false;
                memory_region_set_enabled_flag(&child->region, false);
            }
        }
        return container;
    }

    // An address space lets go of its regions, and its own storage, only after a grace period: the regions are
    // taken out of their containers once the grace period of the spaces' tear-down has ended, and released once
    // that of their removal has.
    ~RegionTree() override {
        BigLockGuard lock;
        rcu_drain_callbacks();
        {
            const MemoryTransaction transaction;
            for (Node& node : nodes_) {
                if (MemoryRegion* container = node.region.container) {
                    memory_region_del_subregion(container, &node.region);
                }
            }
        }
        rcu_drain_callbacks();
        for (Node& node : nodes_) {
            object_unref(&node.region);  // a region without a name is its maker's own
        }
    }

    std::deque<Node>& nodes() { return nodes_; }
    AddressSpace* new_space() { return &spaces_.emplace_back(); }

    // Neither moves, since regions are linked by address.
    std::deque<Node> nodes_;
    std::deque<AddressSpace> spaces_;
};

TEST_F(RegionTree, RandomTreesResolveAsTheNaiveModel) {
    BigLockGuard lock;
    std::mt19937_64 rng(5);
    for (int round = 0; round < 40; round++) {
        // Aliases point into a library of subtrees that is mapped nowhere else, so that no alias is its own
        // ancestor.
        std::vector<Node*> library;
        for (int i = 0; i < 4; i++) {
            library.push_back(i % 2 ? make(Node::DEVICE, grains(rng, 32))
                                    : random_container(rng, grains(rng, 32), 1, {make(Node::RAM, GRAIN * 4)}));
        }
        Node* root;
        {
            const MemoryTransaction transaction;
            root = random_container(rng, SPACE, 3, library);
        }
        AddressSpace* space = new_space();
        address_space_setup(space, &root->region, "random tree");

        for (uint64_t addr = 0; addr < SPACE; addr += 8) {
            MemTxResult result = MEMTX_OK;
            const uint64_t value =
                address_space_load(space, addr, 8, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result);
            const auto expected = resolve(root, addr);
            if (!expected) {
                ASSERT_NE(result, MEMTX_OK) << "round " << round << " address 0x" << std::hex << addr;
                continue;
            }
            ASSERT_EQ(result, MEMTX_OK) << "round " << round << " address 0x" << std::hex << addr;
            ASSERT_EQ(value, tag(expected->first->id, expected->second))
                << "round " << round << " address 0x" << std::hex << addr;
        }

        // Writes land where the model says.
        for (int i = 0; i < 200; i++) {
            const uint64_t addr = 8 * (rng() % (SPACE / 8));
            const auto expected = resolve(root, addr);
            if (!expected) {
                continue;
            }
            const uint64_t value = rng();
            last_write.reset();
            MemTxResult result = MEMTX_OK;
            address_space_store(space, addr, value, 8, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result);
            ASSERT_EQ(result, MEMTX_OK);
            auto [leaf, offset] = *expected;
            if (leaf->kind == Node::RAM) {
                ASSERT_EQ(leaf->ram[offset / 8], value);
                leaf->ram[offset / 8] = tag(leaf->id, offset);
            } else {
                ASSERT_TRUE(last_write);
                EXPECT_EQ(last_write->id, leaf->id);
                EXPECT_EQ(last_write->offset, offset);
                EXPECT_EQ(last_write->value, value);
            }
        }
        address_space_teardown(space);
    }
}

/// An alias may look further into its target than its own address is from 0, so that the target, rendered in
/// the alias's place, begins below address 0; it still shows through the alias.
TEST_F(RegionTree, AnAliasMayBeginBelowAddressZeroOfItsSpace) {
    BigLockGuard lock;
    Node* device = make(Node::DEVICE, 8 * GRAIN);
    Node* ram = make(Node::RAM, 8 * GRAIN);
    Node* root = make(Node::CONTAINER, SPACE);
    {
        const MemoryTransaction transaction;
        attach(root, make_alias(device, 3 * GRAIN, 2 * GRAIN), GRAIN, 0);
        attach(root, make_alias(ram, 6 * GRAIN, 2 * GRAIN), 0, 0);
    }
    AddressSpace* space = new_space();
    address_space_setup(space, &root->region, "low aliases");
    for (const uint64_t addr : {GRAIN, 2 * GRAIN + 8, 0ul, GRAIN - 8}) {
        const auto expected = resolve(root, addr);
        ASSERT_TRUE(expected);
        MemTxResult result = MEMTX_DECODE_ERROR;
        EXPECT_EQ(address_space_load(space, addr, 8, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result),
                  tag(expected->first->id, expected->second))
            << std::hex << addr;
        EXPECT_EQ(result, MEMTX_OK);
    }
    address_space_teardown(space);
}

TEST_F(RegionTree, AccessesAreSplitToWhatTheDeviceTakesAndInItsOrder) {
    BigLockGuard lock;
    Node* root = make(Node::CONTAINER, SPACE);
    Node* device = make(Node::DEVICE, GRAIN);
    Node* narrow = make(Node::DEVICE, GRAIN, &narrow_ops);
    attach(root, device, 0, 0);
    attach(root, narrow, GRAIN, 0);
    AddressSpace* space = new_space();
    address_space_setup(space, &root->region, "sizes");

    // An 8-byte load of 4-byte big-endian registers is two accesses, the lower address in the upper half.
    MemTxResult result = MEMTX_OK;
    const uint64_t offset = 0x10;
    const uint64_t low = tag(narrow->id, offset) & 0xffffffff, high = tag(narrow->id, offset + 4) & 0xffffffff;
    EXPECT_EQ(address_space_load(space, GRAIN + offset, 8, std::endian::big, MEMTXATTRS_UNSPECIFIED, &result),
              low << 32 | high);
    EXPECT_EQ(result, MEMTX_OK);
    // Little-endian: the same registers, swapped.
    EXPECT_EQ(address_space_load(space, GRAIN + offset, 4, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result),
              __builtin_bswap32(uint32_t(low)));
    // A 2-byte access is below what the device takes.
    address_space_load(space, GRAIN + offset, 2, std::endian::big, MEMTXATTRS_UNSPECIFIED, &result);
    EXPECT_NE(result, MEMTX_OK);
    // The byte order of a load swaps what the device gave.
    EXPECT_EQ(address_space_load(space, offset, 8, std::endian::big, MEMTXATTRS_UNSPECIFIED, &result),
              __builtin_bswap64(tag(device->id, offset)));
    // Past the devices nothing answers.
    address_space_load(space, 2 * GRAIN, 4, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result);
    EXPECT_EQ(result, MEMTX_DECODE_ERROR);
    address_space_teardown(space);
}

TEST_F(RegionTree, ReadersOnAnotherThreadSeeOneMappingOrTheOther) {
    Node* root;
    Node* first;
    Node* second;
    AddressSpace* space = new_space();
    {
        BigLockGuard lock;
        root = make(Node::CONTAINER, SPACE);
        first = make(Node::RAM, 16 * GRAIN);
        second = make(Node::RAM, 16 * GRAIN);
        attach(root, first, 0x1000, 0);
        address_space_setup(space, &root->region, "swapped");
    }
    std::atomic<bool> done = false;
    std::atomic<int> bad = 0;
    std::thread reader([&] {
        const RcuThreadGuard rcu;
        while (!done) {
            MemTxResult result = MEMTX_OK;
            const uint64_t value =
                address_space_load(space, 0x1008, 8, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result);
            if (result != MEMTX_OK || (value != tag(first->id, 8) && value != tag(second->id, 8))) {
                bad++;
            }
        }
    });
    for (int i = 0; i < 2000; i++) {
        BigLockGuard lock;
        const MemoryTransaction transaction;
        Node* out = i % 2 ? second : first;
        Node* in = i % 2 ? first : second;
        memory_region_del_subregion(&root->region, &out->region);
        memory_region_attach_subregion(&root->region, 0x1000, &in->region);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    BigLockGuard lock;
    address_space_teardown(space);
}

}  // namespace
}  // namespace zova
