#pragma once
// Benchmarks report rows in one format that bench/run.sh gathers into a single table:
//   BENCH <tab> name <tab> figure <tab> unit <tab> baseline <tab> ratio <tab> note
#include <cstdio>
#include <string>

namespace bench {

inline void report(const std::string& name, double figure, const std::string& unit, double baseline = -1,
                   const std::string& note = "") {
  char fig[32], base[32], ratio[32];
  std::snprintf(fig, sizeof fig, "%.3f", figure);
  if (baseline > 0) {
    std::snprintf(base, sizeof base, "%.3f", baseline);
    std::snprintf(ratio, sizeof ratio, "%.2f", figure / baseline);
  } else {
    std::snprintf(base, sizeof base, "-");
    std::snprintf(ratio, sizeof ratio, "-");
  }
  std::printf("BENCH\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), fig, unit.c_str(), base, ratio, note.c_str());
  std::fflush(stdout);
}

}  // namespace bench
