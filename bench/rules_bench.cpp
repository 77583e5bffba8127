// The time a format takes to read a report, alone: rules_bench RULES
// FORMAT REPORT [RUNS] prints the median milliseconds of RUNS readings and
// what the last one found.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/read_whole.h"
#include "rules/report_rules.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rules_bench RULES FORMAT REPORT [RUNS]\n");
    return 2;
  }
  std::string error, report;
  const auto rules = load_report_rules(argv[1], error);
  const ReportFormat* format = rules ? rules->find(argv[2], argv[1], error) : nullptr;
  if (format == nullptr || !read_whole(argv[3], report, error, kMaxReportBytes + 1)) {
    std::fprintf(stderr, "rules_bench: %s\n", error.c_str());
    return 1;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 50;
  std::vector<double> ms;
  ReportReading reading;
  for (int i = 0; i < std::max(runs, 1); ++i) {
    const auto start = std::chrono::steady_clock::now();
    reading = read_texts(*format, nullptr, &report);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %zu %zu %d\n", ms[ms.size() / 2], reading.features.size(), reading.users.size(),
              reading.parsed.value_or(false) ? 1 : 0);
  return 0;
}
