#pragma once
// The two forms of a run's report: a short table for people and one JSON object for
// scripts. The JSON keys are fixed: bench/run reads them.
//
//   {"mode", "connections", "duration_s", "requests", "errors", "rps",
//    "latency_ms": {"p50", "p90", "p99", "max"},
//    "processes": {NAME: {"cpu_s", "rss_peak_kib", "hwm_kib", "rss_before_kib",
//                         "rss_after_kib"}},
//    "bytes_per_tunnel" (idle mode only), "first_error" ("" when there was none)}
//
// A process figure that could not be read is null.

#include <string>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/runner.hpp"

namespace tarnvale::loadgen {

std::string json_report(const Options& options, const RunResult& result);

std::string text_report(const Options& options, const RunResult& result);

}  // namespace tarnvale::loadgen
