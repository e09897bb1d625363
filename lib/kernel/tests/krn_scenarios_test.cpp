// The scheduling scenarios on the simulated core, one test (one boot) each. The device build
// runs the same scenarios on the Cortex-M33 and checks the same traces.
#include <gtest/gtest.h>

#include "krn_test_support.h"
#include "scenarios/krn_scenarios.h"

namespace krnscen {

void platform_irq_install(unsigned line, void (*handler)()) { krntest::on_irq(line, handler); }
void platform_irq_raise(unsigned line) { krntest::raise_now(line); }
void platform_spin_ticks_and_half(uint32_t ticks) { krntest::spin_ticks_and_half(ticks); }

}  // namespace krnscen

namespace {

class KrnScenario : public ::testing::TestWithParam<size_t> {};

TEST_P(KrnScenario, TraceMatches) {
    size_t count = 0;
    const krnscen::Scenario& scenario = krnscen::scenarios(&count)[GetParam()];
    static const krnscen::Scenario* current;
    static bool ok;
    current = &scenario;
    krntest::run_ok([] { ok = krnscen::run_one(*current); }, krnscen::kRunnerPriority);
    EXPECT_TRUE(ok) << scenario.name;
    EXPECT_STREQ(krnscen::trace(), scenario.expected) << scenario.name;
}

size_t scenario_count() {
    size_t count = 0;
    krnscen::scenarios(&count);
    return count;
}

INSTANTIATE_TEST_SUITE_P(Kernel, KrnScenario, ::testing::Range<size_t>(0, scenario_count()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             size_t count = 0;
                             return std::string(krnscen::scenarios(&count)[info.param].name);
                         });

}  // namespace
