#pragma once
// The figures `make bench` prints at the end in one table: each with the reference it is held
// against and their ratio. Benchmarks add theirs while they run; every other benchmark run gets a
// row of its own (its time per iteration) without a reference.
//
//   bench::figure({.what = "window start-up, warm: first back-end answer", .value = 412,
//                  .unit = "ms", .reference = "floor program's first bridge answer",
//                  .reference_value = 380, .target = "<= 1.2"});

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace praxle::bench {

struct Figure {
    std::string what;
    double value = NAN;
    std::string unit;
    std::string reference;         // what the value is held against (empty: nothing)
    double reference_value = NAN;  // in the same unit
    std::string target;            // the ratio the figure aims at, as text ("<= 1.2")
    std::string note;              // how it was taken (runs, medians)
};

void figure(Figure f);
// The label of a benchmark whose figures are in the table (its own run is then left out).
inline constexpr const char* kFiguresLabel = "figures in the table";
const std::vector<Figure>& figures();

// The median of the values that were measured, leaving out NAN (NAN for none).
double median(std::vector<double> values);

// The wall time of one call of `run`, in milliseconds.
template <typename Run>
double ms_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace praxle::bench
