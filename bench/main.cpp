// Runs the benchmarks with the usual console output, then prints one table: every figure the
// benchmarks reported with its reference and their ratio, then the time per iteration of every
// other run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "figures.hpp"

namespace praxle::bench {
namespace {

std::mutex figures_mutex;
std::vector<Figure>& figure_list() {
    static std::vector<Figure> list;
    return list;
}

std::string number(double value) {
    if (std::isnan(value))
        return "";
    char text[64];
    const double size = std::fabs(value);
    if (size != 0 && (size >= 1e7 || size < 1e-3)) {
        std::snprintf(text, sizeof text, "%.3g", value);
    } else if (size >= 100) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else if (size >= 10) {
        std::snprintf(text, sizeof text, "%.1f", value);
    } else {
        std::snprintf(text, sizeof text, "%.3f", value);
    }
    return text;
}

// Keeps the console output and remembers each run for the table.
class TableReporter final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A benchmark that reports figures of its own labels its runs so.
            if (run.error_occurred || run.run_type != Run::RT_Iteration ||
                run.report_label == kFiguresLabel)
                continue;
            Figure row;
            row.what = run.benchmark_name();
            row.value = run.GetAdjustedRealTime();
            row.unit = benchmark::GetTimeUnitString(run.time_unit);
            row.note = "real time per iteration";
            runs_.push_back(std::move(row));
        }
    }
    const std::vector<Figure>& runs() const { return runs_; }

  private:
    std::vector<Figure> runs_;
};

void print_table(const std::vector<Figure>& rows) {
    size_t what_width = 6, ref_width = 9;
    for (const Figure& f : rows) {
        what_width = std::max(what_width, f.what.size());
        ref_width = std::max(ref_width, f.reference.size());
    }
    what_width = std::min<size_t>(what_width, 72);
    ref_width = std::min<size_t>(ref_width, 48);
    std::printf("\n%-*s %12s %-6s | %-*s %12s | %8s %-8s | %s\n", int(what_width), "figure",
                "value", "unit", int(ref_width), "reference", "ref value", "ratio", "target",
                "how");
    std::printf("%s\n", std::string(what_width + ref_width + 64, '-').c_str());
    for (const Figure& f : rows) {
        const double ratio = std::isnan(f.reference_value) || f.reference_value == 0
                                 ? NAN
                                 : f.value / f.reference_value;
        std::printf("%-*s %12s %-6s | %-*s %12s | %8s %-8s | %s\n", int(what_width), f.what.c_str(),
                    number(f.value).c_str(), f.unit.c_str(), int(ref_width), f.reference.c_str(),
                    number(f.reference_value).c_str(), number(ratio).c_str(), f.target.c_str(),
                    f.note.c_str());
    }
}

}  // namespace

void figure(Figure f) {
    std::lock_guard lock(figures_mutex);
    figure_list().push_back(std::move(f));
}

const std::vector<Figure>& figures() {
    return figure_list();
}

double median(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace praxle::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    praxle::bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::vector<praxle::bench::Figure> rows = praxle::bench::figures();
    rows.insert(rows.end(), reporter.runs().begin(), reporter.runs().end());
    praxle::bench::print_table(rows);
    return 0;
}
