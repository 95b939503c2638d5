// Fixture of the sort library tests: a host with a current step (so utility
// files, page files and the host sort work), records written to a utility
// file, one sort through zsort with the default callbacks, and the output
// read back.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/services.h"
#include "host/directory.h"
#include "host/log.h"
#include "host/options.h"
#include "host/run.h"
#include "frame/hostsort.h"
#include "frame/utilfile.h"
#include "sortlib/zsort.h"
#include "tests/lib/test_host.h"

namespace qor::test {

using Bytes = std::vector<uint8_t>;

// sort() turns this choice into chooseFn: zxcrtn for kHost, a null pointer for kBuiltIn.
enum class Engine { kHost, kBuiltIn };

struct SortOptions {
  Engine engine = Engine::kHost;
  bool equals = true;
  bool nodupkey = false;
  bool noduprec = false;
  int32_t sortsize = 0;      // 0: the SORTSIZE option
  int32_t xcbpage = 0;
  int32_t nrecs = 0;         // 0: the true count
  // Cut or blank-padded to the eight bytes of sortSeq; null leaves all eight blank.
  const char* sortseq = nullptr;
  bool diagnostics = false;
  uint32_t option_bits = 0;
  bool diag = false, list = false, message = false;
  int32_t sortWkNo = 0;
  // When set, exactly four bytes are copied with no terminator, so it must point to at least four.
  const char* technique = nullptr;
  bool dummy_host = false;
};

// The body is copied from the request after zsort returns. Its keys pointer was set from the
// caller's vector and its recBuf from recbuf_, which the next sort() reassigns.
struct SortOutcome {
  int rc = 0;
  SortBody body{};
  Bytes out;                 // the output file's bytes
  bool init_called = false;
};

class SortTest : public HostTest {
 protected:
  void SetUp() override {
    host::set_log_stream(nullptr);
    report_ = std::make_unique<host::StepReport>();
    step_ = std::make_unique<host::Step>(report_.get());
    host::set_current_step(step_.get());
  }
  // The step is released while it is still the current one, and the pointer is cleared before
  // step_ is destroyed. The rest puts back settings that outlive the fixture, so one test's fault
  // variable, options or page limit do not reach the next.
  void TearDown() override {
    unsetenv("QOR_FAULT_UTIL");
    step_->release();
    host::set_current_step(nullptr);
    host::set_log_stream(stderr);
    host::reset_options();
    host::set_page_hold_limit(0);
  }

  // A new utility file holding the bytes.
  static void* write_file(const Bytes& data, int reclen) {
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    void* f = nullptr;
    EXPECT_EQ(qor_status(xcopen(&f, &block)), 0x1F822u);
    // Only whole records are written: 50 bytes with a reclen of 24 give writes at 0 and 24, and
    // the last 2 bytes are dropped. A reclen of 0 would never advance.
    for (size_t at = 0; at + reclen <= data.size(); at += static_cast<size_t>(reclen))
      EXPECT_EQ(xcwrite(f, data.data() + at, reclen), 0);
    EXPECT_EQ(xcpoint(f, 0), 0);
    return f;
  }

  static Bytes read_all(void* f) {
    Bytes out;
    EXPECT_EQ(xcpoint(f, 0), 0);
    uint8_t buf[4096];
    for (;;) {
      double before = 0, after = 0;
      xcnoted(f, &before);
      const int rc = xcread(f, buf, sizeof buf);
      xcnoted(f, &after);
      // The byte count comes from the file position before and after the read, and is appended
      // before rc is tested, so a short last read still counts. With positions 0, 4096, 8192 and
      // 10000 the pieces are 4096, 4096 and 1808 bytes.
      out.insert(out.end(), buf, buf + static_cast<size_t>(after - before));
      if (rc != 0) break;
    }
    return out;
  }

  static int counting_init(SortBody* b) {
    init_calls_++;
    return zsorxci(b);
  }

  // Sorts data (records of reclen bytes) by keys.
  SortOutcome sort(const Bytes& data, int reclen, const std::vector<SortKey>& keys,
                   const SortOptions& o = {}) {
    input_ = write_file(data, reclen);
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    void* out = nullptr;
    EXPECT_EQ(qor_status(xcopen(&out, &block)), 0x1F822u);
    recbuf_.assign(static_cast<size_t>(reclen), 0);
    SortRequest r{};
    r.initFn = counting_init;
    r.termFn = zsorxct;
    r.body.inFile = input_;
    r.body.outFile = out;
    r.body.nKeys = static_cast<uint32_t>(keys.size());
    r.body.keys = keys.data();
    r.body.reclen = static_cast<uint32_t>(reclen);
    // A nonzero nrecs goes through unchanged, even a negative estimate; otherwise 240 bytes of
    // 24-byte records give 10.
    r.body.nRecs = o.nrecs != 0 ? o.nrecs : static_cast<int32_t>(data.size() / static_cast<size_t>(reclen));
    r.body.recBuf = recbuf_.data();
    r.body.equals = o.equals;
    r.body.noDupKey = o.nodupkey;
    r.body.noDupRec = o.noduprec;
    r.body.sortsize = o.sortsize;
    r.body.xcbpage = o.xcbpage;
    r.body.diagnostics = o.diagnostics;
    r.body.optionBits = o.option_bits;
    r.body.diag = o.diag;
    r.body.list = o.list;
    r.body.message = o.message;
    r.body.sortWkNo = o.sortWkNo;
    r.body.dummyHost = o.dummy_host;
    if (o.technique) std::memcpy(r.body.technique, o.technique, 4);
    std::memset(r.body.sortSeq, ' ', 8);
    if (o.sortseq) std::memcpy(r.body.sortSeq, o.sortseq, std::min<size_t>(8, std::strlen(o.sortseq)));
    r.body.getFn = zxcget;
    r.body.putFn = zxcput;
    r.body.chooseFn = o.engine == Engine::kHost ? zxcrtn : nullptr;
    // The counter is static because the init callback has no fixture object, so it must be cleared
    // before each sort.
    init_calls_ = 0;
    SortOutcome result;
    result.rc = zsort(&r);
    result.body = r.body;
    result.init_called = init_calls_ > 0;
    result.out = read_all(out);
    output_ = out;
    return result;
  }

  // Log entries of set 127 with a number.
  int notes(int number, const std::string& insert = "") const {
    int n = 0;
    for (const auto& e : report_->log)
      if (e.set == 127 && e.number == number && e.text.find(insert) != std::string::npos) ++n;
    return n;
  }
  // A substring match over entries that pile up across sorts until a test clears report_->log.
  // Searching for "mrgcount = 1" also finds "mrgcount = 12".
  bool logged(const std::string& text) const {
    for (const auto& e : report_->log)
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared before step_, which holds a raw pointer to it, so that it is destroyed after the
  // step.
  std::unique_ptr<host::StepReport> report_;
  std::unique_ptr<host::Step> step_;
  void* input_ = nullptr;
  void* output_ = nullptr;
  Bytes recbuf_;
  static inline int init_calls_ = 0;
};

inline void put_double(Bytes& rec, size_t at, double v) { std::memcpy(rec.data() + at, &v, 8); }
inline void put_bits(Bytes& rec, size_t at, uint64_t bits) { std::memcpy(rec.data() + at, &bits, 8); }
// The top 16 bits are all ones, which makes the value a NaN, and the code sits in the next byte:
// 'A' (0x41) gives 0xFFFF410000000000. The unsigned char cast keeps a negative char from spreading
// into other bits.
inline uint64_t missing_bits(char code) {
  return 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<unsigned char>(code)) << 40);
}

// Swaps entries of the service directory for the life of the object.
class FakeSortHost {
 public:
  explicit FakeSortHost(HostControlBlock* gcb) : gcb_(gcb), saved_(gcb->directory) {
    int count = 0;
    const qor::host::ServiceRow* rows = qor::host::service_rows(&count);
    std::array<int, 512> slots{};
    // A vector's table length is its highest slot plus one, so rows at slots 0 and 3 give 4
    // entries.
    for (int i = 0; i < count; ++i) slots[rows[i].vector] = std::max(slots[rows[i].vector], rows[i].slot + 1);
    for (int v = 0; v < 512; ++v) {
      if (saved_[v] == nullptr) continue;
      tables_[v].assign(saved_[v], saved_[v] + slots[v]);
      // index_ points into the vectors' storage, so tables_ must not be resized after this.
      index_[v] = tables_[v].data();
    }
    gcb_->directory = index_.data();
  }
  ~FakeSortHost() { gcb_->directory = saved_; }
  // Changes the copy only, and takes effect at once through the swapped directory. The vector must
  // have had a table, and the slot must lie within its copied length.
  void set(int vector, int slot, void* fn) { tables_[vector][slot] = fn; }

 private:
  HostControlBlock* gcb_;
  void* const* const* saved_;
  std::array<std::vector<void*>, 512> tables_;
  std::array<void* const*, 512> index_{};
};

}  // namespace qor::test
