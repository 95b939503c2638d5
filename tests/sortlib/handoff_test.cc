// The sort driver's protocol: refused requests, the option negotiation with
// the host sort (through a host whose sort service declines or gives up),
// collating tables, the built-in sort's sizing and merge passes, and
// failing utility files.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "host/directory.h"
#include "tests/sortlib/sort_fixture.h"

namespace {

using qor::test::Bytes;
using qor::test::Engine;
using qor::test::SortOptions;
using qor::test::SortTest;

// Records of 16 bytes: a double key at 0, the record number at 8, 4 more bytes.
Bytes numbered(const std::vector<double>& keys) {
  // The record number makes stability visible: records with equal keys still differ at offset 8,
  // so a test can tell which of them came out first. Bytes 12 to 15 stay zero.
  Bytes data;
  for (size_t i = 0; i < keys.size(); ++i) {
    Bytes rec(16, 0);
    qor::test::put_double(rec, 0, keys[i]);
    const int32_t n = static_cast<int32_t>(i);
    std::memcpy(rec.data() + 8, &n, 4);
    data.insert(data.end(), rec.begin(), rec.end());
  }
  return data;
}

// Gives the input positions of the records in output order. With keys {3, 1, 2} a correct
// ascending sort yields {1, 2, 0}. The loop condition skips a tail shorter than 16 bytes, so a
// test that cares about the length must check it separately.
std::vector<int> numbers(const Bytes& out) {
  std::vector<int> v;
  for (size_t p = 0; p + 16 <= out.size(); p += 16) {
    int32_t n;
    std::memcpy(&n, out.data() + p + 8, 4);
    v.push_back(n);
  }
  return v;
}

// Offset 0, length 8, type 1 (double), direction 1 (ascending). Elsewhere in these tests type 2 is
// a character key, type 3 an integer key, and direction 2 means descending.
const std::vector<SortKey> kDoubleKey = {{0, 8, 1, 1}};

class zsort_protocol : public SortTest {};

TEST_F(zsort_protocol, RefusedRequestsReadAndWriteNothing) {
  const Bytes data = numbered({3, 1, 2});
  {
    SortOptions o;
    o.nrecs = 0;
    auto r = sort(data, 16, {}, o);
    EXPECT_EQ(qor_status(r.rc), qor_status(static_cast<int>(kSortNoKeys)));
    // Keys that leave the record, or a double key of another length.
    const std::vector<std::vector<SortKey>> bad = {{{12, 8, 1, 1}}, {{0, 4, 1, 1}}, {{0, 0, 2, 1}}, {{0, 17, 2, 1}}};
    // In 16-byte records the key at 12 would end at byte 20 and the 17-byte key at byte 17. The
    // other two fail on length alone: 4 for a double and 0 for a character key.
    for (const auto& keys : bad) {
      r = sort(data, 16, keys, o);
      EXPECT_EQ(static_cast<uint32_t>(r.rc), kSortNoKeys);
      EXPECT_EQ(r.body.inrec, 0);
    }
  }
  {
    // nRecs 0 is "not given" in the fixture; give the descriptor an explicit 0
    // through a request of our own.
    void* in = write_file(data, 16);
    // Value-initialised, so whatever is not set below does not hold stray stack contents when
    // zsort reads it.
    SortRequest r{};
    r.initFn = zsorxci;
    r.termFn = zsorxct;
    r.body.inFile = in;
    r.body.nKeys = 1;
    r.body.keys = kDoubleKey.data();
    r.body.reclen = 16;
    r.body.nRecs = 0;
    r.body.getFn = zxcget;
    r.body.putFn = zxcput;
    r.body.chooseFn = zxcrtn;
    // The key is valid here, which leaves the record count as the ground for refusal; hence a
    // different code from the one for bad keys above.
    EXPECT_EQ(static_cast<uint32_t>(zsort(&r)), kSortNoRecords);
    EXPECT_EQ(r.body.inrec, 0);
    EXPECT_EQ(r.body.outrec, 0);
    EXPECT_EQ(r.body.outFile, nullptr) << "the scratch output is closed on failure";
  }
}

TEST_F(zsort_protocol, UnknownCountSortsEverythingThroughRuns) {
  std::vector<double> keys;
  // The keys repeat after 101 records, so records 0, 101 and 202 share key 0. These ties are what
  // the order check below relies on.
  for (int i = 0; i < 300; ++i) keys.push_back((i * 37) % 101);
  const Bytes data = numbered(keys);
  SortOptions o;
  o.engine = Engine::kBuiltIn;
  o.nrecs = -1;
  o.xcbpage = 64;
  // 384 bytes of sort memory against 300 * 16 = 4800 bytes of input, so the sort has to spill even
  // though it is not told the count beforehand.
  o.sortsize = 3 * (64 + 64) ;
  const auto r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.body.inrec, 300);
  EXPECT_GT(r.body.npages, 0) << "the input did not fit: runs on the page file";
  std::vector<int> got = numbers(r.out);
  ASSERT_EQ(got.size(), 300u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(keys[got[i - 1]], keys[got[i]]);
    if (keys[got[i - 1]] == keys[got[i]]) {
      // Among equal keys the record numbers must rise strictly, which also catches a record
      // delivered twice in a row.
      EXPECT_LT(got[i - 1], got[i]) << "EQUALS keeps input order";
    }
  }
}

TEST_F(zsort_protocol, InMemorySortNeedsNoPageFile) {
  const auto r = sort(numbered({5, 4, 3, 2, 1}), 16, kDoubleKey, {Engine::kBuiltIn});
  ASSERT_EQ(r.rc, 0);
  // 80 bytes of input fit in memory: one run, and nothing goes to the page file.
  EXPECT_EQ(r.body.nruns, 1);
  EXPECT_EQ(r.body.npages, 0);
  EXPECT_EQ(numbers(r.out), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST_F(zsort_protocol, IntegerKeysForceTheBuiltInSortAndHostOnlyOptionsAreNoted) {
  Bytes data;
  for (int32_t v : {2, 0, -1, 1}) {
    Bytes rec(4);
    std::memcpy(rec.data(), &v, 4);
    data.insert(data.end(), rec.begin(), rec.end());
  }
  SortOptions o;
  o.diag = o.list = o.message = true;
  o.sortWkNo = 3;
  o.technique = "PEER";
  // The engine is left at its default, so it is the type 3 key that moves the work to the built-in
  // sort. Options meant for the host then have no effect, and each one set above must be reported
  // once by note 13.
  const auto r = sort(data, 4, {{0, 4, 3, 2}}, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(static_cast<uint32_t>(r.body.hostStatus), kSortBuiltIn);
  for (const char* opt : {"DIAG", "LIST", "MESSAGE", "SORTWKNO", "TECHNIQUE"}) EXPECT_EQ(notes(13, opt), 1) << opt;
  // Descending unsigned order: -1 is the largest.
  std::vector<int32_t> got(4);
  std::memcpy(got.data(), r.out.data(), 16);
  EXPECT_EQ(got, (std::vector<int32_t>{-1, 2, 1, 0}));
}

TEST_F(zsort_protocol, NoDupKeyWinsOverNoDupRecAndOptionBitsSetTheBytes) {
  const Bytes data = numbered({2, 1, 2, 1, 3});
  SortOptions o;
  // Both duplicate options are requested together with EQUALS, while the separate equals field
  // says false. The result shows that the bits decide.
  o.option_bits = kSortOptNoDupKey | kSortOptNoDupRec | kSortOptEquals;
  o.equals = false;
  const auto r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(r.body.noDupKey);
  EXPECT_FALSE(r.body.noDupRec);
  // The keys are 2, 1, 2, 1, 3. One record per key remains, and with EQUALS it is the first in
  // input order: record 1 for key 1, record 0 for key 2, record 4 for key 3.
  EXPECT_EQ(numbers(r.out), (std::vector<int>{1, 0, 4}));
}

TEST_F(zsort_protocol, NoDupRecDropsIdenticalNeighboursOnly) {
  Bytes data = numbered({1, 1, 2});
  std::memset(data.data() + 8, 0, 4);  // records 0 and 1 identical
  // Offset 24 is the record number of record 1 (16 + 8). Zeroing it matters because duplicates are
  // judged on the whole record, not just on the key.
  std::memset(data.data() + 24, 0, 4);
  for (Engine e : {Engine::kHost, Engine::kBuiltIn}) {
    SortOptions o;
    o.engine = e;
    o.noduprec = true;
    const auto r = sort(data, 16, kDoubleKey, o);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.size(), 32u);
    EXPECT_EQ(r.body.outrec, 2);
  }
}

// ---- collating sequences ----------------------------------------------------

TEST_F(zsort_protocol, SortSeqOptionAndNames) {
  const std::vector<SortKey> key = {{0, 1, 2, 1}};
  // One-byte records that are entirely key, so the output bytes spell out the collating order
  // directly.
  const Bytes data = {0xC5, 'Z', 0xC6, 'A'};  // A-ring, Z, AE, A
  // From the option, in lower case: DANISH puts AE before A-ring after Z.
  qor::host::set_option("SORTSEQ", "danish");
  auto r = sort(data, 1, key);
  ASSERT_EQ(r.rc, 0);
  // Plain byte order would put 0xC5 before 0xC6, so the swapped pair proves that the table was
  // applied.
  EXPECT_EQ(r.out, (Bytes{'A', 'Z', 0xC6, 0xC5}));
  EXPECT_EQ(r.body.collate, nullptr) << "the table is freed at the end";
  // NORWEGIAN is stored as NORWEGIA and falls back to the Danish table;
  // FINNISH to the Swedish one.
  r = sort(data, 1, key, {Engine::kBuiltIn, true, false, false, 0, 0, 0, "norwegia"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (Bytes{'A', 'Z', 0xC6, 0xC5}));
  r = sort(data, 1, key, {Engine::kHost, true, false, false, 0, 0, 0, "FINNISH"});
  ASSERT_EQ(r.rc, 0);
  // The sequence given with the request prevails over the SORTSEQ option set above; Danish order
  // would end in 0xC6, 0xC5.
  EXPECT_EQ(r.out, (Bytes{'A', 'Z', 0xC5, 0xC6}));
  // ASCII in any case, or an empty option: byte order.
  for (const char* seq : {"ascii", "ASCII"}) {
    r = sort(data, 1, key, {Engine::kHost, true, false, false, 0, 0, 0, seq});
    EXPECT_EQ(r.out, (Bytes{'A', 'Z', 0xC5, 0xC6}));
  }
  EXPECT_EQ(notes(11), 0);
}

TEST_F(zsort_protocol, MissingOrIncompleteTablesEndTheSortBeforeItStarts) {
  const Bytes data = {'b', 'a'};
  auto r = sort(data, 1, {{0, 1, 2, 1}}, {Engine::kHost, true, false, false, 0, 0, 0, "KLINGON"});
  EXPECT_EQ(static_cast<uint32_t>(r.rc), kSortTableMissing);
  // The collating table is looked up before the init exit is called, so a bad name fails with no
  // exit to undo.
  EXPECT_FALSE(r.init_called);
  EXPECT_EQ(notes(11, "KLINGON"), 1);

  // Only a forward table: incomplete; no record at all: result 2, no note.
  std::array<uint8_t, 256> t{};
  // Reverses the byte order: 'a' (97) maps to 158, 'b' (98) to 157 and 'c' (99) to 156.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(255 - i);
  // Table names are stored blank-padded to eight characters. The sort requests below pass them
  // unpadded and in either case.
  ASSERT_EQ(zputttb("HALF    ", t.data(), nullptr), 0);
  ASSERT_EQ(zputttb("EMPTY   ", nullptr, nullptr), 0);
  r = sort(data, 1, {{0, 1, 2, 1}}, {Engine::kHost, true, false, false, 0, 0, 0, "half"});
  EXPECT_EQ(static_cast<uint32_t>(r.rc), kSortTableIncomplete);
  EXPECT_EQ(notes(12, "HALF"), 1);
  r = sort(data, 1, {{0, 1, 2, 1}}, {Engine::kHost, true, false, false, 0, 0, 0, "EMPTY"});
  EXPECT_EQ(r.rc, 2);
  // The two are KLINGON's note 11 and HALF's note 12. The empty entry is reported through the
  // return code alone.
  EXPECT_EQ(notes(11) + notes(12), 2) << "no further note";

  // A written pair reads back; an entry holding only the inverse table
  // gives 1 when the forward table is asked for.
  std::array<uint8_t, 256> inv{};
  // Undoes the forward table: t[97] is 158, so inv[158] becomes 97. For this mapping the inverse
  // has the same contents as t.
  for (int i = 0; i < 256; ++i) inv[t[i]] = static_cast<uint8_t>(i);
  ASSERT_EQ(zputttb("REVERSE ", t.data(), inv.data()), 0);
  std::array<uint8_t, 256> f2{}, i2{};
  EXPECT_EQ(zgetttb("reverse ", f2.data(), i2.data()), 0);
  EXPECT_EQ(f2, t);
  EXPECT_EQ(i2, inv);
  ASSERT_EQ(zputttb("INVONLY ", nullptr, inv.data()), 0);
  EXPECT_EQ(zgetttb("INVONLY ", f2.data(), i2.data()), 1);
  // A null pointer means that table is not wanted, so the missing forward half does not count
  // against the result.
  EXPECT_EQ(zgetttb("INVONLY ", nullptr, i2.data()), 0);
  // A sort by the written reversed sequence.
  r = sort(Bytes{'a', 'c', 'b'}, 1, {{0, 1, 2, 1}}, {Engine::kBuiltIn, true, false, false, 0, 0, 0, "REVERSE"});
  ASSERT_EQ(r.rc, 0);
  // Under the reversed table 'c' weighs 156, 'b' 157 and 'a' 158, so an ascending sort returns
  // them backwards.
  EXPECT_EQ(r.out, (Bytes{'c', 'b', 'a'}));
}

// ---- a host whose sort service behaves otherwise ------------------------------

using qor::test::FakeSortHost;

// The real wzsrini, then the named option put back to "not handled".
int (*g_real_init)(void**, void*, const void*, int, int) = nullptr;
// Compared over its own length, so blanks after the name in the option list do not matter. It must
// be set before declining_init runs, since strlen is applied to it.
const char* g_decline = nullptr;
int declining_init(void** h, void* options, const void* keys, int count, int reclen) {
  // The real init runs first because it fills in the statuses; clearing one beforehand could be
  // overwritten.
  const int rc = g_real_init(h, options, keys, count, reclen);
  int32_t n;
  std::memcpy(&n, options, 4);
  // The option block starts with a 4-byte entry count, and the entries follow after a fixed
  // header.
  auto* o = reinterpret_cast<HostSortOption*>(static_cast<uint8_t*>(options) + kHostOptionListHeader);
  for (int i = 0; i < n; ++i)
    if (std::memcmp(o[i].name, g_decline, std::strlen(g_decline)) == 0) o[i].status = 0;
  // The real return code is passed on, so the init itself looks successful and the caller learns
  // of the refusal from the entry's status alone.
  return rc;
}
// Leaves input partly consumed and one record already written, the state from which the library
// must be able to start over. The return value is negative as an int.
int giving_up_sort(void* h, int (*in)(void*, void**), void* ic, int (*out)(void*, void*), void* oc) {
  // Reads two records, writes one, then gives up.
  void* rec;
  in(ic, &rec);
  in(ic, &rec);
  out(oc, rec);
  return static_cast<int>(0x80002019u);
}

// Lets a test replace single entries of the host's function directory: 40 is the sort's init call,
// 41 the sort itself. The base fixture must be set up first, because the fake is built on its
// host.
class zsort_handoff : public SortTest {
 protected:
  void SetUp() override {
    SortTest::SetUp();
    fake_ = std::make_unique<FakeSortHost>(host_.gcb());
    // Saved before a test replaces entry 40. Read afterwards, it would point to declining_init,
    // which would then call itself without end.
    g_real_init = reinterpret_cast<decltype(g_real_init)>(host_.gcb()->directory[0][40]);
  }
  void TearDown() override {
    // The fake works on the host's control block, so it goes before the base class tears the host
    // down.
    fake_.reset();
    SortTest::TearDown();
  }
  std::unique_ptr<FakeSortHost> fake_;
};

TEST_F(zsort_handoff, TheHostSortsAndNamesItself) {
  const auto r = sort(numbered({3, 1, 2}), 16, kDoubleKey);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.body.hostStatus, 0);
  // The name is a fixed 12-character field padded with blanks, so it is read by length rather than
  // up to a terminator.
  EXPECT_EQ(std::string(r.body.hostSubsystem, 12), "QORSORT     ");
  EXPECT_EQ(numbers(r.out), (std::vector<int>{1, 2, 0}));
}

TEST_F(zsort_handoff, DeclinedEqualsSendsTheSortToTheBuiltInSort) {
  // Input order among ties cannot be recovered from the host's output, so declining EQUALS moves
  // the whole sort. NODUPREC and SORTSEQ, declined in the tests below, are made up for by the
  // library around the host sort.
  g_decline = "EQUALS";
  fake_->set(0, 40, reinterpret_cast<void*>(&declining_init));
  const auto r = sort(numbered({2, 1, 2, 1}), 16, kDoubleKey);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(static_cast<uint32_t>(r.body.hostStatus), kSortBuiltIn);
  EXPECT_EQ(numbers(r.out), (std::vector<int>{1, 3, 0, 2}));
}

TEST_F(zsort_handoff, DeclinedNoDupRecIsDoneByTheLibrary) {
  g_decline = "NODUPREC";
  fake_->set(0, 40, reinterpret_cast<void*>(&declining_init));
  Bytes data = numbered({1, 1, 1});
  std::memset(data.data() + 8, 0, 4);
  std::memset(data.data() + 24, 0, 4);  // records 0 and 1 identical
  SortOptions o;
  o.noduprec = true;
  const auto r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.body.hostStatus, 0);
  EXPECT_TRUE(r.body.nodupf);
  // Record 2 has the same key but keeps its number 2, so it is not a duplicate; just one of the
  // two identical records is dropped.
  EXPECT_EQ(r.body.outrec, 2);
  EXPECT_EQ(notes(14), 0) << "handled by the library, not ignored";
}

TEST_F(zsort_handoff, DeclinedSortSeqTranslatesKeysInAndBackOut) {
  g_decline = "SORTSEQ";
  fake_->set(0, 40, reinterpret_cast<void*>(&declining_init));
  const Bytes data = {0xC5, 'Z', 0xC6, 'A'};
  const auto r = sort(data, 1, {{0, 1, 2, 1}}, {Engine::kHost, true, false, false, 0, 0, 0, "SWEDISH"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.body.hostStatus, 0);
  EXPECT_TRUE(r.body.sortseqf);
  // The host sorts translated keys, so the library must map them back on output. Without that step
  // the caller would receive table weights instead of its data.
  EXPECT_EQ(r.out, (Bytes{'A', 'Z', 0xC5, 0xC6})) << "Swedish order, the records' own bytes";
}

TEST_F(zsort_handoff, IgnoredOptionsAreNoted) {
  SortOptions o;
  o.diag = o.message = true;
  const auto r = sort(numbered({1, 2}), 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  // Note 14 reports an option the host sort ignored; note 13 is its counterpart when the built-in
  // sort runs. EQUALS was honoured by the host and gets no note.
  EXPECT_EQ(notes(14, "DIAG"), 1);
  EXPECT_EQ(notes(14, "MESSAGE"), 1);
  EXPECT_EQ(notes(14, "EQUALS"), 0);
}

TEST_F(zsort_handoff, DummyHostKeepsTheInputOrder) {
  SortOptions o;
  o.dummy_host = true;
  const auto r = sort(numbered({3, 1, 2}), 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.body.hostSubsystem, 12), "DUMMYHOST   ");
  // The keys are 3, 1, 2, so an unchanged order shows that nothing was sorted although the return
  // code is 0.
  EXPECT_EQ(numbers(r.out), (std::vector<int>{0, 1, 2}));
}

TEST_F(zsort_handoff, AHostThatGivesUpMidwayLeavesTheWholeSortToTheBuiltInSort) {
  fake_->set(0, 41, reinterpret_cast<void*>(&giving_up_sort));
  const auto r = sort(numbered({4, 3, 2, 1}), 16, kDoubleKey);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(notes(29), 1);
  EXPECT_EQ(static_cast<uint32_t>(r.body.hostStatus), kSortBuiltIn);
  // The host had read two records and written one before failing. That output must be discarded
  // and the input reread from the top, or a record would be missing or doubled; inrec likewise
  // counts 4, not 6.
  EXPECT_EQ(numbers(r.out), (std::vector<int>{3, 2, 1, 0})) << "every record once, from the start";
  EXPECT_EQ(r.body.inrec, 4);
}

// ---- the built-in sort's sizing and passes ------------------------------------

TEST_F(zsort_protocol, OptimalSortSizeIsTheSmallestOnePassSize) {
  struct Case {
    int h, p, r, n;
  } cases[] = {{48, 4096, 100, 100000}, {2064, 16384, 500, 1000000}, {24, 64, 2, 300}, {16, 100, 1, 7}};
  for (const auto& c : cases) {
    const int got = OptimalSortSize(c.h, c.p, c.r, c.n);
    // Memory m holds m / (h + p) blocks of r records. One pass suffices if the number of initial
    // runs, n / (blocks * r) rounded up, is no more than the blocks available to merge them. For
    // {16, 100, 1, 7} a block takes 116 bytes: two blocks give 4 runs, too many, while three give
    // 3, so the answer is 348.
    auto one_pass = [&](long m) {
      const long blocks = m / (c.h + c.p);
      return blocks > 0 && (c.n + blocks * c.r - 1) / (blocks * c.r) <= blocks;
    };
    EXPECT_TRUE(one_pass(got));
    // Smallest: every size below it in steps of one unit fails (the
    // condition only changes at multiples of h + p).
    EXPECT_FALSE(one_pass(got - 1));
  }
}

TEST_F(zsort_protocol, SuggestedSortSizeAvoidsTheMultiwayMerge) {
  std::vector<double> keys;
  // 2003 is prime and i stays below it, so the keys are all distinct. The data takes 32000 bytes
  // against a sort size of 2000.
  for (int i = 0; i < 2000; ++i) keys.push_back((i * 7919) % 2003);
  const Bytes data = numbered(keys);
  SortOptions o;
  o.engine = Engine::kBuiltIn;
  o.xcbpage = 256;
  o.sortsize = 2000;
  o.diagnostics = true;
  auto r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  // Stays 0 if the message is not in the log, which the assertion after the loop turns into a
  // failure.
  int k = 0;
  for (const auto& e : report_->log)
    if (std::sscanf(e.text.c_str(), "Multiway merge. To avoid increase sortsize to %dK", &k) == 1) break;
  ASSERT_GT(k, 0) << "the diagnostics suggest a sort size";
  EXPECT_FALSE(logged("mrgcount = 1"));
  step_->release();
  // Without this the multiway message of the first sort would still be found by the last check.
  report_->log.clear();
  // The message gives the size in units of 1024 bytes, while sortsize is in bytes.
  o.sortsize = k * 1024;
  r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(logged("mrgcount = 1"));
  EXPECT_FALSE(logged("Multiway merge"));
}

TEST_F(zsort_protocol, FewerPageHoldsMeanMorePasses) {
  std::vector<double> keys;
  // Distinct keys again (601 is prime), so there is a single correct output and the two sorts can
  // be compared byte for byte, however many passes they take.
  for (int i = 0; i < 600; ++i) keys.push_back((i * 613) % 601);
  const Bytes data = numbered(keys);
  SortOptions o;
  o.engine = Engine::kBuiltIn;
  o.xcbpage = 64;
  o.sortsize = 20 * (64 + 64);
  o.diagnostics = true;
  auto r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  const Bytes want = r.out;
  EXPECT_TRUE(logged("mrgcount = 1") || logged("mrgcount = 2"));
  step_->release();
  report_->log.clear();
  qor::host::set_page_hold_limit(1);  // merges of 3 runs
  r = sort(data, 16, kDoubleKey, o);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(logged("hholds requested="));
  EXPECT_FALSE(logged("mrgcount = 1"));
  EXPECT_EQ(r.out, want);
}

// ---- failing utility files ----------------------------------------------------

TEST_F(zsort_protocol, AFailingUtilityFileEndsTheSortWithItsMessageAndKeepsTheInput) {
  std::vector<double> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(200 - i);
  const Bytes data = numbered(keys);
  struct Case {
    const char* fault;
    Engine engine;
    int32_t sortsize, xcbpage;
    int message;  // 102/10 open, 11 write, 12 read
  } cases[] = {
      {"write:205", Engine::kBuiltIn, 3 * (64 + 64), 64, 11},   // a page write
      {"read:30", Engine::kBuiltIn, 3 * (64 + 64), 64, 12},     // an input read
      {"open:3", Engine::kBuiltIn, 3 * (64 + 64), 64, 10},      // the page file
      {"write:230", Engine::kHost, 16 * 48, 0, 11},             // a run of the host sort
      {"open:4", Engine::kHost, 16 * 48, 0, 10},                // a run file of the host sort
      {"write:201", Engine::kHost, 0, 0, 11},                   // the output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault is armed just around the sort. It must be off again before the input is read back,
    // since that check uses a utility file too.
    setenv("QOR_FAULT_UTIL", c.fault, 1);
    SortOptions o;
    o.engine = c.engine;
    o.sortsize = c.sortsize;
    o.xcbpage = c.xcbpage;
    const auto r = sort(data, 16, kDoubleKey, o);
    unsetenv("QOR_FAULT_UTIL");
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.body.outFile, nullptr);
    bool seen = false;
    for (const auto& e : report_->log) seen |= e.set == 102 && e.number == c.message;
    EXPECT_TRUE(seen) << "the utility file's own message";
    EXPECT_EQ(read_all(input_), data) << "the input is intact";
    step_->release();
    // Several cases expect the same message number, so an entry left from an earlier case could
    // satisfy a later one.
    report_->log.clear();
  }
}

}  // namespace

namespace {

// The host's sort form of doubles: byte order is numeric order, missing
// values first (._ < . < .A < .Z), and -0 is 0.
TEST_F(zsort_protocol, DoubleSortFormOrdersLikeTheNumbers) {
  // Kept as bit patterns because missing values are NaNs, which have no order under floating-point
  // comparison.
  std::vector<uint64_t> ascending = {qor::test::missing_bits('_'), qor::test::missing_bits('.'),
                                     qor::test::missing_bits('A'), qor::test::missing_bits('Z')};
  for (double v : {-HUGE_VAL, -1e308, -1.0, -4.9e-324, 0.0, 4.9e-324, 1e-300, 1.0, 2.0, 1e308, HUGE_VAL}) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    ascending.push_back(bits);
  }
  std::vector<std::array<uint8_t, 8>> forms;
  for (uint64_t bits : ascending) {
    std::array<uint8_t, 8> f;
    std::memcpy(f.data(), &bits, 8);
    wzcsdbl(f.data());
    forms.push_back(f);
  }
  // std::array compares byte by byte from the front, as memcmp does, so the most significant part
  // must come first in the converted form. The test is strict: neighbouring values may not
  // collapse into one form.
  for (size_t i = 1; i < forms.size(); ++i) EXPECT_LT(forms[i - 1], forms[i]) << "position " << i;
  double zero = 0.0, minus_zero = -0.0;
  std::array<uint8_t, 8> a, b;
  std::memcpy(a.data(), &zero, 8);
  std::memcpy(b.data(), &minus_zero, 8);
  wzcsdbl(a.data());
  wzcsdbl(b.data());
  // The two zeros differ in the sign bit but are equal as numbers. If their forms differed, a
  // byte-wise sort would separate them and break ties and duplicate checks.
  EXPECT_EQ(a, b);
}

}  // namespace
