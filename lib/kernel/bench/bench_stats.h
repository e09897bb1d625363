// Minimum and maximum over repetitions, next to the mean and median Google Benchmark gives:
// run with --benchmark_repetitions=N (and --benchmark_report_aggregates_only=true).
#pragma once

#include <algorithm>
#include <vector>

#define MOLT_BENCH_MIN_MAX                                                                     \
    ->ComputeStatistics("min",                                                                 \
                        [](const std::vector<double>& v) {                                     \
                            return *std::min_element(v.begin(), v.end());                      \
                        })                                                                     \
        ->ComputeStatistics("max", [](const std::vector<double>& v) {                          \
            return *std::max_element(v.begin(), v.end());                                      \
        })
