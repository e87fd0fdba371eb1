#pragma once
// Benchmarks report rows in one format that bench/run.sh gathers into a single table:
//   BENCH <tab> name <tab> figure <tab> unit <tab> baseline <tab> ratio <tab> target <tab> verdict
//         <tab> load <tab> note
// ratio is figure / baseline. target says what the row must show to pass ("ratio>=1.0",
// "ratio<=1.05", "figure<=300"): every row has one, as a figure that cannot miss tells nothing, and
// run.sh fails a run with a row whose target is "-". verdict is "met" or "MISSED". load is the
// machine's one-minute load average at the row's start and at its end ("2.1-3.4"), so a figure
// taken on a busy machine says so.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

/** The one-minute load average, as /proc/loadavg has it ("?" where it cannot be read). */
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  if (!(in >> first)) return "?";
  return first;
}

/** What a row must show to pass. */
struct Target {
  enum class Kind { None, RatioAtLeast, RatioAtMost, FigureAtLeast, FigureAtMost };
  Kind kind = Kind::None;
  double value = 0;

  static Target ratio_at_least(double v) { return {Kind::RatioAtLeast, v}; }
  static Target ratio_at_most(double v) { return {Kind::RatioAtMost, v}; }
  static Target figure_at_least(double v) { return {Kind::FigureAtLeast, v}; }
  static Target figure_at_most(double v) { return {Kind::FigureAtMost, v}; }

  std::string text() const {
    char buf[48];
    switch (kind) {
      case Kind::None: return "-";
      case Kind::RatioAtLeast: std::snprintf(buf, sizeof buf, "ratio>=%g", value); break;
      case Kind::RatioAtMost: std::snprintf(buf, sizeof buf, "ratio<=%g", value); break;
      case Kind::FigureAtLeast: std::snprintf(buf, sizeof buf, "figure>=%g", value); break;
      case Kind::FigureAtMost: std::snprintf(buf, sizeof buf, "figure<=%g", value); break;
    }
    return buf;
  }

  /** "met" or "MISSED", "-" for no target. A ratio target misses without a ratio to judge it by: no
      baseline, or a negative figure, which is how a benchmark marks a measurement that failed. */
  std::string verdict(double figure, double baseline) const {
    const bool has_ratio = baseline > 0 && figure >= 0;
    const double ratio = has_ratio ? figure / baseline : 0;
    switch (kind) {
      case Kind::None: return "-";
      case Kind::RatioAtLeast: return !has_ratio ? "MISSED" : ratio >= value ? "met" : "MISSED";
      case Kind::RatioAtMost: return !has_ratio ? "MISSED" : ratio <= value ? "met" : "MISSED";
      case Kind::FigureAtLeast: return figure >= value ? "met" : "MISSED";
      case Kind::FigureAtMost: return figure <= value ? "met" : "MISSED";
    }
    return "-";
  }
};

/** A row with a target; load_at_start is load_average() taken when the row's measurement began. */
inline void report(const std::string& name, double figure, const std::string& unit, double baseline,
                   const std::string& note, const Target& target, const std::string& load_at_start) {
  char fig[32], base[32], ratio[32];
  std::snprintf(fig, sizeof fig, "%.3f", figure);
  if (baseline > 0) {
    std::snprintf(base, sizeof base, "%.3f", baseline);
    std::snprintf(ratio, sizeof ratio, "%.2f", figure / baseline);
  } else {
    std::snprintf(base, sizeof base, "-");
    std::snprintf(ratio, sizeof ratio, "-");
  }
  const std::string load = load_at_start + "-" + load_average();
  std::printf("BENCH\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), fig, unit.c_str(), base, ratio,
              target.text().c_str(), target.verdict(figure, baseline).c_str(), load.c_str(), note.c_str());
  std::fflush(stdout);
}

/** Order statistics of repeated runs. */
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(rank);
  const auto high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}
inline double median(const std::vector<double>& values) { return percentile(values, 0.5); }

/** A figure for a note: whole numbers from 100 up (never "2.67e+03"), three significant digits below. */
inline std::string figure_text(double value, const char* format = "%.3g") {
  char out[48];
  if (value >= 100 || value <= -100) std::snprintf(out, sizeof out, "%.0f", value);
  else std::snprintf(out, sizeof out, format, value);
  return out;
}

/** "min-max of N" for a row's note. */
inline std::string spread(const std::vector<double>& values, const char* format = "%.3g") {
  if (values.empty()) return "no runs";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return figure_text(*lo, format) + "-" + figure_text(*hi, format) + " of " + std::to_string(values.size());
}

}  // namespace bench
