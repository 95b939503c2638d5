// Timing of the sort library on 10^7 records of 32 bytes sorted by a double
// key: the host sort and the built-in sort from one utility file into
// another, in memory and with a budget of a tenth of the data, and the host
// sort with caller routines from an array into an array, beside std::sort of
// the same records in memory. With
// --text FILE it also writes the keys and payloads as text lines for GNU
// sort -n (bench/sort/sort_bench.sh runs both).
//
//   sort_bench [--records N] [--text FILE] [--only host|builtin]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/services.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/run.h"
#include "frame/utilfile.h"
#include "sortlib/zsort.h"

namespace {

struct Record {
  double key;
  char payload[24];
};
static_assert(sizeof(Record) == 32);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor seconds of the process (user and system): on a busy machine
// these vary less than the elapsed time.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

void* utility_file() {
  UtilFileOpenBlock block{};
  block.flags = 0x80000008;
  void* f = nullptr;
  if (qor_status(xcopen(&f, &block)) != 0x1F822u) {
    std::fprintf(stderr, "no utility file\n");
    std::exit(1);
  }
  return f;
}

// One zsort of the input file; returns seconds, checks the order.
double run_zsort(void* input, int64_t n, bool host, int32_t sortsize, const char* label) {
  void* out = utility_file();
  const SortKey key{0, 8, 1, 1};
  std::vector<uint8_t> recbuf(32);
  SortRequest r{};
  r.initFn = zsorxci;
  r.termFn = zsorxct;
  r.body.inFile = input;
  r.body.outFile = out;
  r.body.nKeys = 1;
  r.body.keys = &key;
  r.body.reclen = 32;
  r.body.nRecs = static_cast<int32_t>(n);
  r.body.recBuf = recbuf.data();
  r.body.sortsize = sortsize;
  r.body.getFn = zxcget;
  r.body.putFn = zxcput;
  r.body.chooseFn = host ? zxcrtn : nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  const int rc = zsort(&r);
  const double t = seconds_since(t0);
  const double c = cpu_seconds() - c0;
  // Check: the output ascends and holds every record.
  xcpoint(out, 0);
  Record prev{}, cur{};
  int64_t count = 0;
  bool ordered = true;
  while (xcread(out, &cur, 32) == 0) {
    if (count > 0 && cur.key < prev.key) ordered = false;
    prev = cur;
    ++count;
  }
  xcclose(out, 1);
  std::printf("%-34s %8.3f s  cpu %7.3f s  rc=%d records=%lld %s\n", label, t, c, rc, static_cast<long long>(count),
              ordered && count == n ? "ordered" : "WRONG");
  return t;
}

// Caller routines of the host sort over arrays in memory: the sort engine
// without the utility files.
struct MemoryRecords {
  const Record* in;
  int64_t n, next = 0;
  Record* out;               // n records, touched before the timing starts
  int64_t written = 0;
  SortBody* body = nullptr;  // counts the records read
};
int memory_in(void* ctx, void** record) {
  auto* m = static_cast<MemoryRecords*>(ctx);
  if (m->next == m->n) return 0x801;
  *record = const_cast<Record*>(&m->in[m->next++]);
  ++m->body->inrec;
  return 0;
}
int memory_out(void* ctx, void* record) {
  auto* m = static_cast<MemoryRecords*>(ctx);
  if (m->written == m->n) return -1;
  m->out[m->written++] = *static_cast<const Record*>(record);
  return 0;
}
MemoryRecords* g_memory = nullptr;
int memory_chooser(SortBody* body, SortInRtn* in, void** in_context, SortOutRtn* out, void** out_context) {
  *in = memory_in;
  *out = memory_out;
  *in_context = *out_context = g_memory;
  return 0;
}

// The host sort of an array into an array through zsort; returns seconds.
double run_memory(void* input, const std::vector<Record>& data) {
  // The output array is filled once first, so its page faults fall outside
  // the timing (as std::sort's array is touched before it is timed).
  std::vector<Record> sorted(data.size());
  MemoryRecords m{data.data(), static_cast<int64_t>(data.size()), 0, sorted.data()};
  g_memory = &m;
  const SortKey key{0, 8, 1, 1};
  std::vector<uint8_t> recbuf(32);
  SortRequest r{};
  r.initFn = zsorxci;
  r.termFn = zsorxct;
  r.body.inFile = input;
  r.body.outFile = utility_file();
  r.body.nKeys = 1;
  r.body.keys = &key;
  r.body.reclen = 32;
  r.body.nRecs = static_cast<int32_t>(data.size());
  r.body.recBuf = recbuf.data();
  r.body.sortsize = 0x7FFFFFFE;
  r.body.getFn = zxcget;
  r.body.putFn = zxcput;
  r.body.chooseFn = memory_chooser;
  m.body = &r.body;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  const int rc = zsort(&r);
  const double t = seconds_since(t0);
  const double c = cpu_seconds() - c0;
  bool ordered = m.written == static_cast<int64_t>(data.size());
  for (size_t i = 1; ordered && i < sorted.size(); ++i) ordered = sorted[i - 1].key <= sorted[i].key;
  std::printf("%-34s %8.3f s  cpu %7.3f s  rc=%d %s\n", "zsort host sort, array to array", t, c, rc,
              ordered ? "ordered" : "WRONG");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = 10000000;
  const char* text = nullptr;
  std::string only = "all";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--records") && i + 1 < argc) n = std::atoll(argv[++i]);
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    else if (!std::strcmp(argv[i], "--text") && i + 1 < argc) text = argv[++i];
  }
  qor::host::HostCore host;
  host.attach();
  qor::host::set_log_stream(stderr);
  qor::host::StepReport report;
  qor::host::Step step(&report);
  qor::host::set_current_step(&step);

  std::mt19937_64 gen(20261213);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<Record> data(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    data[i].key = u(gen);
    std::snprintf(data[i].payload, sizeof data[i].payload, "r%021lld", static_cast<long long>(i));
  }
  if (text != nullptr) {
    FILE* f = std::fopen(text, "w");
    for (const auto& r : data) std::fprintf(f, "%.17g %s\n", r.key, r.payload);
    std::fclose(f);
  }
  void* input = utility_file();
  for (const auto& r : data) xcwrite(input, &r, 32);
  xcpoint(input, 0);

  const int64_t bytes = n * 32;
  const auto tenth = static_cast<int32_t>(std::min<int64_t>(bytes / 10, 0x7FFFFFFE));
  const int32_t all = 0x7FFFFFFE;
  std::printf("records %lld of 32 bytes (%.0f MB); budget for external runs %d bytes\n",
              static_cast<long long>(n), bytes / 1e6, tenth);

  std::vector<Record> copy = data;
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  std::sort(copy.begin(), copy.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  const double t_std = seconds_since(t0);
  std::printf("%-34s %8.3f s  cpu %7.3f s\n", "std::sort in memory", t_std, cpu_seconds() - c0);
  copy.clear();
  copy.shrink_to_fit();

  const bool host_runs = only == "all" || only == "host";
  const bool builtin_runs = only == "all" || only == "builtin";
  const double host_mem = host_runs ? run_zsort(input, n, true, all, "zsort host sort, in memory") : 1;
  const double host_ext = host_runs ? run_zsort(input, n, true, tenth, "zsort host sort, budget 1/10") : 1;
  const double host_array = host_runs ? run_memory(input, data) : 1;
  const double bi_mem = builtin_runs ? run_zsort(input, n, false, all, "zsort built-in sort, in memory") : 1;
  const double bi_ext = builtin_runs ? run_zsort(input, n, false, tenth, "zsort built-in sort, budget 1/10") : 1;
  std::printf("ratios: host array to array/std::sort %.2f, host/std::sort %.2f, built-in/std::sort %.2f, "
              "host external/in memory %.2f, built-in external/in memory %.2f\n",
              host_array / t_std, host_mem / t_std, bi_mem / t_std, host_ext / host_mem, bi_ext / bi_mem);
  step.release();
  qor::host::set_current_step(nullptr);
  return 0;
}
