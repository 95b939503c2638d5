// The data pass every procedure makes: observations of an input data set
// read group by group (xbynext, xybyget) and moved into bound buffers
// (xyvget), raw and formatted. Run: build/bench/dsread_bench.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "frame/services.h"
#include "host/dataset.h"
#include "frame/dsserv.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/run.h"

namespace {

// A data set of n observations: a BY variable with groups of 100 and 8 numbers.
void make_data(size_t n) {
  qor::host::DataSet ds("BENCH");
  ds.add_variable({"g", qor::host::VarType::kNumeric, 8, "", "", ""});
  for (int j = 0; j < 8; ++j)
    ds.add_variable({"x" + std::to_string(j), qor::host::VarType::kNumeric, 8, "", "12.3", ""});
  // Integer division puts rows 0 to 99 in group 0 and rows 100 to 199 in group 1, so g is already
  // ascending for BY reading; 100000 rows make 1000 groups.
  for (size_t i = 0; i < n; ++i) {
    ds.append();
    ds.set_num(i, 0, static_cast<double>(i / 100));
    for (int j = 0; j < 8; ++j) ds.set_num(i, j + 1, 0.5 * i + j);
  }
  auto& store = qor::host::current_session().state<qor::host::DataStore>();
  store.set_work_dir(std::filesystem::temp_directory_path() / "qor-dsread-bench");
  std::string error;
  store.commit(std::move(ds), &error);
}

// Building the data, opening it and binding the buffers all happen before the state loop, so only
// the passes are timed. The two modes differ only in the buffers that are bound.
void read_pass(benchmark::State& state, bool formatted) {
  qor::host::HostCore host;
  host.attach();
  qor::host::set_log_stream(nullptr);
  qor::host::StepReport report;
  qor::host::Step step(&report);
  qor::host::set_current_step(&step);
  const size_t n = static_cast<size_t>(state.range(0));
  make_data(n);
  std::string error;
  HostDataSet* ds = qor::host::open_dataset("bench", false, &error);
  qor::host::set_by_variables(ds, {{"g", false}}, false, &error);
  double row[8];
  char text[8][16];
  void* rl = nullptr;
  xvgeti(ds, 8, &rl);
  // Variable numbers here count from 1 and g is number 1, so x0 to x7 are 2 to 9.
  for (int j = 0; j < 8; ++j) {
    if (formatted)
      xvgetd(rl, j + 2, text[j], 0, 16, 4, 0, 0);
    else
      xvgetd(rl, j + 2, &row[j], 0, 8, 8, 0, 0);
  }
  xvgete(rl);
  for (auto _ : state) {
    // Each iteration reads to the end of the data, so the next must start again from the first
    // group.
    xbyrwnd(ds, 'F');
    size_t read = 0;
    while (xbynext(ds) > 0) {
      DataSetRequest rq{};
      rq.handle = ds;
      rq.code = kDsNext;
      while (xybyget(&rq) == 0 && rq.present) {
        // The values land in row or text, whose addresses were bound above, so both must outlive
        // the loop.
        xyvget(rl, 0);
        ++read;
      }
    }
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(row);
  }
  // Items are observations, so the reported rate is observations per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  step.release();
  // The step is a local, so the session must not keep its address after the return.
  qor::host::set_current_step(nullptr);
}

void BM_ReadRaw(benchmark::State& state) { read_pass(state, false); }
void BM_ReadFormatted(benchmark::State& state) { read_pass(state, true); }

BENCHMARK(BM_ReadRaw)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFormatted)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
