// Orders of the sort library through the host sort and the built-in sort,
// in memory and with budgets that force merges of many runs, against
// Python's sorted (tests/reference/sortlib_orders.py) and against a plain
// comparator over the decoded keys.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "host/memory.h"
#include "tests/sortlib/sort_fixture.h"

namespace {

using qor::test::Bytes;
using qor::test::Engine;
using qor::test::SortOptions;
using qor::test::SortTest;

class zsort : public SortTest {};

// The ways a sort can run: engine and memory.
struct Setting {
  const char* name;
  Engine engine;
  int32_t sortsize;   // 0 default; else bytes
  int32_t xcbpage;    // built-in page size; 0 default
  int32_t nrecs = 0;  // 0 the true count; negative an estimate
};

// Budgets that force several merge passes: the host keeps about 3 records per run
// (runs above its fan-in of 64 merge in passes); the built-in sort holds 3
// pages of 2 records each and merges 3 runs at a time.
int32_t host_budget(int reclen) { return 3 * (reclen + 16 + 16); }
int32_t builtin_budget(int worklen) {
  const int page = 2 * worklen;
  const int header = static_cast<int>(sizeof(void*) * 4 + sizeof(void*) * 2);
  return 3 * (header + page) + 1;
}

std::vector<Setting> settings(int reclen, int worklen) {
  return {{"host in memory", Engine::kHost, 0, 0},
          {"host external", Engine::kHost, host_budget(reclen), 0},
          // An estimate far below the count: the host's areas grow (and
          // move) while records arrive.
          {"host in memory, count underestimated", Engine::kHost, 0, 0, -1},
          {"built-in in memory", Engine::kBuiltIn, 0, 0},
          {"built-in external", Engine::kBuiltIn, builtin_budget(worklen), 2 * worklen}};
}

// ---- orders from Python's sorted --------------------------------------------

struct PyCase {
  std::string name, seq;
  bool nodup;
  std::vector<SortKey> keys;
  std::vector<int> order;
};

struct PyData {
  Bytes records;  // 24 bytes each: double, name[8], int32, number
  int n = 0;
  std::vector<PyCase> cases;
};

PyData load_python_orders() {
  PyData d;
  std::ifstream in(QOR_SOURCE_DIR "/tests/sortlib/data/orders.txt");
  EXPECT_TRUE(in.good()) << QOR_SOURCE_DIR "/tests/sortlib/data/orders.txt";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "records") {
      s >> d.n;
      for (int i = 0; i < d.n; ++i) {
        std::getline(in, line);
        std::istringstream r(line);
        int number;
        std::string bits, name;
        long long n;
        r >> number >> bits >> name >> n;
        Bytes rec(24, 0);
        qor::test::put_bits(rec, 0, std::stoull(bits, nullptr, 16));
        for (int k = 0; k < 8; ++k) rec[8 + k] = static_cast<uint8_t>(std::stoi(name.substr(2 * k, 2), nullptr, 16));
        const int32_t v = static_cast<int32_t>(n);
        std::memcpy(rec.data() + 16, &v, 4);
        std::memcpy(rec.data() + 20, &number, 4);
        d.records.insert(d.records.end(), rec.begin(), rec.end());
      }
    } else if (word == "case") {
      PyCase c;
      int nodup;
      std::string keys;
      s >> c.name >> c.seq >> nodup >> keys;
      c.nodup = nodup != 0;
      std::istringstream ks(keys);
      std::string k;
      while (std::getline(ks, k, ',')) {
        const std::string field = k.substr(0, k.find(':'));
        const uint16_t order = k.back() == 'D' ? 2 : 1;
        if (field == "x") c.keys.push_back({0, 8, 1, order});
        if (field == "name") c.keys.push_back({8, 8, 2, order});
        if (field == "name1") c.keys.push_back({8, 1, 2, order});
        if (field == "n") c.keys.push_back({16, 4, 3, order});
      }
      std::getline(in, line);
      std::istringstream o(line);
      int i;
      while (o >> i) c.order.push_back(i);
      d.cases.push_back(c);
    }
  }
  return d;
}

std::vector<int> record_numbers(const Bytes& out, int reclen, int at) {
  std::vector<int> v;
  for (size_t p = 0; p + reclen <= out.size(); p += static_cast<size_t>(reclen)) {
    int32_t i;
    std::memcpy(&i, out.data() + p + at, 4);
    v.push_back(i);
  }
  return v;
}

TEST_F(zsort, OrdersAgreeWithPythonSortedForEveryEngineAndBudget) {
  const PyData d = load_python_orders();
  ASSERT_EQ(d.cases.size(), 10u);
  for (const PyCase& c : d.cases) {
    int keylen = 4;
    for (const auto& k : c.keys) keylen += k.length;
    const int worklen = (keylen + 24 + 3) & ~3;
    for (const Setting& s : settings(24, worklen)) {
      SCOPED_TRACE(c.name + " / " + s.name);
      SortOptions o;
      o.engine = s.engine;
      o.sortsize = s.sortsize;
      o.xcbpage = s.xcbpage;
      o.nrecs = s.nrecs;
      o.nodupkey = c.nodup;
      o.sortseq = c.seq == "ASCII" ? nullptr : c.seq.c_str();
      const auto r = sort(d.records, 24, c.keys, o);
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(record_numbers(r.out, 24, 20), c.order);
      EXPECT_EQ(r.body.inrec, d.n);
      EXPECT_EQ(r.body.outrec, static_cast<int>(c.order.size()));
      step_->release();
    }
  }
}

// ---- a table of record sizes and key layouts against a plain comparator ------

// A decoded key value: class (0 missing, 1 number, 2 bytes), rank, number, bytes.
using Decoded = std::tuple<int, int, double, std::string>;

Decoded decode(const uint8_t* rec, const SortKey& k) {
  const uint8_t* p = rec + k.offset;
  if (k.type == 1) {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    if ((bits >> 48) == 0xFFFF) {
      const char code = static_cast<char>((bits >> 40) & 0xFF);
      const int rank = code == '_' ? 0 : code == '.' ? 1 : 2 + (code - 'A');
      return {0, rank, 0.0, ""};
    }
    double v;
    std::memcpy(&v, p, 8);
    return {1, 0, v, ""};
  }
  if (k.type == 3) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return {1, 0, static_cast<double>(v), ""};
  }
  return {2, 0, 0.0, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(k.length))};
}

// The expected output: a stable sort of the records by the decoded keys,
// then, with NODUPKEY, the first record of each key value.
Bytes expected_output(const Bytes& data, int reclen, const std::vector<SortKey>& keys, bool nodupkey) {
  const size_t n = data.size() / static_cast<size_t>(reclen);
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  auto rec = [&](size_t i) { return data.data() + i * static_cast<size_t>(reclen); };
  auto cmp = [&](size_t a, size_t b) {
    for (const auto& k : keys) {
      const Decoded da = decode(rec(a), k), db = decode(rec(b), k);
      if (da == db) continue;
      return k.order == 2 ? db < da : da < db;
    }
    return false;
  };
  std::stable_sort(idx.begin(), idx.end(), cmp);
  Bytes out;
  for (size_t j = 0; j < n; ++j) {
    if (nodupkey && j > 0 && !cmp(idx[j - 1], idx[j]) && !cmp(idx[j], idx[j - 1])) continue;
    out.insert(out.end(), rec(idx[j]), rec(idx[j]) + reclen);
  }
  return out;
}

struct Layout {
  const char* name;
  int reclen;
  int nrecs;
  std::vector<SortKey> keys;
};

// Records of random bytes with keys drawn from small pools so that ties,
// missing values and duplicates are common.
Bytes make_records(const Layout& l, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes data(static_cast<size_t>(l.reclen) * l.nrecs);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  const double pool[] = {-2.5, -1.0, 0.0, 1.0, 1e-310, 3.25, -HUGE_VAL, HUGE_VAL, 1e300, -7.0};
  const char missing[] = {'.', '_', 'A', 'Z'};
  for (int i = 0; i < l.nrecs; ++i) {
    Bytes rec(data.begin() + static_cast<long>(i) * l.reclen, data.begin() + static_cast<long>(i + 1) * l.reclen);
    for (const auto& k : l.keys) {
      if (k.type == 1) {
        const unsigned r = gen() % 14;
        if (r < 10) qor::test::put_double(rec, k.offset, pool[r]);
        else qor::test::put_bits(rec, k.offset, qor::test::missing_bits(missing[r - 10]));
      } else if (k.type == 3) {
        const int32_t v = static_cast<int32_t>(gen() % 7) - 3;
        std::memcpy(rec.data() + k.offset, &v, 4);
      } else {
        for (int j = 0; j < k.length; ++j) rec[k.offset + j] = static_cast<uint8_t>("aAbB\xe6 z"[gen() % 7]);
      }
    }
    std::copy(rec.begin(), rec.end(), data.begin() + static_cast<long>(i) * l.reclen);
  }
  return data;
}

TEST_F(zsort, RecordSizesAndKeyLayoutsThroughEveryEngineAndBudget) {
  const std::vector<Layout> layouts = {
      {"8-byte records, a double key", 8, 700, {{0, 8, 1, 1}}},
      {"12-byte records, descending double then character", 12, 500, {{4, 8, 1, 2}, {0, 3, 2, 1}}},
      {"64-byte records, character, integer, double", 64, 500, {{40, 5, 2, 2}, {10, 4, 3, 1}, {20, 8, 1, 1}}},
      {"4 KiB records, a key at the end", 4096, 300, {{4000, 8, 1, 2}, {4090, 6, 2, 1}}},
  };
  unsigned seed = 1;
  for (const Layout& l : layouts) {
    const Bytes data = make_records(l, seed++);
    int keylen = 4;
    for (const auto& k : l.keys) keylen += k.length;
    const int worklen = (keylen + l.reclen + 3) & ~3;
    for (bool nodupkey : {false, true}) {
      const Bytes want = expected_output(data, l.reclen, l.keys, nodupkey);
      for (const Setting& s : settings(l.reclen, worklen)) {
        SCOPED_TRACE(std::string(l.name) + " / " + s.name + (nodupkey ? " / NODUPKEY" : ""));
        const long blocks_before = qor::host::memory_stats().live_blocks;
        SortOptions o;
        o.engine = s.engine;
        o.sortsize = s.sortsize;
        o.xcbpage = s.xcbpage;
        o.nodupkey = nodupkey;
        o.diagnostics = true;
        const auto r = sort(data, l.reclen, l.keys, o);
        ASSERT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == want) << "output differs from the stable sort of the decoded keys";
        EXPECT_EQ(qor::host::memory_stats().live_blocks, blocks_before) << "a block of the sort is left";
        if (s.engine == Engine::kBuiltIn && s.sortsize != 0) {
          EXPECT_FALSE(logged("mrgcount = 1")) << "the merge should need several passes";
          EXPECT_TRUE(logged("mrgcount = "));
        }
        step_->release();
        report_->log.clear();
      }
    }
  }
}

TEST_F(zsort, WithoutEqualsTheKeysStillComeOutInOrder) {
  // Records held in memory, few and many, in one sort of all of them;
  // without EQUALS equal keys may come out in any order.
  for (int nrecs : {400, 6000}) {
    SCOPED_TRACE(nrecs);
    const Layout l{"", 16, nrecs, {{8, 8, 1, 1}}};
    const Bytes data = make_records(l, 99);
    const Bytes want = expected_output(data, 16, l.keys, false);
    for (Engine e : {Engine::kHost, Engine::kBuiltIn}) {
      SortOptions o;
      o.engine = e;
      o.equals = false;
      const auto r = sort(data, 16, l.keys, o);
      ASSERT_EQ(r.rc, 0);
      ASSERT_EQ(r.out.size(), want.size());
      for (size_t p = 0; p < want.size(); p += 16)
        EXPECT_EQ(std::memcmp(r.out.data() + p + 8, want.data() + p + 8, 8), 0) << "record " << p / 16;
      // Every record is there once.
      std::vector<Bytes> a, b;
      for (size_t p = 0; p < want.size(); p += 16) {
        a.emplace_back(r.out.begin() + static_cast<long>(p), r.out.begin() + static_cast<long>(p + 16));
        b.emplace_back(want.begin() + static_cast<long>(p), want.begin() + static_cast<long>(p + 16));
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
    }
  }
}

// A budget of one byte makes a run of every record: the host sort merges
// runs as they come, so however many there are it keeps only a few files
// open (it used to keep every run open and fail at the open-file limit).
TEST_F(zsort, RunsBeyondTheOpenFileLimitMergeAsTheyCome) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const Layout l{"", 16, 1500, {{8, 8, 1, 2}}};
  const Bytes data = make_records(l, 7);
  SortOptions o;
  o.engine = Engine::kHost;
  o.sortsize = 1;
  const auto r = sort(data, 16, l.keys, o);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(r.out == expected_output(data, 16, l.keys, false)) << "output differs from the stable sort";
}

}  // namespace

TEST_F(zsort, BuiltInSortUnderAMemoryBudgetGivesTheOrderOrReportsTheShortage) {
  // Budgets from too small for a page to enough for everything: where the
  // areas of the in-memory sort are refused, the pages are merged instead.
  const Layout l{"", 16, 6000, {{8, 8, 1, 1}}};
  const Bytes data = make_records(l, 7);
  const Bytes want = expected_output(data, 16, l.keys, false);
  bool refused_and_sorted = false;
  for (size_t extra = 16 << 10; extra <= (640u << 10); extra += 16 << 10) {
    SCOPED_TRACE(extra);
    const auto before = qor::host::memory_stats();
    qor::host::set_memory_budget(before.bytes_in_use + extra);
    SortOptions o;
    o.engine = Engine::kBuiltIn;
    o.equals = false;
    const auto r = sort(data, 16, l.keys, o);
    const auto after = qor::host::memory_stats();
    qor::host::set_memory_budget(0);
    EXPECT_EQ(after.live_blocks, before.live_blocks) << "a block of the sort is left";
    if (r.rc != 0) continue;
    ASSERT_EQ(r.out.size(), want.size());
    for (size_t p = 0; p < want.size(); p += 16)
      ASSERT_EQ(std::memcmp(r.out.data() + p + 8, want.data() + p + 8, 8), 0) << "record " << p / 16;
    refused_and_sorted |= after.refused > before.refused;
    step_->release();
    report_->log.clear();
  }
  EXPECT_TRUE(refused_and_sorted) << "no budget refused an area and still sorted";
}
