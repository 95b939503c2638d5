// R's time per call on the same argument grid, read from the JSON file a
// benchmark's R script writes, and reported beside our rate: items_per_second
// is ours, r_items_per_second R's; the label gives R's time per call.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace bench_r {

// R's figures keyed by grid name; empty when the file is absent or unreadable.
inline std::map<std::string, double> Load(const char* path) {
  std::map<std::string, double> t;
  std::ifstream in(path);
  if (!in) return t;
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("ns_per_call")) return t;
  for (const auto& [key, value] : j["ns_per_call"].items()) t[key] = value.get<double>();
  return t;
}

inline void Report(benchmark::State& state, const std::map<std::string, double>& timings,
                   const char* grid, size_t calls) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls));
  const auto it = timings.find(grid);
  if (it == timings.end() || !(it->second > 0.0)) return;
  state.counters["r_items_per_second"] = 1e9 / it->second;
  char label[64];
  std::snprintf(label, sizeof label, "R %.1f ns/call", it->second);
  state.SetLabel(label);
}

}  // namespace bench_r
