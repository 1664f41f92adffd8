#include "bench/loadgen/proc_watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "libs/core/text.hpp"

namespace tarnvale::loadgen {
namespace {

constexpr std::chrono::milliseconds kSampleInterval{50};

std::optional<std::uint64_t> to_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// nth_field: the `n`-th (from zero) blank-separated field of `text`.
std::string_view nth_field(std::string_view text, std::size_t n) {
  for (;;) {
    auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    auto end = std::min(text.find(' '), text.size());
    if (n == 0) return text.substr(0, end);
    --n;
    text.remove_prefix(end);
  }
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(core::concat("cannot read ", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat) {
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // After the name come field 3 (state) onwards; utime and stime are fields 14 and 15.
  std::string_view rest = stat.substr(paren + 1);
  auto utime = to_number(nth_field(rest, 11));
  auto stime = to_number(nth_field(rest, 12));
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<std::uint64_t> status_kib(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') continue;
    std::string_view value = line.substr(key.size() + 1);
    auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value.remove_prefix(first);
    return to_number(value.substr(0, value.find(' ')));
  }
  return std::nullopt;
}

std::expected<ProcessSample, std::string> read_process(int pid) {
  std::string dir = core::concat("/proc/", pid, '/');
  auto stat = read_text(dir + "stat");
  if (!stat) return std::unexpected(stat.error());
  auto status = read_text(dir + "status");
  if (!status) return std::unexpected(status.error());
  auto ticks = stat_cpu_ticks(*stat);
  auto rss = status_kib(*status, "VmRSS");
  auto hwm = status_kib(*status, "VmHWM");
  // A zombie has neither line: it holds no memory worth reporting.
  if (!ticks || !rss || !hwm) return std::unexpected(core::concat("no figures in ", dir));
  return ProcessSample{*ticks, *rss, *hwm};
}

ProcessWatch::ProcessWatch(std::vector<Watched> processes)
    : processes_(std::move(processes)), peak_rss_kib_(processes_.size()) {
  if (processes_.empty()) return;
  sampler_ = std::jthread([this](std::stop_token stop) { sample_until_stopped(stop); });
}

ProcessWatch::~ProcessWatch() {
  // The sampler is stopped and joined before the members it uses go away.
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
}

std::expected<void, std::string> ProcessWatch::check_readable() const {
  for (const auto& process : processes_) {
    if (auto sample = read_process(process.pid); !sample) {
      return std::unexpected(
          core::concat("--watch ", process.name, '=', process.pid, ": ", sample.error()));
    }
  }
  return {};
}

ProcessWatch::Readings ProcessWatch::snapshot() const {
  Readings readings;
  for (const auto& process : processes_) {
    auto sample = read_process(process.pid);
    readings.push_back(sample ? std::optional(*sample) : std::nullopt);
  }
  return readings;
}

void ProcessWatch::sample_until_stopped(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    lock.unlock();
    Readings readings = snapshot();
    lock.lock();
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (!readings[i]) continue;
      auto& peak = peak_rss_kib_[i];
      peak = std::max(peak.value_or(0), readings[i]->rss_kib);
    }
    wake_.wait_for(lock, stop, kSampleInterval, [] { return false; });
  }
}

std::vector<ProcessFigures> ProcessWatch::figures(const Readings& before, const Readings& begin,
                                                  const Readings& end) const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessFigures> all;
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    ProcessFigures f;
    f.name = processes_[i].name;
    if (begin[i] && end[i]) {
      static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
      f.cpu_s = static_cast<double>(end[i]->cpu_ticks - begin[i]->cpu_ticks) / ticks_per_second;
    }
    if (before[i]) f.rss_before_kib = before[i]->rss_kib;
    if (end[i]) {
      f.rss_after_kib = end[i]->rss_kib;
      f.hwm_kib = end[i]->hwm_kib;
    }
    f.rss_peak_kib = peak_rss_kib_[i];
    // The last reading counts too: it may be newer than the last sample.
    if (end[i]) f.rss_peak_kib = std::max(f.rss_peak_kib.value_or(0), end[i]->rss_kib);
    all.push_back(std::move(f));
  }
  return all;
}

}  // namespace tarnvale::loadgen
