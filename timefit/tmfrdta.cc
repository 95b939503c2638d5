// The data pass of a BY group: the observations are read through the level
// registry, checked and transformed (the log of a lifetime, the log of a
// dose), and written as fixed-length records into one block of the pool
// with room for the group; when the pool cannot give it, into the scratch
// file, read back into one block when the pool can give that. The pass gathers
// the counts and sums that the starting values, the fit and the tables
// need, centres and scales the continuous covariates, and replaces the
// levels of a class response by their positions. Also the BY-group data
// callbacks of the registry and the copy of the run's model for a group.
#include <algorithm>
#include <memory>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "classlib/zlevcnt.h"
#include "classlib/zlevint.h"
#include "frame/hugemem.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "sortlib/zsort.h"
#include "timefit/tmfint.h"

using qor::lev::alloc_array;

namespace {

constexpr double kTinyScale = 1.491668147e-154;

[[noreturn]] void scratch_failed() {
  xpmlog(kTmfSet, 6);
  xexit(kExitUtilWrite, 0);
}

// A copy of the run's model for one BY group: the variables keep their
// descriptors and options but lose their levels, so that the registry
// counts them again within the group.
LevModel* ttmfczm(const LevModel* src, HostMemHandler* pool) {
  auto* m = alloc_array<LevModel>(pool, 1);
  *m = *src;
  auto copy_vars = [&](const LevVar* from, int n) {
    auto* to = alloc_array<LevVar>(pool, static_cast<size_t>(std::max(n, 1)));
    for (int k = 0; k < n; ++k) {
      to[k].desc = from[k].desc;
      to[k].order = from[k].order;
      to[k].order_noted = from[k].order_noted;
      to[k].width_noted = from[k].width_noted;
      to[k].width_note_set = from[k].width_note_set;
      to[k].width_note_number = from[k].width_note_number;
      to[k].coding = from[k].coding;
      to[k].missing_level = from[k].missing_level;
      to[k].ref_value = from[k].ref_value;
      to[k].ref_level = from[k].ref_level;
      to[k].descending = from[k].descending;
      to[k].name_prefix = from[k].name_prefix;
      to[k].label_prefix = from[k].label_prefix;
    }
    return to;
  };
  m->class_vars = copy_vars(src->class_vars, src->n_class);
  m->cont_vars = copy_vars(src->cont_vars, src->n_cont);
  m->effects = alloc_array<LevEffect>(pool, static_cast<size_t>(std::max(src->n_effects, 1)));
  for (int e = 0; e < src->n_effects; ++e) m->effects[e] = src->effects[e];
  m->parm_names = nullptr;
  m->parm_labels = nullptr;
  return m;
}

// The group's model and registry.
bool group_model(TmfProc* proc) {
  if (proc->byCount == 0) {
    proc->groupModel = proc->levModel;
    proc->groupRegistry = proc->levRegistry;
    // The registry counted the levels across BY groups: it now reads the
    // group by the library's BY-group callbacks.
    zlevrgy(proc->groupRegistry);
    return true;
  }
  HostMemHandler* pool = proc->groupPool;
  LevModel* m = ttmfczm(proc->levModel, pool);
  m->flags = static_cast<uint8_t>((m->flags | kLevLevelsOnly) & ~kLevAcrossBy);
  for (int k = 0; k < m->n_class; ++k) m->class_vars[k].order = proc->orderLetter;
  auto* src = alloc_array<LevDataSource>(pool, 1);
  src->ds = proc->dataSet;
  src->pool = pool;
  auto* reg = alloc_array<LevRegistry>(pool, 1);
  *reg = LevRegistry{};
  reg->source = src;
  reg->model = m;
  reg->n_resp = proc->levRegistry->n_resp;
  reg->resp = proc->levRegistry->resp;
  reg->weight = proc->levRegistry->weight;
  zlevrgy(reg);
  proc->groupModel = m;
  proc->groupRegistry = reg;
  return zlevrgi(reg) == 0;
}

// The XDATA= covariates of the group (TIMEFIT with plot statements): the
// model's variables are found by name in the XDATA= data set and its last
// observation of the group with every value usable becomes the record of
// effect values the fitted lines of the plots are drawn at.
void read_xdata(TmfProc* proc) {
  void* xd = proc->xdataSet;
  const LevModel* lev = proc->groupModel;
  const int E = lev->n_effects;
  xbyrwnd(proc->dataSet, 'B');
  if (xbysync(proc->dataSet, xd) != 0) return;
  xbyrwnd(xd, 'B');
  // Bind the variables by name; a variable missing or of another type
  // leaves the data set unusable.
  const int nv = lev->n_class + lev->n_cont;
  std::vector<int> numbers(static_cast<size_t>(nv), 0);
  bool bound = true;
  for (int k = 0; k < nv; ++k) {
    const LevVar& v = k < lev->n_class ? lev->class_vars[k] : lev->cont_vars[k - lev->n_class];
    int number = 0;
    if (xvfind(xd, v.desc->name, v.desc->name_length, &number, 0) != 0 || number <= 0) {
      xpmlog(kTmfSet, 386, static_cast<int>(v.desc->name_length), v.desc->name);
      bound = false;
      continue;
    }
    void* desc = nullptr;
    xvname(xd, number, &desc);
    if (desc == nullptr || static_cast<HostVarDescriptor*>(desc)->type != v.desc->type) {
      xpmlog(kTmfSet, 387, static_cast<int>(v.desc->name_length), v.desc->name);
      bound = false;
      continue;
    }
    numbers[static_cast<size_t>(k)] = number;
  }
  if (!bound) {
    xpmlog(kTmfSet, 385);
    xexit(kExitStatement, 0);
  }
  std::vector<double> cont(static_cast<size_t>(std::max(lev->n_cont, 1)));
  std::vector<char> fmt(16 * static_cast<size_t>(std::max(lev->n_class, 1)));
  void* rl = nullptr;
  xvgeti(xd, std::max(nv, 1), &rl);
  for (int k = 0; k < lev->n_class; ++k) {
    const int16_t number = static_cast<int16_t>(numbers[static_cast<size_t>(k)]);
    xffile(xd, 'F', &number, 1);
    xvgetd(rl, number, fmt.data() + 16 * k, 0, 16, 4, 0, 0);
  }
  for (int k = 0; k < lev->n_cont; ++k)
    xvgetd(rl, numbers[static_cast<size_t>(lev->n_class + k)], &cont[static_cast<size_t>(k)], 0, 8, 8, 0, 0);
  xvgete(rl);
  proc->xdataRecord = static_cast<uint8_t*>(tmf::group_bytes(proc, static_cast<size_t>(std::max(E, 1)) * kRecEntry));
  std::vector<int32_t> levels(static_cast<size_t>(std::max(lev->n_class, 1)));
  int usable = 0;
  for (;;) {
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(xd);
    rq.flags = 0x40;
    rq.code = kDsNext;
    const int rc = xybyget(&rq);
    if (rq.present == 0 || (rc != 0 && qor_status(rc) != kStatusEndOfFile)) break;
    std::fill(fmt.begin(), fmt.end(), ' ');
    xyvget(rl, 0);
    bool ok = true;
    for (int k = 0; k < lev->n_class && ok; ++k) {
      levels[static_cast<size_t>(k)] = zlevlwh(proc->source, &lev->class_vars[k], fmt.data() + 16 * k);
      ok = levels[static_cast<size_t>(k)] >= 0;
    }
    for (int k = 0; k < lev->n_cont && ok; ++k) ok = !qor_is_missing(cont[static_cast<size_t>(k)]);
    std::vector<uint8_t> rec(static_cast<size_t>(std::max(E, 1)) * kRecEntry);
    for (int e = 0; e < E && ok; ++e) {
      const LevEffect& eff = lev->effects[e];
      double v = 1;
      for (int i = 0; i < eff.n_cont; ++i) v *= cont[static_cast<size_t>(eff.cont[i])];
      const int combo = eff.n_class == 0 ? 0 : zlevwel(&eff, levels.data());
      ok = combo >= 0 && (eff.n_class == 0 || combo < eff.n_combos);
      rec_set_double(rec.data(), e * kRecEntry, v);
      rec_set_int(rec.data(), e * kRecEntry + 8, combo);
    }
    if (!ok) continue;
    std::copy(rec.begin(), rec.end(), proc->xdataRecord);
    ++usable;
  }
  xvgett(rl);
  if (usable == 0) {
    xpmlog(kTmfSet, 385);
    xexit(kExitStatement, 0);
  }
  if (usable > 1) xpmlog(kTmfSet, proc->byCount > 0 ? 389 : 390);
}

// The AGGREGATE= values of the group's observations, read through a list
// of their own at the observation the registry has just read: a numeric
// variable keeps its value, a character variable the index of its value
// among the values met in the group (the subpopulations of the goodness of
// fit only need equal values to meet).
class AggregateKeys {
 public:
  explicit AggregateKeys(const TmfProc* proc) : count_(proc->aggregateByVars ? proc->aggregateCount : 0) {
    if (count_ == 0) return;
    descs_ = proc->aggregateDescs;
    size_t at = 0;
    for (int k = 0; k < count_; ++k) {
      offsets_.push_back(at);
      at += descs_[k]->type == 1 ? 8 : static_cast<size_t>(std::max<int>(descs_[k]->length, 1));
    }
    buffer_.assign(at, 0);
    indices_.resize(static_cast<size_t>(count_));
    xvgeti(proc->dataSet, count_, &list_);
    for (int k = 0; k < count_; ++k) {
      const bool numeric = descs_[k]->type == 1;
      const int length = numeric ? 8 : static_cast<int>(std::max<int>(descs_[k]->length, 1));
      xvgetd(list_, descs_[k]->number, buffer_.data() + offsets_[static_cast<size_t>(k)], 0, length, 8, 0, 0);
    }
    xvgete(list_);
  }
  ~AggregateKeys() {
    if (list_ != nullptr) xvgett(list_);
  }
  AggregateKeys(const AggregateKeys&) = delete;
  AggregateKeys& operator=(const AggregateKeys&) = delete;

  // No AGGREGATE= values are read.
  bool empty() const { return count_ == 0; }

  // Stores the current observation's values from entry `first` on.
  void store(uint8_t* rec, int first) {
    if (count_ == 0) return;
    xyvget(list_, 0);
    for (int k = 0; k < count_; ++k) {
      const int at = (first + k) * kRecEntry;
      const uint8_t* value = buffer_.data() + offsets_[static_cast<size_t>(k)];
      if (descs_[k]->type == 1) {
        double v;
        std::memcpy(&v, value, sizeof v);
        if (v == 0) v = 0.0;  // -0 and 0 are one value
        rec_set_double(rec, at, v);
        rec_set_int(rec, at + 8, 0);
      } else {
        const size_t length = (k + 1 < count_ ? offsets_[static_cast<size_t>(k) + 1] : buffer_.size()) -
                              offsets_[static_cast<size_t>(k)];
        auto& seen = indices_[static_cast<size_t>(k)];
        const auto it = seen.emplace(std::string(reinterpret_cast<const char*>(value), length),
                                     static_cast<int32_t>(seen.size())).first;
        rec_set_double(rec, at, 0.0);
        rec_set_int(rec, at + 8, it->second);
      }
    }
  }

 private:
  int count_;
  HostVarDescriptor** descs_ = nullptr;
  void* list_ = nullptr;
  std::vector<size_t> offsets_;
  std::vector<uint8_t> buffer_;
  std::vector<std::map<std::string, int32_t>> indices_;
};

// The records of an events/trials response of single-column effects
// rewritten in place, as the record-by-record rewrite of tmfrdta does it
// and in its order: each continuous covariate becomes (x - centre) /
// scale, the row goes into the least-squares start's crossproduct, and a
// part with a count is packed (covariates, response, count, code) while
// the packed copy has room, counting the parts that repeat the covariates
// and response of the one before of their code. Or the same records laid
// down from the compact rows of the bulk read (write). Its own functions
// so that the values stay in registers; kE fixes the number of effects
// where it is small (0: E).
struct SinglePacker {
  int E;
  int len;
  int respOff;
  int weightOff;  // or -1: weight 1
  const uint8_t* continuous;
  const double* centre;
  const double* scale;
  tmf::CrossBlocks* cross;
  double* pack;    // null: no packed copy
  int64_t active;  // its room in parts
  int64_t packed;
  int64_t repeats;
  const double* last[2] = {nullptr, nullptr};  // the last part packed of codes -1 and -2

  // One record's part of the crossproduct and of the packed copy, its
  // scaled covariates x.
  [[gnu::always_inline]] inline void part(int E, const double* x, double w, double y1, double count, int32_t code) {
    if (cross != nullptr) cross->add(x, w);
    if (pack == nullptr || count == 0) return;
    if (packed == active) {
      pack = nullptr;  // more parts than counted: no copy
      return;
    }
    double* to = pack + packed++ * (E + 3);
    for (int e = 0; e < E; ++e) to[e] = x[e];
    to[E] = y1;
    to[E + 1] = count;
    to[E + 2] = code;
    if (code == -1 || code == -2) {
      const double*& before = last[-code - 1];
      if (before != nullptr && std::equal(to, to + E + 1, before)) ++repeats;
      before = to;
    }
  }

  // The next n records in place (the run may go on in later calls).
  template <int kE>
  void run(uint8_t* records, int64_t n) {
    const int E = kE > 0 ? kE : this->E;
    double xs[kE > 0 ? kE : 1];
    std::vector<double> many(kE > 0 ? 0 : static_cast<size_t>(E));
    double* x = kE > 0 ? xs : many.data();
    uint8_t* r = records;
    for (int64_t i = 0; i < n; ++i, r += len) {
      for (int e = 0; e < E; ++e) {
        double v = rec_double(r, e * kRecEntry);
        if (continuous[e]) {
          v = (v - centre[e]) / scale[e];
          rec_set_double(r, e * kRecEntry, v);
        }
        x[e] = v;
      }
      part(E, x, weightOff >= 0 ? rec_double(r, weightOff) : 1.0, rec_double(r, respOff + kRespY1),
           rec_double(r, respOff + kRespCount), rec_int(r, E * kRecEntry + 8));
    }
  }

  // The records of n compact rows of the bulk read (E covariates, the
  // events' and the non-events' counts) into out, two a row (codes -1 and
  // -2), each as the read loop and write_record would have laid it down
  // and run rewrites it: zeros but for the scaled covariates, the count
  // and the code; weight 1, no offset.
  template <int kE>
  void write(const double* rows, int64_t n, uint8_t* out) {
    const int E = kE > 0 ? kE : this->E;
    const size_t bytes = kE > 0 ? static_cast<size_t>(kE + 4) * kRecEntry : static_cast<size_t>(len);
    const int ro = kE > 0 ? (kE + 1) * kRecEntry : respOff;
    double xs[kE > 0 ? kE : 1];
    std::vector<double> many(kE > 0 ? 0 : static_cast<size_t>(E));
    double* x = kE > 0 ? xs : many.data();
    for (int64_t i = 0; i < n; ++i, rows += E + 2) {
      for (int e = 0; e < E; ++e) x[e] = continuous[e] ? (rows[e] - centre[e]) / scale[e] : rows[e];
      for (int c = 0; c < 2; ++c, out += bytes) {
        std::memset(out, 0, bytes);
        for (int e = 0; e < E; ++e) rec_set_double(out, e * kRecEntry, x[e]);
        const int32_t code = c == 0 ? -1 : -2;
        rec_set_double(out, ro + kRespCount, rows[E + c]);
        rec_set_int(out, E * kRecEntry + 8, code);
        part(E, x, 1.0, 0.0, rows[E + c], code);
      }
    }
  }

  void run_any(uint8_t* records, int64_t n) {
    switch (E) {
      case 1: run<1>(records, n); break;
      case 2: run<2>(records, n); break;
      case 3: run<3>(records, n); break;
      default: run<0>(records, n); break;
    }
  }
  void write_any(const double* rows, int64_t n, uint8_t* out) {
    switch (E) {
      case 1: write<1>(rows, n, out); break;
      case 2: write<2>(rows, n, out); break;
      case 3: write<3>(rows, n, out); break;
      default: write<0>(rows, n, out); break;
    }
  }
};

void no_data(TmfProc* proc) {
  const HostVarDescriptor* r = proc->responseDesc;
  xpmlog(kTmfSet, 8, r != nullptr ? static_cast<int>(r->name_length) : 0, r != nullptr ? r->name : "");
  proc->stopFlag = true;
}

}  // namespace

namespace tmf {

int class_margin(const LevModel* lev, int e) {
  const LevEffect& eff = lev->effects[e];
  for (int f = 1; f < e; ++f) {
    const LevEffect& m = lev->effects[f];
    if (m.n_cont != 0 || m.n_crossed != eff.n_crossed || m.n_nested != eff.n_nested || m.n_class != eff.n_class ||
        m.n_columns != eff.n_columns || m.n_combos != eff.n_combos || m.n_columns != m.n_combos)
      continue;
    if (!std::equal(m.class_vars, m.class_vars + m.n_class, eff.class_vars)) continue;
    if (!std::equal(m.combos, m.combos + static_cast<size_t>(m.n_combos) * m.n_class, eff.combos)) continue;
    return m.first_column;
  }
  return -1;
}

double* group_doubles(TmfProc* proc, size_t n) { return static_cast<double*>(group_bytes(proc, sizeof(double) * n)); }

void* group_bytes(TmfProc* proc, size_t n) {
  void* p = vmalcp_handler(proc->groupPool, n == 0 ? 8 : n, 6);
  if (p == nullptr) {
    xmemmsg(static_cast<double>(n));
    xexit(kExitMemory, 0);
  }
  return p;
}

RecordReader::RecordReader(TmfProc* p) : proc(p), left(p->recordCount) {
  if (!proc->inMemory && proc->scratchFile != nullptr) xcpoint(proc->scratchFile, 0);
}

int RecordReader::next(const uint8_t** first) {
  if (left <= 0) return 0;
  *first = proc->recordBuffer;
  if (proc->inMemory) {
    const int64_t n = left;
    left = 0;
    return static_cast<int>(n);
  }
  const int n = static_cast<int>(std::min<int64_t>(left, proc->recordsPerChunk));
  xcread(proc->scratchFile, proc->recordBuffer, n * proc->recordEntries * kRecEntry);
  left -= n;
  return n;
}

int sort_file(void* in, void* out, const SortKey* keys, int nkeys, int reclen, int64_t n, HostMemHandler* pool,
              void* record) {
  int rc = 0;
  // The usual area first (SORTSIZE=); then, when memory was short, an area
  // of a few small pages, merged through the sort's page file.
  for (const int32_t size : {0, 16384}) {
    SortRequest r{};
    r.initFn = zsorxci;
    r.termFn = zsorxct;
    r.body.inFile = in;
    r.body.outFile = out;
    r.body.nKeys = static_cast<uint32_t>(nkeys);
    r.body.keys = keys;
    r.body.reclen = static_cast<uint32_t>(reclen);
    r.body.nRecs = static_cast<int32_t>(n);
    r.body.recBuf = record;
    r.body.getFn = zxcget;
    r.body.putFn = zxcput;
    // The routine chooser offers a sort of double keys to the host's sort.
    r.body.chooseFn = zxcrtn;
    r.body.pool = pool;
    r.body.equals = 1;
    r.body.noCollate = 1;
    r.body.sortsize = size;
    xcpoint(in, 0);
    xcpoint(out, -2);
    rc = n > 0 ? zsort(&r) : 0;
    if (static_cast<uint32_t>(rc) != kSortAllocFailed) break;
  }
  xcpoint(out, 0);
  return rc;
}

const char* effect_name(const TmfProc* proc, int e) { return proc->groupModel->effects[e].name; }

}  // namespace tmf

int tmfrdta(TmfProc* proc, ParsedStatement*) {
  if (!group_model(proc)) {
    no_data(proc);
    return 1;
  }
  LevModel* lev = proc->groupModel;
  LevRegistry* reg = proc->groupRegistry;
  const int p = lev->n_columns;
  const int E = lev->n_effects;
  const uint8_t form = proc->responseForm;
  const bool dosres = proc->procKind == kTmfDosres;
  const bool hasInt = !proc->noInt;

  // Response levels.
  proc->responseLevels = form == kFormEvents ? 2 : 1;
  const int nLevels = form == kFormClass ? lev->class_vars[proc->responseClassIndex].n_levels : 0;
  if (form == kFormClass) {
    proc->responseLevels = nLevels;
    // One response level in this BY group: the group is set aside with a
    // WARNING and the next one runs.
    if (nLevels == 1) {
      const HostVarDescriptor* r = proc->responseDesc;
      xpmlog(kTmfSet, 72, static_cast<int>(r->name_length), r->name);
      proc->stopFlag = true;
      proc->groupSkipped = true;
      return 0;
    }
  }
  const int nl = std::max(nLevels, 1);
  proc->levelCounts = tmf::group_doubles(proc, static_cast<size_t>(nl));
  proc->levelOrder = static_cast<int32_t*>(tmf::group_bytes(proc, sizeof(int32_t) * nl));
  proc->levelPosition = static_cast<int32_t*>(tmf::group_bytes(proc, sizeof(int32_t) * nl));
  for (int l = 0; l < nl; ++l) proc->levelOrder[l] = proc->levelPosition[l] = l;
  xcpoint(proc->scratchFile, -2);
  xcpoint(proc->scratchFile, 0);

  // Per parameter: range, shift and weighted sums of the covariates.
  std::vector<double> lo(static_cast<size_t>(p), DBL_MAX), hi(static_cast<size_t>(p), -DBL_MAX);
  std::vector<double> shift(static_cast<size_t>(p), 0.0), sums(static_cast<size_t>(p), 0.0);
  // The subjects of the records that have each column (an effect crossed
  // with CLASS variables has its value in the column of the record's
  // level only, 0 in the others).
  std::vector<double> held(static_cast<size_t>(p), 0.0);
  std::vector<char> shiftSet(static_cast<size_t>(p), 0);

  // Record layout.
  proc->nEffects = E;
  proc->codeEntry = E;
  int entries = E + 4;
  proc->offsetEntry = proc->offsetPresent ? entries++ : 0;
  proc->weightEntry = proc->weightCount > 0 ? entries++ : 0;
  proc->responseEntry = entries;
  if (proc->aggregateByVars) entries += proc->aggregateCount;
  proc->recordEntries = entries;
  const int len = entries * kRecEntry;
  const int respOff = (E + 1) * kRecEntry;

  // The dose: the first effect of exactly one continuous variable.
  proc->doseEffect = -1;
  proc->doseParmIndex = -1;
  for (int e = 0; e < E; ++e)
    if (lev->effects[e].n_cont == 1 && lev->effects[e].n_class == 0) {
      proc->doseEffect = e;
      proc->doseParmIndex = lev->effects[e].first_column;
      break;
    }
  if (dosres && proc->doseTransform != 0 && proc->doseEffect < 0) {
    xpslog("%1z No dose variable in model.");
    xexit(kExitSetup, 0);
  }

  // Counters.
  proc->recordCount = proc->observationsRead = proc->missingValueCount = proc->observationsRejected = 0;
  proc->activeRecords = 0;
  proc->fitPacked = nullptr;
  proc->fitPackedCount = 0;
  proc->fitPackedRepeats = 0;
  proc->fitPackedReady = false;
  proc->startCross = nullptr;
  proc->eventsRejected = proc->doseRejected = 0;
  proc->upperTailCount = proc->lowerTailCount = proc->intervalCount = proc->reversedIntervalCount = 0;
  proc->sumWeights = proc->uncensoredCount = 0;
  proc->controlObservations = proc->controlResponders = proc->controlSubjects = 0;
  proc->eventTotal = proc->trialTotal = proc->cStartMax = 0;
  proc->cStartRate = 1;
  proc->offsetResidualSS = 0;

  int perChunk = std::max(4096 / len, 1);
  if (perChunk % 2 != 0) ++perChunk;
  proc->recordsPerChunk = perChunk;
  std::vector<uint8_t> chunk(static_cast<size_t>(perChunk + 1) * len);
  int inChunk = 0;

  double ySum = 0, ySq = 0, yShift = 0, oSum = 0, oShift = 0, subjects = 0;
  double yMin = DBL_MAX, yMax = -DBL_MAX;
  bool first = true;
  const double* censor = proc->censorValues;
  const int nCensor = proc->censorValueCount;
  std::vector<double> y(static_cast<size_t>(std::max(reg->n_resp, 1)));
  const int yAt = proc->respAt[0], y2At = proc->respAt[1], cAt = proc->respAt[2], oAt = proc->respAt[3];
  const int dose = proc->doseEffect;
  auto transform_dose = [&](double d) { return proc->doseTransform == 2 ? std::log10(d) : std::log(d); };

  // In memory, the records go straight into one block of the pool with
  // room for the whole group (the scratch file only when the pool cannot
  // give it).
  uint8_t* direct = nullptr;
  // The group's counts and sums while the records are written: kept apart
  // from the procedure record (which the bytes of a record could be taken
  // to overlap), stored in it after the pass.
  int64_t nRecords = 0, nActive = 0;
  double sumW = 0, uncensoredW = 0, offsetSS = 0;
  // The continuous effects' columns, found once.
  std::vector<int> contEffects;
  for (int e = 0; e < E; ++e)
    if (lev->effects[e].n_cont > 0) contEffects.push_back(e);
  auto write_record = [&](const uint8_t* rec, double w, double count, int code) {
    uint8_t* out = direct != nullptr ? direct + static_cast<size_t>(nRecords) * len
                                     : chunk.data() + static_cast<size_t>(inChunk) * len;
    std::memcpy(out, rec, static_cast<size_t>(len));
    rec_set_double(out, respOff + kRespCount, count);
    rec_set_int(out, E * kRecEntry + 8, code);
    ++nRecords;
    if (form == kFormEvents && count != 0) ++nActive;
    const double y1 = rec_double(rec, respOff + kRespY1);
    if (first && hasInt) {
      yShift = y1;
      if (proc->offsetPresent) oShift = rec_double(rec, proc->offsetEntry * kRecEntry);
      if (dosres)
        for (const int e : contEffects) {
          const int j = lev->effects[e].first_column + rec_int(rec, e * kRecEntry + 8);
          shift[j] = rec_double(rec, e * kRecEntry);
          shiftSet[j] = 1;
        }
    }
    first = false;
    sumW += w;
    subjects += form == kFormEvents ? count : w;
    if (code == 0) uncensoredW += w;
    if (form == kFormClass) proc->levelCounts[rec_int(rec, respOff + kRespLevel)] += w;
    if (form <= kFormInterval) {
      ySum += w * (y1 - yShift);
      ySq += w * (y1 - yShift) * (y1 - yShift);
      yMin = std::min(yMin, y1);
      yMax = std::max(yMax, y1);
      if (proc->offsetPresent) {
        const double o = rec_double(rec, proc->offsetEntry * kRecEntry);
        offsetSS += (y1 - o) * (y1 - o);
      }
    }
    if (proc->offsetPresent) oSum += w * (rec_double(rec, proc->offsetEntry * kRecEntry) - oShift);
    for (const int e : contEffects) {
      const int j = lev->effects[e].first_column + rec_int(rec, e * kRecEntry + 8);
      const double x = rec_double(rec, e * kRecEntry);
      lo[j] = std::min(lo[j], x);
      hi[j] = std::max(hi[j], x);
      if (dosres && hasInt) {
        if (!shiftSet[j]) {
          shift[j] = x;
          shiftSet[j] = 1;
        }
        const double n = form == kFormEvents ? count : w;
        sums[j] += n * (x - shift[j]);
        held[j] += n;
      }
    }
    if (direct == nullptr && ++inChunk == perChunk) {
      if (xcwrite(proc->scratchFile, chunk.data(), perChunk * len) < 0) scratch_failed();
      inChunk = 0;
    }
  };

  std::vector<uint8_t> rec(static_cast<size_t>(len));
  AggregateKeys keys(proc);
  // The registry alone reads the observations (no AGGREGATE= values of
  // the pass's own): then it reads the group's columns in place.
  const bool columns = keys.empty();
  if (columns)
    zlevrgb(reg);
  else
    reg->get_init(reg);
  const LevPassRead pass = columns ? zlevrgs(reg) : LevPassRead{nullptr, nullptr, 0};
  int left = 0;
  if (proc->inMemory) {
    // At most two records per observation (events and non-events); laid
    // down once, in huge pages where the system gives them.
    left = std::max(xybycols(reg->source->ds, 0, nullptr, nullptr, 0), 0);
    const size_t room = static_cast<size_t>(left) * (form == kFormEvents ? 2 : 1) * len;
    if (room > 0) direct = static_cast<uint8_t*>(vmalcp_handler(proc->groupPool, room, 4));
    if (direct != nullptr) qor_advise_huge_pages(direct, room);
  }
  // An events/trials response without weight or offset in a model of the
  // constant and single continuous variables, each effect a column of its
  // own: the group's columns are read in blocks (zlevrgk), and each usable
  // observation keeps its covariates (the dose transformed) and the counts
  // of its two parts in a compact row, from which its records are written
  // once the scales are known (below), already scaled. The counts and sums
  // are those the loop below and write_record form, in their order.
  bool bulkForm = columns && direct != nullptr && form == kFormEvents && !proc->offsetPresent &&
                  proc->weightCount == 0 && lev->n_columns == E;
  for (int e = 0; e < E && bulkForm; ++e)
    bulkForm = lev->effects[e].n_class == 0 && lev->effects[e].n_cont <= 1 && lev->effects[e].n_columns == 1 &&
               lev->effects[e].first_column == e;
  std::vector<double> kept;  // per observation: E covariates, the events' and the non-events' counts
  bool bulk = false;
  if (bulkForm) {
    constexpr int kBlock = 256;
    const int nr = std::max(reg->n_resp, 1);
    std::vector<int32_t> blockStatus(kBlock);
    std::vector<double> blockY(static_cast<size_t>(kBlock) * nr), blockRows(static_cast<size_t>(kBlock) * E);
    int got = zlevrgk(reg, pass, kBlock, 1 << 30, blockStatus.data(), blockY.data(), blockRows.data());
    bulk = got >= 0;
    if (bulk) qor_reserve_large(kept, static_cast<size_t>(left) * (E + 2));
    int64_t read = 0, missing = 0, rejected = 0, control = 0, upper = 0;
    double controlR = 0, controlN = 0, cMax = proc->cStartMax, cRate = proc->cStartRate, events = 0, trials = 0;
    std::vector<double> xvs(static_cast<size_t>(E));
    double* const xv = xvs.data();
    const double w = 1;
    // What write_record adds up of a record of the covariates xv (effect e
    // is column e, its combination 0; the response y1 0).
    const int* const ce = contEffects.data();
    const int nce = static_cast<int>(contEffects.size());
    double* const loAt = lo.data();
    double* const hiAt = hi.data();
    double* const sumsAt = sums.data();
    double* const shiftAt = shift.data();
    double* const heldAt = held.data();
    const bool summed = dosres && hasInt;
    int64_t records = nRecords, activeParts = nActive;
    double weights = sumW, subjectSum = subjects;
    auto part = [&](double count) __attribute__((always_inline)) {
      ++records;
      if (count != 0) ++activeParts;
      if (first) {
        if (hasInt) {
          yShift = 0.0;
          if (dosres)
            for (int i = 0; i < nce; ++i) {
              shiftAt[ce[i]] = xv[ce[i]];
              shiftSet[static_cast<size_t>(ce[i])] = 1;
            }
        }
        first = false;
      }
      weights += w;
      subjectSum += count;
      for (int i = 0; i < nce; ++i) {
        const int e = ce[i];
        loAt[e] = std::min(loAt[e], xv[e]);
        hiAt[e] = std::max(hiAt[e], xv[e]);
        if (summed) {
          sumsAt[e] += count * (xv[e] - shiftAt[e]);
          heldAt[e] += count;
        }
      }
    };
    while (got > 0) {
      for (int i = 0; i < got; ++i) {
        ++read;
        if ((blockStatus[i] & (kLevObsLevel | kLevObsResponse)) != 0) {
          ++missing;
          continue;
        }
        const double* yi = blockY.data() + static_cast<size_t>(i) * nr;
        const double r = yi[yAt], n = yi[y2At];
        if (!(r >= 0 && n > 0 && r <= n)) {
          ++rejected;
          continue;
        }
        std::copy_n(blockRows.data() + static_cast<size_t>(i) * E, E, xv);
        if (dose >= 0 && proc->doseTransform != 0) {
          const double d = xv[dose];
          if (!(d > 0)) {
            ++control;
            controlR += r;
            controlN += n;
            continue;
          }
          xv[dose] = transform_dose(d);
        }
        cMax = std::max(cMax, n);
        cRate = std::min(cRate, r / n);
        events += r;
        trials += n;
        const double c1 = w * r, c2 = w * (n - r);
        part(c1);
        part(c2);
        ++upper;
        kept.insert(kept.end(), xv, xv + E);
        kept.push_back(c1);
        kept.push_back(c2);
      }
      if (got < kBlock) break;
      got = zlevrgk(reg, pass, kBlock, 1 << 30, blockStatus.data(), blockY.data(), blockRows.data());
    }
    nRecords = records;
    nActive = activeParts;
    sumW = weights;
    subjects = subjectSum;
    if (bulk) {
      proc->observationsRead += read;
      proc->missingValueCount += missing;
      proc->eventsRejected += rejected;
      proc->controlObservations += control;
      proc->controlResponders += controlR;
      proc->controlSubjects += controlN;
      proc->cStartMax = cMax;
      proc->cStartRate = cRate;
      proc->eventTotal += events;
      proc->trialTotal += trials;
      proc->upperTailCount += upper;
      proc->lowerTailCount += upper;
    }
  }
  while (!bulk && (columns ? zlevrgp(reg, pass) != 0 : reg->get_next(reg) != 0)) {
    ++proc->observationsRead;
    double w = 1;
    const int status = columns ? zlevrgd(reg, pass, y.data(), &w, nullptr) : zlevrgd(reg, y.data(), &w, nullptr);
    const int missingBits = form == kFormInterval ? kLevObsLevel : (kLevObsLevel | kLevObsResponse);
    if ((status & missingBits) != 0) {
      ++proc->missingValueCount;
      continue;
    }
    if (proc->weightCount > 0 && (status & kLevObsWeight) != 0) {
      if (qor_is_missing(w)) ++proc->missingValueCount;
      continue;
    }
    if (proc->weightCount == 0) w = 1;
    std::memset(rec.data(), 0, rec.size());
    for (int e = 0; e < E; ++e) {
      rec_set_double(rec.data(), e * kRecEntry, lev->current[e].value);
      rec_set_int(rec.data(), e * kRecEntry + 8, lev->current[e].combo);
    }
    if (proc->offsetPresent) {
      const double o = y[static_cast<size_t>(oAt)];
      if (qor_is_missing(o)) {
        ++proc->missingValueCount;
        continue;
      }
      rec_set_double(rec.data(), proc->offsetEntry * kRecEntry, o);
    }
    if (proc->weightCount > 0) rec_set_double(rec.data(), proc->weightEntry * kRecEntry, w);
    keys.store(rec.data(), proc->responseEntry);
    const bool logY = proc->logResponse;
    switch (form) {
      case kFormSingle:
      case kFormCensored: {
        double v = y[static_cast<size_t>(yAt)];
        int code = 0;
        if (form == kFormCensored) {
          const double c = y[static_cast<size_t>(cAt)];
          if (qor_is_missing(c)) {
            ++proc->missingValueCount;
            continue;
          }
          for (int i = 0; i < nCensor; ++i)
            if (c == censor[i]) code = -1;
        }
        if (logY) {
          if (!(v > 0)) {
            ++proc->observationsRejected;
            continue;
          }
          v = std::log(v);
        }
        if (code == -1) ++proc->upperTailCount;
        rec_set_double(rec.data(), respOff + kRespY1, v);
        rec_set_double(rec.data(), respOff + kRespY2, code);
        write_record(rec.data(), w, 0, code);
        break;
      }
      case kFormInterval: {
        double a = y[static_cast<size_t>(yAt)], b = y[static_cast<size_t>(y2At)];
        const bool ma = qor_is_missing(a), mb = qor_is_missing(b);
        if (ma && mb) {
          ++proc->missingValueCount;
          continue;
        }
        int code;
        double v1, v2 = 0;
        if (!ma && !mb) {
          if (a > b) {
            ++proc->reversedIntervalCount;
            continue;
          }
          code = a == b ? 0 : -3;
          v1 = a;
          v2 = b;
        } else if (ma) {
          code = -2;
          v1 = b;
        } else {
          code = -1;
          v1 = a;
        }
        if (logY) {
          if (!(v1 > 0)) {
            ++proc->observationsRejected;
            continue;
          }
          v1 = std::log(v1);
          if (code == -3) v2 = std::log(v2);
        }
        if (code == -1) ++proc->upperTailCount;
        if (code == -2) ++proc->lowerTailCount;
        if (code == -3) ++proc->intervalCount;
        rec_set_double(rec.data(), respOff + kRespY1, v1);
        rec_set_double(rec.data(), respOff + kRespY2, v2);
        write_record(rec.data(), w, 0, code);
        break;
      }
      case kFormEvents: {
        const double r = y[static_cast<size_t>(yAt)], n = y[static_cast<size_t>(y2At)];
        if (!(r >= 0 && n > 0 && r <= n)) {
          ++proc->eventsRejected;
          continue;
        }
        if (dose >= 0 && proc->doseTransform != 0) {
          const double d = lev->current[dose].value;
          if (!(d > 0)) {
            ++proc->controlObservations;
            proc->controlResponders += r;
            proc->controlSubjects += n;
            continue;
          }
          rec_set_double(rec.data(), dose * kRecEntry, transform_dose(d));
        }
        proc->cStartMax = std::max(proc->cStartMax, n);
        proc->cStartRate = std::min(proc->cStartRate, r / n);
        proc->eventTotal += r;
        proc->trialTotal += n;
        rec_set_double(rec.data(), respOff + kRespY1, 0);
        write_record(rec.data(), w, w * r, -1);
        write_record(rec.data(), w, w * (n - r), -2);
        ++proc->upperTailCount;
        ++proc->lowerTailCount;
        break;
      }
      case kFormClass: {
        if (dose >= 0 && proc->doseTransform != 0) {
          const double d = lev->current[dose].value;
          if (!(d > 0)) {
            ++proc->doseRejected;
            continue;
          }
          rec_set_double(rec.data(), dose * kRecEntry, transform_dose(d));
        }
        rec_set_int(rec.data(), respOff + kRespLevel, reg->cur_level[proc->responseClassIndex]);
        write_record(rec.data(), w, 0, 0);
        break;
      }
      default:
        break;
    }
  }

  proc->recordCount = nRecords;
  proc->activeRecords = nActive;
  proc->sumWeights = sumW;
  proc->uncensoredCount = uncensoredW;
  proc->offsetResidualSS = offsetSS;
  if (proc->eventsRejected > 0) xpmlog(kTmfSet, 49);
  if (proc->observationsRejected > 0) xpmlog(kTmfSet, 903, static_cast<int>(proc->observationsRejected));
  if (proc->reversedIntervalCount > 0) xpmlog(kTmfSet, 904, proc->reversedIntervalCount);
  if (proc->controlObservations > 0)
    xpmlog(kTmfSet, proc->estimateC ? 906 : 905, static_cast<int>(proc->controlObservations));
  if (proc->doseRejected > 0) xpmlog(kTmfSet, 907, static_cast<int>(proc->doseRejected));
  if (form == kFormEvents && (proc->eventTotal == 0 || proc->trialTotal == 0)) xpmlog(kTmfSet, 50);
  if (proc->recordCount == 0 || !(proc->sumWeights > 0)) {
    no_data(proc);
    return 1;
  }
  // Lifetimes that are all censored on the same side have no maximum of
  // the likelihood (the scale and the intercept run off): the model is not
  // fitted, as for an events/trials response without events (tmfrfit).
  proc->oneSided = !dosres && (form == kFormCensored || form == kFormInterval) &&
                   (proc->upperTailCount == proc->recordCount || proc->lowerTailCount == proc->recordCount);

  // Centres and scales: a purely continuous effect is centred at its
  // midrange (through the intercept) and scaled by its half range. An
  // effect that crosses covariates with CLASS variables is centred, level
  // by level, through the columns of the same CLASS effect when the model
  // has it before (x*_j = (x_j - c_j x_m) / s_j, a change of the level
  // parameters that the estimates are taken back from); without that effect
  // it is only scaled, as a centre would change the model. Covariates far
  // from 0 (years, dates) beside their interaction with a CLASS effect then
  // keep the interaction's columns apart from the levels'.
  proc->covCentre = tmf::group_doubles(proc, static_cast<size_t>(p) + 1);
  proc->covScale = tmf::group_doubles(proc, static_cast<size_t>(p) + 1);
  proc->covMargin = static_cast<int32_t*>(tmf::group_bytes(proc, sizeof(int32_t) * (static_cast<size_t>(p) + 1)));
  for (int j = 0; j < p; ++j) {
    proc->covScale[j] = 1;
    proc->covMargin[j] = 0;
  }
  for (int e = 0; e < E; ++e) {
    const LevEffect& eff = lev->effects[e];
    if (eff.n_cont == 0) continue;
    const int margin = eff.n_class == 0 ? 0 : tmf::class_margin(lev, e);
    for (int c = 0; c < eff.n_columns; ++c) {
      const int j = eff.first_column + c;
      if (lo[j] > hi[j]) continue;
      // Halves first: ends near the largest double have a midpoint and a
      // half-width that do not overflow.
      double s = hi[j] / 2 - lo[j] / 2;
      if (!(s > kTinyScale)) s = 1;
      proc->covScale[j] = s;
      if (margin >= 0) {
        proc->covCentre[j] = lo[j] / 2 + hi[j] / 2;
        proc->covMargin[j] = eff.n_class == 0 ? 0 : margin + c;
      }
    }
  }
  proc->effectSum = tmf::group_doubles(proc, static_cast<size_t>(p) + 1);
  proc->shiftValues = tmf::group_doubles(proc, static_cast<size_t>(p) + 1);
  if (dosres && hasInt) {
    // Weighted means over the subjects (the trials of events/trials).
    const double wn = subjects;
    proc->effectSum[0] = 1;
    for (int j = 0; j < p; ++j) {
      proc->shiftValues[j] = shift[j];
      if (shiftSet[j] && wn > 0) proc->effectSum[j] = shift[j] * (held[j] / wn) + sums[j] / wn;
    }
  }

  // A class response keeps its levels that occur, in their order.
  if (form == kFormClass) {
    int kept = 0;
    for (int l = 0; l < nLevels; ++l) {
      proc->levelPosition[l] = -1;
      if (proc->levelCounts[l] > 0) {
        proc->levelOrder[kept] = l;
        proc->levelPosition[l] = kept++;
      }
    }
    if (kept < 2) {
      xpmlog(kTmfSet, 202);
      proc->stopFlag = true;
      proc->groupSkipped = true;
      return 0;
    }
    std::vector<double> counts(proc->levelCounts, proc->levelCounts + nLevels);
    for (int l = 0; l < nLevels; ++l) proc->levelCounts[l] = 0;
    for (int i = 0; i < kept; ++i) proc->levelCounts[i] = counts[static_cast<size_t>(proc->levelOrder[i])];
    proc->responseLevels = kept;
    proc->cStartMax = 0;
    for (int i = 0; i < kept; ++i) proc->cStartMax = std::max(proc->cStartMax, proc->levelCounts[i]);
  }

  // Response statistics.
  const double W = proc->sumWeights;
  if (form <= kFormInterval) {
    proc->responseMean = yShift + (W > 0 ? ySum / W : 0);
    double ss = ySq;
    if (hasInt) ss -= W * (yShift - proc->responseMean) * (yShift - proc->responseMean);
    const double div = proc->recordCount > 1 ? static_cast<double>(proc->recordCount - 1) : 1.0;
    proc->responseStd = ss > 0 ? std::sqrt(ss / div) : 1.0;
    proc->responseMin = yMin;
    proc->responseMax = yMax;
  }
  if (proc->offsetPresent && W > 0) proc->offsetMean = oShift + oSum / W;

  // The records: the rest to the file, then back into one block when the
  // pool can give it.
  if (inChunk > 0 && xcwrite(proc->scratchFile, chunk.data(), inChunk * len) < 0) scratch_failed();
  const size_t total = static_cast<size_t>(proc->recordCount) * static_cast<size_t>(len);
  void* all = direct != nullptr || !proc->inMemory ? nullptr : vmalcp_handler(proc->groupPool, total, 4);
  if (direct != nullptr) {
    proc->recordBuffer = direct;
    proc->inMemory = true;
  } else if (all != nullptr) {
    proc->recordBuffer = static_cast<uint8_t*>(all);
    proc->inMemory = true;
  } else {
    proc->recordBuffer = static_cast<uint8_t*>(tmf::group_bytes(proc, static_cast<size_t>(perChunk + 1) * len));
    proc->inMemory = false;
  }
  xcpoint(proc->scratchFile, 0);

  // Every record in place: the class level becomes its position and code,
  // each covariate (x - centre) / scale.
  const int nPos = proc->responseLevels;
  // The parts of an events/trials response that carry a count, packed for
  // the likelihood passes of a model of single-column effects without an
  // offset: each part's covariates, response, count and code (a third of
  // the records' bytes or less), when the pool has room for them.
  bool single = form == kFormEvents && !proc->offsetPresent && proc->inMemory && proc->activeRecords > 0;
  for (int e = 0; e < E && single; ++e)
    single = lev->effects[e].n_columns == 1 && lev->effects[e].first_column == e &&
             (lev->effects[e].n_cont == 0 || lev->effects[e].n_class == 0);
  const int S = E + 3;
  if (single)
    proc->fitPacked = static_cast<double*>(
        vmalcp_handler(proc->groupPool, sizeof(double) * static_cast<size_t>(S) * static_cast<size_t>(proc->activeRecords), 4));
  double* pack = proc->fitPacked;
  // The least-squares start's crossproduct of the same records, summed here
  // in the start's order while each record is at hand.
  std::unique_ptr<tmf::CrossBlocks> cross;
  if (single) {
    proc->startCross = tmf::group_doubles(proc, static_cast<size_t>(E) * (E + 1) / 2);
    cross = std::make_unique<tmf::CrossBlocks>(E, proc->startCross);
  }
  // Single-column effects: effect e is column e (its continuous value or
  // the intercept's constant), scaled where it is continuous.
  std::vector<uint8_t> continuous(static_cast<size_t>(E));
  std::vector<double> centre(static_cast<size_t>(E)), scale(static_cast<size_t>(E));
  for (int e = 0; e < E && (single || bulk); ++e) {
    continuous[static_cast<size_t>(e)] = lev->effects[e].n_cont > 0;
    centre[static_cast<size_t>(e)] = hasInt ? proc->covCentre[e] : 0.0;
    scale[static_cast<size_t>(e)] = proc->covScale[e];
  }
  const bool weightRead = proc->weightCount > 0;
  auto rewrite = [&](uint8_t* r) {
    if (form == kFormClass) {
      const int pos = proc->levelPosition[rec_int(r, respOff + kRespLevel)] + 1;
      rec_set_int(r, respOff + kRespLevel, pos);
      rec_set_int(r, E * kRecEntry + 8, pos == 1 ? -1 : pos >= nPos ? -2 : -3);
    }
    for (int e = 0; e < E; ++e) {
      if (lev->effects[e].n_cont == 0) continue;
      const int j = lev->effects[e].first_column + rec_int(r, e * kRecEntry + 8);
      const double x = rec_double(r, e * kRecEntry);
      const double c = hasInt ? proc->covCentre[j] : 0.0;
      rec_set_double(r, e * kRecEntry, (x - c) / proc->covScale[j]);
    }
  };
  // The packer of the group's records (weightOffset: where a record holds
  // its weight, or -1), and what it leaves for the fit once it has run.
  auto packer = [&](int weightOffset) {
    return SinglePacker{E,
                        len,
                        respOff,
                        weightOffset,
                        continuous.data(),
                        centre.data(),
                        scale.data(),
                        cross.get(),
                        pack,
                        proc->activeRecords,
                        proc->fitPackedCount,
                        proc->fitPackedRepeats};
  };
  auto packed = [&](const SinglePacker& sp) {
    pack = sp.pack;
    proc->fitPackedCount = sp.packed;
    proc->fitPackedRepeats = sp.repeats;
  };
  auto rewrite_all = [&] {
    if (!single) {
      for (int64_t i = 0; i < proc->recordCount; ++i) rewrite(proc->recordBuffer + static_cast<size_t>(i) * len);
      return;
    }
    SinglePacker sp = packer(weightRead ? proc->weightEntry * kRecEntry : -1);
    sp.run_any(proc->recordBuffer, proc->recordCount);
    packed(sp);
  };
  if (bulk) {
    // The records of the kept rows, scaled, added to the crossproduct and
    // packed as they are laid down.
    SinglePacker sp = packer(-1);
    sp.write_any(kept.data(), static_cast<int64_t>(kept.size() / (static_cast<size_t>(E) + 2)), direct);
    packed(sp);
  } else if (direct != nullptr) {
    rewrite_all();
  } else if (proc->inMemory) {
    for (size_t done = 0; done < total;) {
      const int n = static_cast<int>(std::min<size_t>(total - done, size_t{1} << 30));
      if (xcread(proc->scratchFile, proc->recordBuffer + done, n) != 0) scratch_failed();
      done += static_cast<size_t>(n);
    }
    rewrite_all();
  } else {
    int64_t left = proc->recordCount;
    double at = 0;
    while (left > 0) {
      const int n = static_cast<int>(std::min<int64_t>(left, perChunk));
      xcnoted(proc->scratchFile, &at);
      if (xcread(proc->scratchFile, proc->recordBuffer, n * len) < 0) scratch_failed();
      for (int i = 0; i < n; ++i) rewrite(proc->recordBuffer + static_cast<size_t>(i) * len);
      xcpntd(proc->scratchFile, at);
      if (xcwrite(proc->scratchFile, proc->recordBuffer, n * len) < 0) scratch_failed();
      left -= n;
    }
    xcpoint(proc->scratchFile, 0);
  }
  proc->fitPackedReady = pack != nullptr && proc->fitPackedCount == proc->activeRecords;
  if (cross != nullptr) cross->finish();
  proc->exactCount = static_cast<int32_t>(proc->recordCount) - proc->upperTailCount - proc->lowerTailCount -
                     proc->intervalCount;
  if (!dosres && proc->xdataGiven) read_xdata(proc);
  return 0;
}
