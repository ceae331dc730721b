/*
 * Plays several scenario files one after another and folds their results into one exit status and,
 * on request, one JUnit report. Each file is first merged into its own copy of the options; only
 * when all of them pass does the first session start. A session fills the list of cases of its
 * suite, from which the outcome line and the report are made.
 */
#include "app/scenario_runs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/session.h"
#include "app/stop_signal.h"
#include "output/atomic_file.h"
#include "output/junit.h"
#include "output/text.h"

namespace sim {
namespace {

// The more telling of two exit statuses: a run that could not go on over a
// fault over a failed expectation over success.
int worse(int a, int b) {
    // On equal rank the earlier status stays. Statuses above 128 would rank as success here, so
    // run_scenarios() handles them before calling this.
    const auto rank = [](int s) { return s == 2 ? 3 : s == 1 ? 2 : s == kExitExpectationFailed ? 1 : 0; };
    return rank(b) > rank(a) ? b : a;
}

std::string outcome_line(const SuiteResult& suite) {
    const bool errors = std::any_of(suite.cases.begin(), suite.cases.end(),
                                    [](const CaseResult& c) { return c.outcome == CaseResult::Outcome::Error; });
    if (errors) return suite.file + ": did not run to its end";
    // The first case is the run.
    const std::vector<CaseResult> expectations(suite.cases.begin() + (suite.cases.empty() ? 0 : 1), suite.cases.end());
    return suite.file + ": " + expectations_outcome(expectations);
}

}  // namespace

// Any outcome other than Passed counts as failed. An empty list reads "0 expectations, all held".
std::string expectations_outcome(const std::vector<CaseResult>& expectations) {
    const auto failed = std::count_if(expectations.begin(), expectations.end(),
                                      [](const CaseResult& c) { return c.outcome != CaseResult::Outcome::Passed; });
    return std::to_string(expectations.size()) + (expectations.size() == 1 ? " expectation" : " expectations") +
           (failed == 0 ? ", all held" : ", " + std::to_string(failed) + " failed");
}

int run_scenarios(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err,
                  bool progress) {
    // Every file is checked before any runs.
    std::vector<RunOptions> runs;
    for (const std::string& file : options.scripts) {
        // A fresh copy for each file keeps one scenario's settings from leaking into the next.
        RunOptions run = options;
        std::string error;
        if (!add_scenario(run, file, error)) {
            err << "scope-sim: " << printable(error) << "\n";
            return 2;
        }
        runs.push_back(std::move(run));
    }
    std::vector<SuiteResult> suites;
    int status = 0;
    for (const RunOptions& run : runs) {
        SuiteResult suite;
        suite.file = *run.script;
        suite.name = std::filesystem::path(suite.file).stem().string();
        const auto start = std::chrono::steady_clock::now();
        const int result = run_session(run, elf, out, err, progress, &suite.cases);
        suite.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (runs.size() > 1) err << "scope-sim: " << printable(outcome_line(suite)) << "\n" << std::flush;
        // Stored before the check for a signal, so an interrupted run still appears in the report.
        suites.push_back(std::move(suite));
        if (result > 128) {
            status = result;  // a signal ends every run
            break;
        }
        status = worse(status, result);
    }
    if (options.junit) {
        std::string error;
        if (!write_file_atomically(*options.junit, junit_xml(suites), error)) {
            err << "scope-sim: " << printable(error) << "\n";
            // A report that cannot be written turns even a success into 2, but a status from a
            // signal is kept.
            if (status < 128) status = 2;
        }
    }
    return status;
}

}  // namespace sim
