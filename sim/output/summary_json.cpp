#include "output/summary_json.h"

#include <algorithm>
#include <cstdio>

namespace sim {

CycleFigures cycle_figures(const std::vector<uint64_t>& cycles) {
    CycleFigures figures;
    figures.count = cycles.size();
    if (cycles.empty()) return figures;
    std::vector<uint64_t> sorted = cycles;
    std::sort(sorted.begin(), sorted.end());
    figures.min = sorted.front();
    figures.max = sorted.back();
    figures.median = sorted[(sorted.size() - 1) / 2];
    return figures;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string summary_json(const RunSummary& summary, const Panel& panel) {
    const auto u = [](uint64_t v) { return std::to_string(v); };
    const auto seconds = [](double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.6f", v);
        return std::string(buffer);
    };
    const double simulated = static_cast<double>(summary.simulated) * 1e-12;
    const MachineStats& stats = summary.stats;

    std::string j = "{\n";
    j += "  \"simulated_seconds\": " + seconds(simulated) + ",\n";
    j += "  \"wall_seconds\": " + seconds(summary.wall_seconds) + ",\n";
    j += "  \"speed\": " + seconds(summary.wall_seconds > 0 ? simulated / summary.wall_seconds : 0.0) + ",\n";
    j += "  \"stopped_on_fault\": " + std::string(summary.fault ? "true" : "false") + ",\n";
    if (summary.fault) j += "  \"fault\": " + json_string(summary.fault_message) + ",\n";
    j += "  \"cycles\": " + u(stats.cycles) + ",\n";
    j += "  \"instructions\": " + u(stats.instructions) + ",\n";
    j += "  \"capture_cycles\": {";
    bool first = true;
    for (const auto& [view, handler] : summary.probe.capture_cycles_by_view) {
        const CycleFigures f = cycle_figures(handler.cycles);
        j += std::string(first ? "\n" : ",\n") + "    " + json_string(view) + ": {\"count\": " + u(f.count) +
             ", \"min_cycles\": " + u(f.min) + ", \"median_cycles\": " + u(f.median) + ", \"max_cycles\": " + u(f.max) +
             "}";
        first = false;
    }
    j += std::string(first ? "" : "\n  ") + "},\n";
    j += "  \"panel\": {\n";
    j += "    \"bytes\": " + u(panel.bytes_received()) + ",\n";
    j += "    \"command_bytes\": " + u(panel.commands_received()) + ",\n";
    j += "    \"data_bytes\": " + u(panel.data_received()) + ",\n";
    j += "    \"display_lit\": " + std::string(panel.lit() ? "true" : "false") + ",\n";
    j += "    \"timing_faults\": " + u(panel.issue_count(IssueKind::Timing)) + ",\n";
    j += "    \"framing_warnings\": " + u(panel.issue_count(IssueKind::Framing)) + ",\n";
    j += "    \"protocol_warnings\": " + u(panel.issue_count(IssueKind::Protocol)) + ",\n";
    j += "    \"notes\": " + u(panel.issue_count(IssueKind::Note)) + ",\n";
    j += "    \"issues\": [";
    first = true;
    for (const PanelIssue& issue : panel.issues()) {
        char when[32];
        std::snprintf(when, sizeof when, "%.9f", static_cast<double>(issue.when) * 1e-12);
        j += std::string(first ? "\n" : ",\n") + "      {\"kind\": \"" + issue_kind_name(issue.kind) +
             "\", \"seconds\": " + when + ", \"text\": " + json_string(issue.text) + "}";
        first = false;
    }
    j += std::string(first ? "" : "\n    ") + "]\n";
    j += "  },\n";
    j += "  \"generator\": {\"steps\": " + u(summary.probe.generator_steps) +
         ", \"longest_gap_us\": " + seconds(static_cast<double>(summary.probe.longest_generator_gap) * 1e-6) + "},\n";
    j += "  \"peak_stack_bytes\": " + u(stats.peak_stack_bytes) + ",\n";
    j += "  \"timing_faults\": " + u(panel.issue_count(IssueKind::Timing)) + "\n";
    j += "}\n";
    return j;
}

}  // namespace sim
