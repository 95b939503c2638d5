// OUTSTAT= data set: per fit, one observation per dependent for the error
// and for every test the univariate tables computed (Types I to IV, ANOVA,
// absorbed effects, CONTRAST), read back from the OUTSTAT row records that
// lmftabl wrote to utility file 2 and from the sums-of-squares records of
// utility file 4. With several dependents analysed together the
// observations also carry their row of the SSCP matrix.
#include <algorithm>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "lmf/lmfint.h"
#include "lmf/lmfsout.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmftabl.h"
#include "lmf/lmfutop.h"

namespace {

double missing() { return qor_missing_value('.'); }

// Null when there is no module context, so callers test the result before they look at its slots.
const ParsedStatement* proc_statement() {
  const ModuleContext* ctx = qor_module_context();
  return ctx != nullptr ? static_cast<const ParsedStatement*>(ctx->stmt_list) : nullptr;
}

// Blank-padded copy of text into a field of width bytes.
void put_text(char* field, int width, const char* text, int length) {
  std::memset(field, ' ', static_cast<size_t>(width));
  // A longer text is cut to width and no terminator is written; a null or empty text leaves the
  // field all blanks.
  if (text != nullptr && length > 0) std::memcpy(field, text, static_cast<size_t>(std::min(length, width)));
}

// Builds the write list once: a second call returns as soon as outstatVars is set. The data set
// comes from outstatSet or, failing that, from slot 12 of the procedure statement; with neither,
// outstatVars stays null.
void setup(LmfState* s) {
  if (s->outstatVars != nullptr) return;
  GmDesign& d = s->design;
  const ParsedStatement* proc = proc_statement();
  if (s->outstatSet == nullptr && proc != nullptr && proc->slots[12].state != 0) s->outstatSet = proc->slots[12].list;
  if (s->outstatSet == nullptr) return;

  // The width starts at 8 and grows to the longest dependent name, because put_text would cut a
  // longer one. Names of 5 and 12 characters give 12, unless depNameWidth is larger.
  s->outstatNameWidth = 8;
  for (int j = 0; j < d.yCount; ++j)
    if (d.yEffects != nullptr && d.yEffects[j] != nullptr)
      s->outstatNameWidth = std::max<int>(s->outstatNameWidth, d.yEffects[j]->name_length);
  s->outstatNameWidth = std::max<int>(s->outstatNameWidth, s->depNameWidth);
  s->outstatSourceWidth = s->nameLen > 0 ? s->nameLen : 20;
  // One SSCP row can cover every dependent only if a single pattern holds them all; one dependent
  // outside it turns the columns off.
  bool together = d.yCount > 1 && d.patternCount == 1;
  for (int j = 0; j < d.yCount && together; ++j) together = d.yPattern != nullptr && d.yPattern[j] != 0;
  s->outstatSscpOn = together ? 1 : 0;
  // The buffers live as long as the write list: the task pool of the run.
  s->outstatName = static_cast<char*>(lmf_alloc(s->taskPool, s->outstatNameWidth + 1));
  s->outstatSource = static_cast<char*>(lmf_alloc(s->taskPool, s->outstatSourceWidth + 1));
  // Allocated even when the SSCP columns are off, since lmfsout fills an entry for each dependent
  // on every writing call.
  s->outstatSscp = static_cast<double*>(lmf_alloc(s->taskPool, 8 * (static_cast<int64_t>(d.yCount) + 1)));

  const int16_t* by = nullptr;
  int nBy = 0;
  if (proc != nullptr && slot_count(proc->slots[0]) > 0 && proc->slots[0].list != nullptr) {
    by = static_cast<const int16_t*>(proc->slots[0].list);
    nBy = slot_count(proc->slots[0]);
  }
  void* vars = nullptr;
  // The 7 counts _NAME_, _SOURCE_, _TYPE_, DF, SS, F and PROB. Two BY variables and three
  // dependents analysed together make 2 + 3 + 7 = 12.
  if (xvputi(s->outstatSet, nBy + (s->outstatSscpOn ? d.yCount : 0) + 7, 32, &vars) != 0 || vars == nullptr) {
    xpmlog(172, 99);
    s->outstatSet = nullptr;
    return;
  }
  if (nBy > 0 && d.dataSet != nullptr) xvputcv(vars, d.dataSet, by, nBy, 0);
  // The list is tied to the buffers' addresses, so writing an observation means filling these
  // buffers and then calling xyvput.
  lmfsout_define(vars, "_NAME_", 2, s->outstatNameWidth, s->outstatName);
  lmfsout_define(vars, "_SOURCE_", 2, s->outstatSourceWidth, s->outstatSource);
  lmfsout_define(vars, "_TYPE_", 2, 8, s->outstatType);
  if (s->outstatSscpOn) {
    for (int j = 0; j < d.yCount; ++j) {
      const ParsedEffect* y = d.yEffects[j];
      // The descriptor is filled here rather than by lmfsout_define because a dependent's name
      // carries its own length, while lmfsout_define takes the length with strlen.
      HostVarDescriptor desc;
      xvnamei(&desc);
      desc.name = y->name_text;
      desc.name_length = static_cast<int16_t>(y->name_length);
      desc.type = 1;
      desc.length = 8;
      xvputd(vars, &desc, 0, &s->outstatSscp[j], 0, 0, 0);
    }
  }
  lmfsout_define(vars, "DF", 1, 8, &s->outstatDF);
  lmfsout_define(vars, "SS", 1, 8, &s->outstatSS);
  lmfsout_define(vars, "F", 1, 8, &s->outstatF);
  lmfsout_define(vars, "PROB", 1, 8, &s->outstatProb);
  xvpute(vars);
  s->outstatVars = vars;
}

// Element (i, j) of a packed lower-triangle SSCP record.
double element(const double* r, int i, int j) {
  // Only j <= i is stored, so the indices are swapped when needed: (0, 2) becomes (2, 0), at 2 * 3
  // / 2 + 0 = 3.
  if (j > i) std::swap(i, j);
  return r[i * (i + 1) / 2 + j];
}

// Writes one observation for pattern dependent i from the SSCP record.
void observation(LmfState* s, int i, const double* sscp) {
  GmDesign& d = s->design;
  // i is a position within the pattern; patternYs turns it into the dependent's number, which
  // indexes yEffects and the SSCP columns.
  const ParsedEffect* y = d.yEffects[d.patternYs[i]];
  put_text(s->outstatName, s->outstatNameWidth, y->name_text, y->name_length);
  if (s->outstatSscpOn)
    for (int k = 0; k < static_cast<int>(d.patternYCount); ++k) s->outstatSscp[d.patternYs[k]] = element(sscp, i, k);
  // The diagonal element is the dependent's own sum of squares.
  s->outstatSS = element(sscp, i, i);
  const int rc = xyvput(s->outstatVars, 0);
  if (rc != 0) {
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(s->outstatSet);
    xofprc(&rq, rc, 4);
  }
}

}  // namespace

bool lmf_same_data_set(void* a, void* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  DataSetCountedText na{}, nb{};
  // If either name cannot be obtained, the handles count as different data sets.
  if (xoinfo(a, kDsItemName, &na) != 0 || xoinfo(b, kDsItemName, &nb) != 0) return false;
  return na.length == nb.length && std::memcmp(na.text, nb.text, na.length) == 0;
}

void lmfsout_define(void* vars, const char* name, int type, int length, void* buffer) {
  HostVarDescriptor desc;
  xvnamei(&desc);
  desc.name = name;
  desc.name_length = static_cast<int16_t>(std::strlen(name));
  desc.type = static_cast<uint8_t>(type);
  desc.length = length;
  xvputd(vars, &desc, 0, buffer, 0, 0, 0);
}

// The size of type selects the label and the degrees of freedom, and a negative sign switches the
// source from utility file 4 to the absorbed variables' arrays in memory.
int ReadSS(int type, int index, double* dest, char* typeText) {
  static const char* const kTypes[] = {"ERROR   ", "SS1     ", "SS2     ", "SS3     ",
                                       "SS4     ", "CONTRAST", "ANOVA   "};
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int a = type < 0 ? -type : type;
  // Exactly 8 bytes are copied, without a terminator, which matches the width of _TYPE_. Types -1
  // and -6 get the labels SS1 and ANOVA.
  if (typeText != nullptr && a <= 6) std::memcpy(typeText, kTypes[a], 8);
  int df = 0;
  switch (a) {
    case 0: df = s->errorDF; break;
    case 2: df = s->typeIIDF[index]; break;
    case 3: df = s->typeIIIDF[index]; break;
    case 4: df = s->typeIVDF[index]; break;
    case 5: df = s->contrastInfo != nullptr ? s->contrastInfo(index, nullptr, nullptr) : 0; break;
    default: df = s->typeIDF[index]; break;
  }
  if (type < 0) {
    // Replaces the value the switch took from typeIDF, as index here numbers an absorbed variable
    // and not a model effect.
    df = static_cast<int>(d.absorbVars[index].levelTotal);
    const int m = static_cast<int>(d.patternYCount);
    std::fill(dest, dest + s->ssRecordElements, missing());
    // Diagonal elements of the packed triangle lie at 0, 2, 5 and so on; absorbSS holds m values
    // in a row for each absorbed variable.
    for (int y = 0; y < m; ++y) dest[y * (y + 1) / 2 + y] = d.absorbSS[static_cast<int64_t>(index) * m + y];
    return df;
  }
  double at;
  if (a == 5)
    at = s->contrastSSPosition + static_cast<double>(index - 1) * s->ssRecordLength;
  else if (a == 0)
    at = s->ssPositions[0];
  else
    at = s->ssPositions[a % 5] + static_cast<double>(index - static_cast<int>(d.firstEffect)) * s->ssRecordLength;
  lmf_point(kSSFile, at);
  lmf_read(kSSFile, dest, s->ssRecordLength);
  return df;
}

// Mode -1 must have run before the writing modes, which otherwise log a message and return. Each
// observation combines F and PROB from a row record with DF and sums of squares fetched by ReadSS.
void lmfsout(int mode) {
  LmfState* s = lmf_state();
  if (mode < 0) {
    setup(s);
    return;
  }
  if (s->outstatSet == nullptr || s->outstatVars == nullptr) {
    xpmlog(172, 99);
    return;
  }
  GmDesign& d = s->design;
  const int m = static_cast<int>(d.patternYCount);
  for (int j = 0; j < d.yCount; ++j) s->outstatSscp[j] = missing();
  // The BY variables take their values from the input data set's current
  // observation, which the data pass has left past the group: make the
  // group's first observation current again.
  const ParsedStatement* proc = proc_statement();
  if (d.dataSet != nullptr && proc != nullptr && slot_count(proc->slots[0]) > 0) {
    xbyrwnd(d.dataSet, 'B');
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(d.dataSet);
    rq.code = kDsNext;
    xybyget(&rq);
  }
  // Holds one test's record while its m observations are written, so nothing in between may
  // overwrite ssReadBuffer.
  double* sscp = s->ssReadBuffer;

  if (mode == 0) {
    put_text(s->outstatSource, s->outstatSourceWidth, "ERROR", 5);
    s->outstatDF = ReadSS(0, 0, sscp, s->outstatType);
    // The error line has no test of its own.
    s->outstatF = s->outstatProb = missing();
    for (int i = 0; i < m; ++i) observation(s, i, sscp);
  }

  // Test observations: one group of m records per test, ended by F = -99.
  lmf_point(kFitFile, s->outstatRowsPosition);
  int j = 0;
  for (;;) {
    OutstatRow rec{};
    lmf_read(kFitFile, &rec, sizeof rec);
    // A missing F is an ordinary row; only the value -99 ends the loop.
    if (!qor_is_missing(rec.f) && rec.f == -99.0) break;
    // Source, DF and SSCP record are loaded at a group's first row and kept for the rest: with m =
    // 3, one ReadSS serves three observations.
    if (j == 0) {
      const char* text = nullptr;
      int length = 0;
      // Declared outside the branches because text may point into it until put_text has copied it.
      std::string name;
      if (rec.type < 0) {
        text = d.absorbVars[rec.effect].displayName;
        length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
      } else if (rec.type == 5) {
        if (s->contrastInfo != nullptr) s->contrastInfo(rec.effect, &text, &length);
      } else {
        // An effect number outside 0 to effectCount, or an effect without a name, is labelled
        // Intercept.
        const ParsedEffect* pe = rec.effect >= 0 && rec.effect <= d.effectCount ? d.effects[rec.effect] : nullptr;
        name = pe != nullptr && pe->name_text != nullptr ? std::string(pe->name_text, static_cast<size_t>(pe->name_length))
                                                         : std::string("Intercept");
        text = name.data();
        length = static_cast<int>(name.size());
      }
      put_text(s->outstatSource, s->outstatSourceWidth, text, length);
      // This repositions utility file 4 only, so the sequential reading of rows from file 2 goes
      // on undisturbed.
      s->outstatDF = ReadSS(rec.type, rec.effect, sscp, s->outstatType);
    }
    s->outstatF = rec.f;
    s->outstatProb = rec.p;
    observation(s, j, sscp);
    // Back at 0 after m rows, so the next record opens a new test.
    if (++j >= m) j = 0;
  }
}
