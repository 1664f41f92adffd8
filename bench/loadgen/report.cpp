#include "bench/loadgen/report.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "libs/core/text.hpp"

namespace tarnvale::loadgen {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// fixed: `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

template <class T>
std::string cell(const std::optional<T>& value, int decimals = 0) {
  if (!value) return "-";
  return fixed(static_cast<double>(*value), decimals);
}

// padded: `text` right-aligned in `width` columns; left_aligned: left-aligned.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string left_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string route_line(const Options& options) {
  std::string route = core::concat("https://", options.url.authority(), options.url.target);
  if (options.mode == Mode::Gate)
    return core::concat("gate of ", *options.install_dir, " for ", route);
  if (!options.proxy) return core::concat("direct to ", route);
  return core::concat("via ", options.proxy->text(), " to ", route);
}

}  // namespace

std::string json_report(const Options& options, const RunResult& result) {
  nlohmann::ordered_json report;
  report["mode"] = mode_name(options.mode);
  report["connections"] = options.connections;
  report["duration_s"] = result.duration_s;
  report["requests"] = result.totals.requests;
  report["errors"] = result.totals.errors;
  report["rps"] = result.rps;
  const auto& latency = result.totals.latency;
  report["latency_ms"] = {{"p50", latency.p50_ms},
                          {"p90", latency.p90_ms},
                          {"p99", latency.p99_ms},
                          {"max", latency.max_ms}};
  report["processes"] = nlohmann::ordered_json::object();
  for (const auto& p : result.processes) {
    report["processes"][p.name] = {{"cpu_s", or_null(p.cpu_s)},
                                   {"rss_peak_kib", or_null(p.rss_peak_kib)},
                                   {"hwm_kib", or_null(p.hwm_kib)},
                                   {"rss_before_kib", or_null(p.rss_before_kib)},
                                   {"rss_after_kib", or_null(p.rss_after_kib)}};
  }
  if (options.mode == Mode::Idle) report["bytes_per_tunnel"] = or_null(result.bytes_per_tunnel);
  report["first_error"] = result.totals.first_error;
  // Replacement, not an exception, for an error text that is not UTF-8.
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string text_report(const Options& options, const RunResult& result) {
  const auto& t = result.totals;
  std::string rate_unit = options.mode == Mode::Idle ? " tunnels opened/s" : "/s";
  std::string text =
      core::concat(mode_name(options.mode), ": ", options.connections, " connections, ",
                   fixed(result.duration_s, 1), " s, ", route_line(options), "\n");
  text += core::concat("requests    ", t.requests, " (", fixed(result.rps, 1), rate_unit,
                       "), errors ", t.errors, "\n");
  text += core::concat("latency ms  p50 ", fixed(t.latency.p50_ms, 3), "  p90 ",
                       fixed(t.latency.p90_ms, 3), "  p99 ", fixed(t.latency.p99_ms, 3), "  max ",
                       fixed(t.latency.max_ms, 3), "\n");
  if (!result.processes.empty()) {
    text += "process            cpu s  rss before KiB  rss after KiB  rss peak KiB   hwm KiB\n";
    for (const auto& p : result.processes) {
      text += core::concat(left_aligned(p.name, 12), padded(cell(p.cpu_s, 2), 11),
                           padded(cell(p.rss_before_kib), 16), padded(cell(p.rss_after_kib), 15),
                           padded(cell(p.rss_peak_kib), 14), padded(cell(p.hwm_kib), 10), "\n");
    }
  }
  if (options.mode == Mode::Idle) {
    text += core::concat("bytes per tunnel  ", cell(result.bytes_per_tunnel), "\n");
  }
  if (!t.first_error.empty()) text += core::concat("first error: ", t.first_error, "\n");
  return text;
}

}  // namespace tarnvale::loadgen
