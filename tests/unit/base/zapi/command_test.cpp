// The dispatcher's phase check: before the machine is ready only the commands that allow it run.

#include <gtest/gtest.h>

#include <utility>

#include "base/zapi/command.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {
namespace {

// Two commands that count their runs are registered, one of them marked as allowed before the
// machine is ready, and both are dispatched in either phase. The fixture replaces the global
// readiness hook with one that returns its flag, and its destructor puts the former hook back.
int runs = 0;

void count_run(ZDict*, Ref<ZObject>*, Error**) { ++runs; }

class MachinePhase : public testing::Test {
protected:
    // The hook is a plain function pointer, so the lambda can capture nothing and the flag it
    // returns has to be static.
    MachinePhase() : saved_(std::exchange(zmp_machine_is_ready, [] { return ready; })) {
        zmp_register_command(&commands_, "later", count_run, 0, 0);
        zmp_register_command(&commands_, "early", count_run, ZCO_ALLOW_PRECONFIG, 0);
        runs = 0;
    }
    ~MachinePhase() override { zmp_machine_is_ready = saved_; }

    /// The error text of the answer, or empty for a success.
    std::string answer(const char* command) {
        const Ref<ZObject> request = zobject_from_jsonf_nofail("{ 'execute': %s }", command);
        const Ref<ZDict> response = zmp_dispatch(&commands_, request.get(), false, nullptr);
        const ZDict* error = zdict_get_dict(response.get(), "error");
        return error ? zdict_get_string(error, "desc") : "";
    }

    static inline bool ready = false;
    bool (*saved_)();
    ZmpCommandList commands_;
};

TEST_F(MachinePhase, OnlyCommandsThatAllowItRunBeforeTheMachineIsReady) {
    // The static flag outlives a fixture, so the test sets it rather than rely on its initial
    // value.
    ready = false;
    EXPECT_EQ(answer("later"), "The command 'later' is permitted only after machine initialization has completed");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(answer("early"), "");
    EXPECT_EQ(runs, 1);

    ready = true;
    EXPECT_TRUE(zmp_command_available(zmp_find_command(&commands_, "later"), nullptr));
    EXPECT_EQ(answer("later"), "");
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zova
