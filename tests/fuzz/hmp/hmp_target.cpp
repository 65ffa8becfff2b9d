// The human monitor's command lines: each input is one line, which is looked up in the command table and whose
// arguments are parsed as the monitor would, but not run, on an empty machine. Numbers go through the expression
// evaluator, option lists through the option parser. What the parser prints goes nowhere.

#include <memory>
#include <string>

#include "app/startup.h"
#include "control/monitor/hmp_monitor.h"
#include "control/monitor/monitor.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr size_t MAX_LINE = 4096;

class DroppedOutput : public MonitorIo {
public:
    int write(std::span<const uint8_t> bytes) override { return static_cast<int>(bytes.size()); }
    unsigned add_out_watch(Callback<bool()>) override { return 0; }
    void accept_input() override {}
    int get_msgfd() override { return -1; }
};

MonitorHmp* monitor;

bool hmp_init(std::string_view) {
    // A machine with nothing in it, as the commands that need one find it after start-up.
    static char* argv[] = {const_cast<char*>("zova"),   const_cast<char*>("-M"),          const_cast<char*>("none"),
                           const_cast<char*>("-accel"), const_cast<char*>("ztest"),       const_cast<char*>("-display"),
                           const_cast<char*>("none"),   const_cast<char*>("-nodefaults"), nullptr};
    zova_init(8, argv);
    monitor = monitor_hmp_create_on(std::make_unique<DroppedOutput>(), false);
    return monitor != nullptr;
}

void hmp_run(std::span<const uint8_t> input) {
    std::string line(reinterpret_cast<const char*>(input.data()), std::min(input.size(), MAX_LINE));
    line = line.substr(0, line.find('\0'));
    hmp_parse_command_line(monitor, line.c_str());
}

const FuzzTargetRegistration hmp_target{{.name = "hmp", .init = hmp_init, .run = hmp_run}};

}  // namespace
}  // namespace zova::fuzz
