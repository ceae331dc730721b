// Scenario files for CI: several in one run of the program (--script given
// more than once, or a folder of them), each on a board of its own, every
// file checked before any runs; and the report of their expectations as
// JUnit XML (--junit FILE).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "output/junit.h"

namespace sim {

// Runs each scenario of `options.scripts` in turn, then writes the JUnit
// report if asked for. One line per scenario on `err` when there are
// several. Exit status: 2 if a scenario could not run (or the report could
// not be written), else 1 if one stopped on a fault, else 3 if an
// expectation failed, else 0; a signal stops them all with 128 + its number.
int run_scenarios(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err,
                  bool progress = false);

// "3 expectations, all held" or "3 expectations, 1 failed".
std::string expectations_outcome(const std::vector<CaseResult>& expectations);

}  // namespace sim
