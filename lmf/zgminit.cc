// Design set-up: links the MODEL effects to their design state (level sets,
// column blocks, products of continuous variables), lays out the analysis
// record of the data pass and binds the numeric variables to it. The data
// pass (zlvknt.cc) fills the level counts; the design builder (zgmbldi.cc)
// turns levels into columns.
#include "lmf/zgminit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "lmf/zgmacc.h"

namespace {

// Set-up runs in two stages over one shared GmDesign. init_effects numbers the MODEL effects,
// merges their variable lists and gives them level sets and column blocks. lev_init then sizes its
// arrays and the analysis record from the counts the first stage settled, so the two cannot be
// swapped. Pointers into the record buffer serve as read-list destinations, so one read fills the
// record in place. Storage comes from the procedure's pool through lmf_alloc, and the level-record
// helpers at the end must agree with the records the data pass writes.
LmfState* g_state = nullptr;

int round_up(int n, int m) { return (n + m - 1) / m * m; }

// Continuous variables are left out; in a merged var_list the class variables start at index
// cont_count.
int class_var_count(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }

// The intercept is recognised by having no variables at all, not by its name.
bool is_intercept(const ParsedEffect* e) { return e->cont_count + e->crossed_count + e->nested_count == 0; }

// 65535 marks a level set or block not yet assigned. It stays that way for an effect without class
// variables, and the data pass skips such effects.
EffectDesign* new_effect_design(GmDesign* d) {
  auto* ed = static_cast<EffectDesign*>(lmf_alloc(d->procPool, sizeof(EffectDesign)));
  ed->levelSet = 65535;
  ed->block = 65535;
  ed->firstColumn = -1;
  return ed;
}

// The length need not come from a terminated string; with length 0 the source is not touched and
// the result is an empty string.
char* copy_text(HostMemHandler* pool, const char* text, int length) {
  auto* out = static_cast<char*>(lmf_alloc(pool, length + 1));
  if (length > 0) std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = '\0';
  return out;
}

HostVarDescriptor* describe(GmDesign* d, int var) {
  void* desc = nullptr;
  if (xvname(d->dataSet, var, &desc) != 0 || desc == nullptr) {
    xebug("xvname failed for variable %d", var);
    xexit(9999, 200);
  }
  return static_cast<HostVarDescriptor*>(desc);
}

// Same class-variable indices in the same order.
bool same_class_list(const ParsedEffect* a, const ParsedEffect* b) {
  // Both var_lists must already be merged, since the class variables are read from behind the
  // continuous ones. Crossed and nested are not told apart, so A*B matches A(B), but B*A does not
  // match A*B.
  const int k = class_var_count(a);
  if (k != class_var_count(b)) return false;
  for (int i = 0; i < k; ++i)
    if (a->var_list[a->cont_count + i] != b->var_list[b->cont_count + i]) return false;
  return true;
}

void init_effects(GmDesign* d, int interceptSlot) {
  const int slots = interceptSlot + d->effectCount;
  d->effectDesign = static_cast<EffectDesign**>(lmf_alloc(d->procPool, sizeof(EffectDesign*) * (slots + 1)));
  // One array holds the MODEL effects and, behind them, the dependents: yEffects is its tail,
  // which lev_init fills.
  d->effects = static_cast<ParsedEffect**>(lmf_alloc(d->procPool, sizeof(ParsedEffect*) * (slots + d->yCount + 1)));
  d->yEffects = d->effects + slots;

  // ABSORB drops the intercept just as NOINT does; entry 0 then gets a design state that belongs
  // to no effect.
  if (d->noIntercept || d->absorbCount > 0) {
    remove_int(d);
    d->effectDesign[0] = new_effect_design(d);
  } else {
    ParsedEffect* icpt = remove_int(d);
    if (icpt == nullptr) {
      icpt = static_cast<ParsedEffect*>(lmf_alloc(d->procPool, sizeof(ParsedEffect)));
      icpt->effect_kind = 1;
      icpt->effect_index = 0;
      // The intercept's name is the catalogue's text of 172/121.
      const char* name = nullptr;
      int length = 0;
      if (wkread(172, 121, &name, &length) != 0 || name == nullptr || length <= 0) {
        name = "Intercept";
        length = 9;
      }
      icpt->name_text = copy_text(d->procPool, name, length);
      icpt->name_length = length;
    }
    icpt->design_state = new_effect_design(d);
    d->effects[0] = icpt;
    d->effectDesign[0] = static_cast<EffectDesign*>(icpt->design_state);
  }

  // The first classCount numbers of both series belong to the CLASS variables themselves, so
  // effects of several class variables are numbered from classCount on.
  d->blockCount = static_cast<uint32_t>(d->classCount);
  d->levelSetCount = d->classCount;
  d->productCount = 0;
  int index = interceptSlot;
  for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next) {
    // remove_int leaves an intercept at the head of the list, so it can still turn up here.
    if (is_intercept(e)) continue;  // the intercept is entry 0 (or absent)
    e->name_length = e->name_text ? static_cast<int32_t>(std::strlen(e->name_text)) : 0;
    auto* ed = new_effect_design(d);
    e->design_state = ed;
    e->effect_kind = 1;
    e->effect_index = static_cast<uint16_t>(index);
    // An effect beyond effectCount still gets its design state but is kept out of the arrays,
    // which have no room for it.
    if (index < slots) {
      d->effects[index] = e;
      d->effectDesign[index] = ed;
    }
    ++index;
    if (e->cont_count > 1) ++d->productCount;
    // One array: continuous, crossed, nested.
    const int n = e->cont_count + class_var_count(e);
    // The merged order lets later code reach class variable i at cont_count + i whether it is
    // crossed or nested. The old lists are read here, so the three pointers may be changed only
    // after the copying.
    auto* list = static_cast<int16_t*>(lmf_alloc(d->procPool, sizeof(int16_t) * (n + 1)));
    for (int i = 0; i < e->cont_count; ++i) list[i] = e->var_list[i];
    for (int i = 0; i < e->crossed_count; ++i) list[e->cont_count + i] = e->crossed_list[i];
    for (int i = 0; i < e->nested_count; ++i) list[e->cont_count + e->crossed_count + i] = e->nested_list[i];
    e->var_list = list;
    e->crossed_list = list + e->cont_count;
    e->nested_list = list + e->cont_count + e->crossed_count;
    ed->varCount = static_cast<uint16_t>(n);

    const int k = class_var_count(e);
    // One class variable needs no new numbers: x*A, with A at CLASS index 2, uses level set 2 and
    // block 2.
    if (k == 1) {
      ed->levelSet = ed->block = static_cast<uint16_t>(list[e->cont_count]);
    } else if (k > 1) {
      // Only earlier effects are searched, because they already have merged lists and numbers.
      // With three CLASS variables, A*B first gets set 3 and block 3; a following A(B) has the
      // same class list and reuses set 3, but its crossed count differs, so it gets block 4.
      for (ParsedEffect* f = d->effectList; f != e; f = f->next) {
        if (is_intercept(f) || !same_class_list(e, f)) continue;
        const auto* fd = static_cast<const EffectDesign*>(f->design_state);
        ed->levelSet = fd->levelSet;
        if (f->crossed_count == e->crossed_count) ed->block = fd->block;
        break;
      }
      if (ed->levelSet == 65535) ed->levelSet = static_cast<uint16_t>(d->levelSetCount++);
      if (ed->block == 65535) ed->block = static_cast<uint16_t>(d->blockCount++);
    }
  }

  // productCount is final only after the loop above. The list order used here must match the order
  // in which lev_init hands out product slots, so that productEffects[p] belongs to
  // productValues[p].
  d->productEffects = static_cast<ParsedEffect**>(lmf_alloc(d->procPool, sizeof(ParsedEffect*) * (d->productCount + 1)));
  uint32_t p = 0;
  for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next)
    if (!is_intercept(e) && e->cont_count > 1) d->productEffects[p++] = e;
}

// ABSORB display names: A, B(A), C(A B); a name that does not fit the
// width gets the ellipsis text at its end.
void absorb_display_names(GmDesign* d, int nameWidth) {
  const int width = nameWidth > 0 ? nameWidth : 20;
  for (int k = 0; k < d->absorbCount; ++k) {
    HostVarDescriptor* v = describe(d, d->absorbVarNums[k]);
    AbsorbVarInfo& a = d->absorbVars[k];
    a.varType = v->type;
    a.displayName = static_cast<char*>(lmf_alloc(d->procPool, width + 1));
    // The name is blank-padded to the full width and also terminated, so shorter names keep a
    // fixed length.
    std::memset(a.displayName, ' ', static_cast<size_t>(width));
    std::string text(v->name, static_cast<size_t>(v->name_length));
    if (k > 0) {
      text += '(';
      for (int j = 0; j < k; ++j) {
        HostVarDescriptor* u = describe(d, d->absorbVarNums[j]);
        if (j > 0) text += ' ';
        text.append(u->name, static_cast<size_t>(u->name_length));
      }
      text += ')';
    }
    if (static_cast<int>(text.size()) > width) {
      // The catalogue's continuation text takes the place of the names
      // that do not fit: the one that closes the list of earlier names
      // when the cut falls in that list, the plain one when it falls in
      // the variable's own name.
      const size_t open = text.find('(');
      auto cut_with = [&](int number) {
        const char* more = nullptr;
        int moreLength = 0;
        // A failed read counts as an empty continuation text, and the name is simply cut at the
        // width.
        if (wkread(172, number, &more, &moreLength) != 0 || more == nullptr) moreLength = 0;
        // Without this limit a text longer than the width would make the kept length wrap around.
        moreLength = std::min(moreLength, width);
        const size_t keep = static_cast<size_t>(width - moreLength);
        // Refuses, with the text unchanged, when the cut would not fall behind the parenthesis.
        // For C(ALPHA BETA) at width 10 and a 4-character text, keep is 6 and the parenthesis is
        // at 1, so C(ALPH stays and the text follows.
        if (number == 120 && (open == std::string::npos || keep <= open)) return false;
        text.resize(keep);
        text.append(more, static_cast<size_t>(moreLength));
        return true;
      };
      if (!cut_with(120)) cut_with(417);
    }
    std::memcpy(a.displayName, text.data(), text.size());
    a.displayName[width] = '\0';
    // The data pass compares only 16 bytes of an ABSORB value, hence the note for longer
    // variables.
    if (v->length > 16) xpmlog(172, 15, static_cast<int>(v->name_length), v->name);
  }
}

void lev_init(GmDesign* d, int nameWidth) {
  if (d->classCount > 0) xffile(d->dataSet, 70, reinterpret_cast<const int16_t*>(d->classVarNums), d->classCount);
  if (d->absorbCount > 0) xffile(d->dataSet, 70, d->absorbVarNums, d->absorbCount);

  HostMemHandler* pool = d->procPool;
  d->patternYs = static_cast<uint16_t*>(lmf_alloc(pool, 2 * (d->yCount + 1)));
  d->activeLevel = static_cast<uint16_t*>(lmf_alloc(pool, 2 * (d->blockCount + 1)));
  d->blocks = static_cast<BlockInfo*>(lmf_alloc(pool, sizeof(BlockInfo) * (d->blockCount + 1)));
  d->levelTexts = static_cast<char**>(lmf_alloc(pool, sizeof(char*) * (d->classCount + 1)));
  d->levelPositions = static_cast<double*>(lmf_alloc(pool, 8 * (d->levelSetCount + 1)));
  d->levelCounts = static_cast<uint32_t*>(lmf_alloc(pool, 4 * (d->levelSetCount + 1)));
  d->absorbVars = static_cast<AbsorbVarInfo*>(lmf_alloc(pool, sizeof(AbsorbVarInfo) * (d->absorbCount + 1)));
  d->classVars = static_cast<ClassVarInfo*>(lmf_alloc(pool, sizeof(ClassVarInfo) * (d->classCount + 1)));
  d->yUsedCount = static_cast<uint32_t*>(lmf_alloc(pool, 4 * (d->yCount + 1)));
  d->yPattern = static_cast<uint16_t*>(lmf_alloc(pool, 2 * (d->yCount + 1)));

  // Analysis record: type, level indices, absorption counters, doubles.
  const int counters = round_up(2 * d->levelSetCount + 2, 4);
  // The doubles start on a multiple of 8. With 3 level sets and 1 ABSORB variable, the type and
  // indices take 8 bytes, the counter ends at 12 and the doubles begin at 16.
  const int doubles = round_up(counters + 4 * d->absorbCount, 8);
  const int full = doubles + 8 * (d->yCount + d->contCount + static_cast<int>(d->productCount));
  // The 16 extra bytes hold WEIGHT and FREQ even when neither is given, because the data pass
  // stores 1.0 in both before it reads.
  d->recordBuffer = static_cast<uint8_t*>(lmf_alloc(pool, full + 16));
  uint32_t head = 0, whole = 0;
  // zgmrecl computes the same offsets on its own; a change to the layout must be made in both
  // places.
  zgmrecl(d, &head, &whole);
  // When values are reread, only the head is written, though the buffer still has room for the
  // values. The data pass sets this length again before its first record.
  d->recordLength = d->rereadValues ? head : whole;
  zgmrecs(d, -1, 0, nullptr, nullptr, 0);
  d->recordType = reinterpret_cast<int16_t*>(d->recordBuffer);
  d->levelIndex = reinterpret_cast<uint16_t*>(d->recordBuffer + 2);
  d->absorbLevel = reinterpret_cast<uint32_t*>(d->recordBuffer + counters);
  d->yValues = reinterpret_cast<double*>(d->recordBuffer + doubles);
  d->contValues = d->yValues + d->yCount;
  d->productValues = d->contValues + d->contCount;
  d->weightValue = d->productValues + d->productCount;
  d->freqValue = d->weightValue + 1;

  // Numeric read list.
  void* rl = nullptr;
  xvgeti(d->dataSet, d->yCount + d->contCount + d->freqCount + d->weightCount, &rl);
  // The destinations lie inside recordBuffer, so the buffer must stay where it is as long as the
  // read list is in use.
  for (int j = 0; j < d->yCount; ++j) xvgetd(rl, d->yVarNums[j], d->yValues + j, 0, 8, 8, 0, 0);
  for (int j = 0; j < d->contCount; ++j) xvgetd(rl, d->contVarNums[j], d->contValues + j, 0, 8, 8, 0, 0);
  if (d->freqCount > 0) xvgetd(rl, d->freqVarNum[0], d->freqValue, 0, 8, 8, 0, 0);
  if (d->weightCount > 0) xvgetd(rl, d->weightVarNum[0], d->weightValue, 0, 8, 8, 0, 0);
  xvgete(rl);
  d->readList = rl;

  // Dependent pseudo-effects.
  for (int j = 0; j < d->yCount; ++j) {
    HostVarDescriptor* v = describe(d, d->yVarNums[j]);
    auto* e = static_cast<ParsedEffect*>(lmf_alloc(pool, sizeof(ParsedEffect)));
    e->effect_kind = 3;
    e->cont_count = 1;
    e->var_list = static_cast<int16_t*>(lmf_alloc(pool, 2));
    // This is the dependent's position in yVarNums, not its data set variable number.
    e->var_list[0] = static_cast<int16_t>(j);
    e->crossed_list = e->nested_list = e->var_list + 1;
    e->effect_index = static_cast<uint16_t>(j);
    // For a dependent, design_state is the host's variable descriptor and not an EffectDesign;
    // code that handles both kinds must look at effect_kind before casting.
    e->design_state = v;
    e->name_text = copy_text(pool, v->name, v->name_length);
    e->name_length = v->name_length;
    d->yEffects[j] = e;
  }

  // A variable in both ABSORB and CLASS is only noted in the log; set-up goes on.
  for (int k = 0; k < d->absorbCount; ++k)
    for (int i = 0; i < d->classCount; ++i)
      if (d->absorbVarNums[k] == static_cast<int16_t>(d->classVarNums[i])) {
        HostVarDescriptor* v = describe(d, d->absorbVarNums[k]);
        xpmlog(172, 13, static_cast<int>(v->name_length), v->name);
      }

  for (int i = 0; i < d->classCount; ++i) {
    HostVarDescriptor* v = describe(d, d->classVarNums[i]);
    ClassVarInfo& c = d->classVars[i];
    c.nameText = copy_text(pool, v->name, v->name_length);
    c.nameLength = static_cast<uint16_t>(v->name_length);
    c.varType = v->type;
    c.hasFormat = v->format[0] != '\0';
    // The width is provisional: the data pass replaces it with the longest level text it finds. A
    // format without a width falls back to the variable's length.
    c.valueWidth = static_cast<uint16_t>(c.hasFormat && v->format_width > 0 ? v->format_width : v->length);
    // The data pass fetches formatted values into 16 bytes, so wider ones are cut there.
    if (c.valueWidth > 16) xpmlog(172, 14, static_cast<int>(v->name_length), v->name);
  }

  absorb_display_names(d, nameWidth);

  // Value slots of the effects with continuous variables.
  uint32_t product = 0;
  for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next) {
    if (is_intercept(e) || e->cont_count == 0) continue;
    auto* ed = static_cast<EffectDesign*>(e->design_state);
    // A single continuous variable points straight at its value in the record, with var_list[0] as
    // an index into contValues. Effects with several take the next product slot in list order,
    // matching productEffects.
    ed->valueSlot = e->cont_count == 1 ? d->contValues + e->var_list[0] : d->productValues + product++;
  }
}

}  // namespace

LmfState* lmf_state() { return g_state; }
// Only the pointer is kept; the state it replaces is not freed.
void lmf_set_state(LmfState* state) { g_state = state; }

void* lmf_alloc(HostMemHandler* pool, int64_t bytes) {
  // A request for 0 bytes becomes 8, so an empty list still gets storage. Callers do not test the
  // result, because failure ends the run here.
  void* p = bytes >= 0 ? vmalcp_handler(pool, static_cast<size_t>(bytes > 0 ? bytes : 8), 0x1006) : nullptr;
  if (p == nullptr) {
    // A negative size is an overflowed size computation, not the last
    // refused request: it is reported as an overflow (a size of 2^64).
    xmemmsg(bytes >= 0 ? xmemdef() : 18446744073709551616.0);
    xexit(1016, 0);
  }
  return p;
}

ParsedEffect* remove_int(GmDesign* design) {
  ParsedEffect* prev = nullptr;
  for (ParsedEffect* e = design->effectList; e != nullptr; prev = e, e = e->next) {
    if (!is_intercept(e)) continue;
    // Effects behind a head intercept stay reachable, which is why walks over the list test
    // is_intercept.
    if (prev == nullptr) return e;
    prev->next = nullptr;
    return e;
  }
  return nullptr;
}

// WEIGHT and FREQ are counted as a pair: 16 bytes are added even if just one is given. A head of
// 16 bytes with three values gives 40, or 56 with WEIGHT.
void zgmrecl(const GmDesign* d, uint32_t* head, uint32_t* full) {
  const int counters = round_up(2 * d->levelSetCount + 2, 4);
  const int doubles = round_up(counters + 4 * d->absorbCount, 8);
  const int values = 8 * (d->yCount + d->contCount + static_cast<int>(d->productCount));
  *head = static_cast<uint32_t>(doubles);
  *full = static_cast<uint32_t>(doubles + values + (d->freqCount + d->weightCount > 0 ? 16 : 0));
}

void zgminit(GmDesign* design, int interceptSlot, int nameWidth) {
  init_effects(design, interceptSlot);
  lev_init(design, nameWidth);
}

// Bytes are rounded up first and then paired into words: 9 dependents need 2 bytes and 1 word, 17
// need 3 bytes and 2 words.
int zlvnyhw(const GmDesign* design) { return ((design->yCount + 7) / 8 + 1) / 2; }

int zlvlvrl(const GmDesign*, int words, const ParsedEffect* effect, int isClass) {
  // The 34 bytes are the raw value (16), the level index (2) and the formatted text (16), in the
  // order write_level_records puts them.
  if (isClass) return 34 + 2 * words;
  return 2 + 2 * class_var_count(effect) + 2 * words;
}

int zlvactv(const uint8_t* record, const ParsedEffect* effect, int isClass, int k) {
  const uint8_t* bits = record + (isClass ? 34 : 18 + 2 * class_var_count(effect));
  // Bits count from the high end of each byte: k = 10 tests mask 0x20 in byte 1.
  return (bits[k / 8] & (0x80 >> (k % 8))) != 0;
}

void wzbmdi(const void* src, void* dst, int n) {
  const auto* s = static_cast<const uint8_t*>(src);
  auto* t = static_cast<uint8_t*>(dst);
  // Overlapping areas copy correctly only when dst lies below src; otherwise bytes already
  // overwritten are read again.
  for (int i = 0; i < n; ++i) t[i] = s[i];
}
