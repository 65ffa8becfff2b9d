// The machine's topology, memory size and NUMA options, on a board of this test's own.

#include "machine/board/machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "base/zom/property.h"
#include "machine/board/compat.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/numa.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Defines two machine types of its own and drives them through the SMP parser, the "memory"
// property and the NUMA options, comparing stored state and exact error texts. The class hooks
// give each CPU a core_id equal to its index and node 0 by default, and list as many possible CPUs
// as the parsed topology allows. The fixture's helpers turn a failure into a string, so a test
// reads as a list of inputs and messages. CPU counts have to be parsed before NUMA options, since
// that CPU list is built once and then kept.
CpuInstanceProperties test_cpu_props(Machine*, unsigned index) {
    CpuInstanceProperties props;
    props.core_id = index;
    return props;
}

int64_t test_default_node(Machine*, int) { return 0; }

// Fills the list on the first call only, with one entry for each index below smp.max_cpus, and
// later returns the same list. A topology parsed after that first call would not change its
// length. The pointer leads into the machine, which keeps ownership.
const std::vector<CPUArchId>* test_possible_cpus(Machine* machine) {
    if (machine->possible_cpus.empty()) {
        for (unsigned i = 0; i < machine->smp.max_cpus; i++) {
            machine->possible_cpus.push_back({.arch_id = i, .vcpus_count = 1, .props = test_cpu_props(machine, i)});
        }
    }
    return &machine->possible_cpus;
}

// The limit of 8 is what the refusal of 16 CPUs quotes, and the expected topologies stay within
// it.
void test_class_init(MachineClass* mc) {
    mc->max_cpus = 8;
    mc->cpu_index_to_instance_props = test_cpu_props;
    mc->get_default_cpu_node_id = test_default_node;
    mc->possible_cpu_arch_ids = test_possible_cpus;
}

void sockets_class_init(MachineClass* mc) {
    // This type's parent is TYPE_MACHINE, not the other test type, so the limit and the CPU hooks
    // have to be set here as well.
    test_class_init(mc);
    mc->smp_props.prefer_sockets = true;
}

// The error for too many CPUs names this machine 'unit-test', the type name without its "-machine"
// ending, so renaming the type changes an expected message.
const TypeRegistration<> test_machine_type{{
    .name = "unit-test-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<test_class_init>,
}};

const TypeRegistration<> sockets_machine_type{{
    .name = "unit-sockets-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<sockets_class_init>,
}};

// The member order matters: topology_of and the tables of expected values fill it by position.
struct Topology {
    unsigned cpus, sockets, cores, threads, max_cpus;
    bool operator==(const Topology&) const = default;
};

Topology topology_of(const Machine* m) {
    return {m->smp.cpus, m->smp.sockets, m->smp.cores, m->smp.threads, m->smp.max_cpus};
}

// Owns one machine at a time in machine_. A test calls make() before any of the helpers, which all
// work on that machine.
class MachineTest : public testing::Test {
protected:
    Machine* make(const char* type = "unit-test-machine") {
        // Overwrites the pointer without releasing an earlier machine, so a test that calls this
        // again must drop the old one first.
        machine_ = MACHINE(object_new(type));
        return machine_;
    }
    void TearDown() override { object_unref(machine_); }

    /// The error message, or "" on success.
    std::string smp(SMPConfiguration config) {
        LocalError err;
        machine_parse_smp_config(machine_, config, err.out());
        return err.message();
    }

    // Sets the "memory" property from a dictionary that holds just the keys given, so that an
    // omitted maximum can be told from one equal to the size.
    std::string memory(std::optional<uint64_t> size, std::optional<uint64_t> max = {},
                       std::optional<uint64_t> slots = {}) {
        Ref<ZDict> dict = zdict_create();
        if (size) {
            // The dictionary stores signed integers, so a size above INT64_MAX goes in as a
            // negative number: UINT64_MAX - 100 becomes -101.
            zdict_put_integer(dict.get(), "size", static_cast<int64_t>(*size));
        }
        if (max) {
            zdict_put_integer(dict.get(), "max-size", static_cast<int64_t>(*max));
        }
        if (slots) {
            zdict_put_integer(dict.get(), "slots", static_cast<int64_t>(*slots));
        }
        LocalError err;
        object_property_set_zobject(machine_, "memory", dict.get(), err.out());
        return err.message();
    }

    std::string numa(const NumaOptions& options) {
        LocalError err;
        set_numa_options(machine_, options, err.out());
        return err.message();
    }

    Machine* machine_ = nullptr;
};

TEST_F(MachineTest, TopologyIsCompletedFromWhatIsGiven) {
    struct Case {
        SMPConfiguration config;
        Topology expected;
    };
    // What is missing is computed from maxcpus, or from cpus where that is not given. Cores take
    // up the remainder unless they are given themselves: 8 CPUs in 2 sockets make 8 / (2 * 1) = 4
    // cores, while 8 CPUs with 2 cores make 4 sockets. With cpus 4 and maxcpus 8 there are 8
    // cores, and cpus = 0 ends as a single CPU.
    const Case cases[] = {
        {{.cpus = 8}, {8, 1, 8, 1, 8}},
        {{.cpus = 8, .sockets = 2}, {8, 2, 4, 1, 8}},
        {{.cpus = 8, .cores = 2}, {8, 4, 2, 1, 8}},
        {{.sockets = 2, .cores = 2, .threads = 2}, {8, 2, 2, 2, 8}},
        {{.cpus = 4, .maxcpus = 8}, {4, 1, 8, 1, 8}},
        {{.cpus = 0}, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        make();
        EXPECT_EQ(smp(c.config), "");
        EXPECT_EQ(topology_of(machine_), c.expected) << c.expected.cpus;
        // Each round releases its own machine. The one made after the loop is left for TearDown,
        // which would otherwise release the last of these a second time.
        object_unref(machine_);
    }
    make("unit-sockets-machine");
    EXPECT_EQ(smp({.cpus = 8, .cores = 2}), "");
    EXPECT_EQ(topology_of(machine_), (Topology{8, 4, 2, 1, 8}));
    // With prefer_sockets and neither count given, the 8 CPUs become 8 sockets of one core.
    // Parsing again on the same machine replaces the earlier result.
    EXPECT_EQ(smp({.cpus = 8}), "");
    EXPECT_EQ(topology_of(machine_), (Topology{8, 8, 1, 1, 8}));
}

TEST_F(MachineTest, RefusedTopologyLeavesTheMachineAsItWas) {
    make();
    ASSERT_EQ(smp({.cpus = 2}), "");
    // A good topology of 2 CPUs is in place first, so a refused configuration that stored even
    // part of its values would show in the last comparison.
    const Topology before = topology_of(machine_);
    // The missing core count is an integer division, 8 / 3 = 2, and 3 * 2 * 1 = 6 is not 8.
    EXPECT_EQ(smp({.cpus = 8, .sockets = 3}),
              "Invalid CPU topology: product of the hierarchy must match maxcpus: sockets (3) * cores (2) * threads "
              "(1) != maxcpus (8)");
    EXPECT_EQ(smp({.cpus = 8, .maxcpus = 4}),
              "Invalid CPU topology: maxcpus must be equal to or greater than smp: sockets (1) * cores (4) * threads "
              "(1) == maxcpus (4) < smp_cpus (8)");
    EXPECT_EQ(smp({.cpus = 16}), "Invalid SMP CPUs 16. The max CPUs supported by machine 'unit-test' is 8");
    EXPECT_EQ(smp({.dies = 2}), "dies not supported by this machine's CPU topology");
    EXPECT_EQ(smp({.clusters = 2}), "clusters not supported by this machine's CPU topology");
    // A count above 32 bits is not cut down to its low half.
    EXPECT_NE(smp({.cpus = 4294967297}), "");
    EXPECT_NE(smp({.cpus = -1}), "");
    EXPECT_EQ(topology_of(machine_), before);
}

TEST_F(MachineTest, MemorySizeIsRoundedAndChecked) {
    make();
    struct Case {
        uint64_t size;
        uint64_t stored;
    };
    // Sizes go up to a multiple of 8192: 1 becomes 8192, 8192 stays, 8193 becomes 16384. With no
    // maximum given, maxram_size follows the rounded size.
    for (const Case c : {Case{1, 8192}, Case{8192, 8192}, Case{8193, 16384}}) {
        EXPECT_EQ(memory(c.size), "");
        EXPECT_EQ(machine_->ram_size, c.stored);
        EXPECT_EQ(machine_->maxram_size, c.stored);
    }
    // A maximum equal to the size is accepted while there are no slots; one slot with the same
    // sizes is refused next.
    EXPECT_EQ(memory(1 * MiB, 1 * MiB, 0), "");
    EXPECT_EQ(memory(1 * MiB, 1 * MiB, 1),
              "invalid value of maxmem: memory slots were specified but maximum memory size (0x100000) is equal to "
              "the initial memory size (0x100000)");
    EXPECT_EQ(memory(2 * MiB, 1 * MiB),
              "invalid value of maxmem: maximum memory size (0x100000) must be at least the initial memory size "
              "(0x200000)");
    EXPECT_EQ(memory(1 * MiB, {}, 1), "slots specified but no max-size");
    // Rounding up would wrap to 0.
    EXPECT_NE(memory(UINT64_MAX - 100), "");
    // Still the size from the last accepted call; neither the refused 2 MiB nor the huge size was
    // stored.
    EXPECT_EQ(machine_->ram_size, 1 * MiB);
}

TEST_F(MachineTest, UsbRemembersThatItWasSwitchedOff) {
    make();
    // The usb flag alone cannot tell "never set" from "set to false", so the second flag has to
    // start out false and change only through the property.
    EXPECT_FALSE(machine_->usb_disabled);
    ASSERT_TRUE(object_property_set_bool(machine_, "usb", false, &error_abort));
    EXPECT_FALSE(machine_->usb);
    EXPECT_TRUE(machine_->usb_disabled);
}

NumaOptions node(std::optional<uint16_t> nodeid = {}) {
    return {.type = NUMA_OPTIONS_TYPE_NODE, .u = NumaNodeOptions{.nodeid = nodeid}};
}

// Every entry made here has the same hierarchy and data type, so all of them land in one table and
// share its unit.
NumaOptions latency(uint16_t initiator, uint16_t target, uint64_t value) {
    return {.type = NUMA_OPTIONS_TYPE_HMAT_LB,
            .u = NumaHmatLBOptions{.initiator = initiator,
                                   .target = target,
                                   .hierarchy = HMAT_LB_MEMORY_HIERARCHY_MEMORY,
                                   .data_type = HMAT_LB_DATA_TYPE_ACCESS_LATENCY,
                                   .latency = value}};
}

TEST_F(MachineTest, NumaNodesAndDistances) {
    make();
    ASSERT_EQ(smp({.cpus = 4}), "");
    // Nodes without an id take the next free one, here 0 and then 1, which is why asking for 1
    // afterwards is a duplicate.
    EXPECT_EQ(numa(node()), "");
    EXPECT_EQ(numa(node()), "");
    EXPECT_EQ(numa(node(1)), "Duplicate NUMA nodeid: 1");
    EXPECT_EQ(numa(node(128)), "Max number of NUMA nodes reached: 128");
    // The distance of a node to itself can only be 10, and both ends must be declared: node 5 is
    // not, while 0 to 1 is accepted.
    EXPECT_EQ(numa({.type = NUMA_OPTIONS_TYPE_DIST, .u = NumaDistOptions{.src = 0, .dst = 0, .val = 20}}),
              "Local distance of node 0 should be 10.");
    EXPECT_EQ(numa({.type = NUMA_OPTIONS_TYPE_DIST, .u = NumaDistOptions{.src = 0, .dst = 5, .val = 20}}),
              "Source/Destination NUMA node is missing. Please use '-numa node' option to declare it first.");
    EXPECT_EQ(numa({.type = NUMA_OPTIONS_TYPE_DIST, .u = NumaDistOptions{.src = 0, .dst = 1, .val = 20}}), "");
    EXPECT_EQ(numa(latency(0, 1, 10)), "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it "
                                       "with -machine hmat=on before using any of hmat specific options");
}

TEST_F(MachineTest, HmatLatenciesMustFitTheirTable) {
    make();
    ASSERT_EQ(smp({.cpus = 2}), "");
    ASSERT_TRUE(object_property_set_bool(machine_, "hmat", true, &error_abort));
    ASSERT_EQ(numa(node()), "");
    ASSERT_EQ(numa(node()), "");
    // The core_id picks the CPU, matching what test_cpu_props gives to that index. Two CPUs were
    // parsed above, so 0 and 1 both exist.
    const NumaOptions cpu0{.type = NUMA_OPTIONS_TYPE_CPU, .u = NumaCpuOptions{{.node_id = 0, .core_id = 0}}};
    const NumaOptions cpu1{.type = NUMA_OPTIONS_TYPE_CPU, .u = NumaCpuOptions{{.node_id = 1, .core_id = 1}}};
    ASSERT_EQ(numa(cpu0), "");
    ASSERT_EQ(numa(cpu1), "");

    // 65537 cannot be a 16-bit entry in any unit that divides it.
    EXPECT_NE(numa(latency(0, 0, 65537)), "");
    // After 100000, a latency of 1 makes the unit 1, in which 100000 does not fit.
    EXPECT_EQ(numa(latency(0, 1, 100000)), "");
    EXPECT_EQ(numa(latency(1, 1, 1)),
              "Latency 1 between initiator=1 and target=1 should not differ from previously entered min or max "
              "values on more than 65534");
    EXPECT_EQ(numa(latency(1, 0, 10)), "");
    const HMAT_LB_Info& info = *machine_->numa_state->hmat_lb[0][0];
    // The refused latency of 1 did not shrink the unit. The accepted values 100000 and 10 share
    // the unit 10, and the largest entry is 100000 / 10 = 10000.
    EXPECT_EQ(info.base, 10u);
    EXPECT_EQ(info.range_bitmap, 10000u);
    // The pair counts as configured even though the new value differs from the first.
    EXPECT_EQ(numa(latency(1, 0, 20)), "Duplicate configuration of the latency for initiator=1 and target=0");
}

TEST(MachineCompat, VersionsAddTheirRowsAndThoseOfLaterOnes) {
    GlobalPropertyList props;
    machine_add_compat_props(&props, "7.0");
    // An assertion that stops the test, because the lines below index up to props[2].
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0].driver, "virtio-device");
    EXPECT_EQ(props[2].property, "eui64-default");
    props.clear();
    machine_add_compat_props(&props, "7.2");
    EXPECT_TRUE(props.empty());
    // The list is empty at this point, so the last row can only come from this call.
    machine_add_compat_props(&props, "2.6");
    EXPECT_TRUE(props.back().optional);
}

}  // namespace
}  // namespace zova
