// The results as JUnit XML, the report CI systems read: one test case per scenario.
#pragma once

#include "sim/scenario/runner.h"
#include "sim/scenario/scenario.h"

#include <ostream>
#include <vector>

namespace sim::scenario {

struct Outcome {
    const Scenario* scenario;
    Result result;
};

void write_junit(std::ostream& out, const std::vector<Outcome>& outcomes);

// One line per failing step: "FILE:LINE: at T s: STEP: what was seen".
std::string failure_line(const Scenario& scenario, const Failure& failure);

} // namespace sim::scenario
