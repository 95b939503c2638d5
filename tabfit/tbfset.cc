// Model set-up of one TABFIT analysis: the kind and number of the response
// functions, the fitting methods the statements allow, the degrees of
// freedom and design columns of every effect, the response design of the
// REPEATED, FACTORS and LOGLIN statements, the parameters, the number
// labels, the work arrays of the fit, the parameter names and the output
// data sets of the RESPONSE statement.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/wobmth.h"
#include "frame/dsserv.h"
#include "frame/xinit.h"
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfread.h"
#include "tabfit/tbfstmt.h"
#include "frame/wzclchr.h"

using namespace tbfs;

namespace {

// Bound for the logarithm of the running product in znch, about the logarithm of the largest
// double, so that the product is tested before it can overflow.
constexpr double kLogMax = 709.78271289339;

ParsedEffect** model_effects(const ParsedStatement* model) { return slot_list<ParsedEffect*>(model, kModelDesign); }
int model_effect_count(const ParsedStatement* model) { return slot_count(model->slots[kModelDesign]); }

// Logs the message and hands back the code, so that a caller can report and leave in one return
// statement.
int fail(int message, int code = kExitSetup) {
  xpmlog(232, message);
  return code;
}

// Number of decimal digits of n > 0.
int digits(double n) { return n >= 1 ? static_cast<int>(std::floor(std::log10(n))) + 1 : 1; }

// Works in place on exactly n bytes without a terminator. The blanks removed in front are added at
// the end, so the length stays the same and an all-blank field stays blank.
void upper_left(char* f, int n) {
  int textlen = 0, start = 0;
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  if (i > 0) {
    std::memmove(f, f + i, static_cast<size_t>(n - i));
    std::memset(f + n - i, ' ', static_cast<size_t>(i));
  }
  (void)textlen;
  (void)start;
  for (int k = 0; k < n; ++k) f[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(f[k])));
}

// Titles of the analysis (printing only).
void titles(TbfProc* t, ParsedStatement* response) {
  OtbArgument clear[] = {otb_int(442, 1)};
  tbf_call(t->manager, kOtbTitle, 1, clear);
  // Counts just the titles that are given, so their numbers have no gaps: with titles on the
  // RESPONSE and design statements but none on MODEL they get 1 and 2, and the procedure's own
  // title gets 4. Without any, the procedure's title is number 1.
  int k = 0;
  for (const ParsedStatement* s : {static_cast<const ParsedStatement*>(response),
                                   static_cast<const ParsedStatement*>(t->model),
                                   static_cast<const ParsedStatement*>(t->design)}) {
    if (s == nullptr) continue;
    const int slot = keyword_is(s, "MODEL") ? static_cast<int>(kModelTitle)
                     : keyword_is(s, "RESP") ? static_cast<int>(kRespTitle)
                                             : static_cast<int>(kDesignTitle);
    if (!slot_given(s, slot)) continue;
    ++k;
    OtbArgument title[] = {otb_int(440, k), otb_int(148, -1),
                           otb_address(577, kOtbHandle,
                                       otbtxt(slot_list<const char>(s, slot), slot_count(s->slots[slot])))};
    tbf_call(t->manager, kOtbTitle, 3, title);
  }
  OtbArgument proc[] = {otb_int(440, k > 0 ? k + 2 : 1), otb_bool(2558, true), otb_int(148, -1),
                        otb_address(577, kOtbHandle, otbmsg(0, 108))};
  tbf_call(t->manager, kOtbTitle, 4, proc);
  if (k > 0 || t->readF) tbf_call(t->manager, kOtbSection, 0, nullptr);
  if (t->readF) {
    DataSetCountedText member{};
    xoinfo(t->input, kDsItemMember, &member);
    OtbArgument note[] = {otb_int(371, 1),
                          otb_address(577, kOtbHandle, otbmsgs(232, 109, static_cast<int>(member.length), member.text)),
                          otb_char(273, 'c')};
    tbf_call(t->manager, kOtbNote, 3, note);
  }
}

// The response functions: kind and q. Returns 0 or a code after a message.
int response_functions(TbfProc* t, ParsedStatement* response) {
  TbfModel& m = t->m;
  const int profiles = t->profileCount;
  m.kind = kFnLogits0;
  m.signFlip = 0;
  m.interDim = 0;
  int kinds = 0;
  if (response != nullptr)
    for (int f = kMarginals; f <= kAlogits; ++f)
      if (stmt_flag(response, f)) {
        // With several flags set the last one in the order of the slots decides.
        m.kind = f;
        ++kinds;
      }
  const bool expression = response != nullptr && slot_count(response->slots[kRespOps]) > 0;
  const bool read = response != nullptr && slot_count(response->slots[kRespRead]) > 0;
  // Reading the functions from the data must be asked for on both sides: a read list without
  // t->readF ends here, and t->readF without a list ends with message 58 just below.
  if (read && !t->readF) {
    xpmlog(232, 102);
    return kExitStatements;
  }
  if (t->readF) {
    if (!read) return fail(58);
    m.kind = kFnRead;
    m.q = slot_count(response->slots[kRespRead]);
    return 0;
  }
  // An expression takes precedence over any function keyword given with it.
  if (expression) m.kind = kFnExpression;
  int levelSum = 0, levelsMinusOne = 0;
  // Response variables with 2 and 3 levels give levelSum 5 and levelsMinusOne 3, hence three
  // marginal functions.
  for (int k = 0; k < t->r; ++k) {
    levelSum += t->vars[k].levelCount;
    levelsMinusOne += t->vars[k].levelCount - 1;
  }
  switch (m.kind) {
    case kFnLogits0: m.q = profiles - 1; break;
    case kFnMarginals: m.q = levelsMinusOne; break;
    case kFnMeans:
      m.q = t->r;
      for (int k = 0; k < t->r; ++k)
        if (t->vars[k].type != 1) return fail(37);
      break;
    case kFnLogits:
    case kFnClogits:
    case kFnAlogits:
      m.q = levelsMinusOne;
      m.interDim = levelSum;
      // Logits of a single variable, and any of the three logit kinds with just two profiles, are
      // the default logits and continue as such, which later opens ML and the log-linear form to
      // them. signFlip must be worked out first, since it depends on the kind that the next line
      // overwrites.
      if ((m.kind == kFnLogits && t->r == 1) || profiles == 2) {
        m.signFlip = (m.kind == kFnClogits || m.kind == kFnAlogits) && t->r == 1 && profiles == 2;
        m.kind = kFnLogits0;
        m.q = profiles - 1;
        m.interDim = 0;
      }
      break;
    case kFnJoint: m.q = profiles - 1; break;
    case kFnExpression: {
      const double* ops = slot_list<const double>(response, kRespOps);
      const int nops = slot_count(response->slots[kRespOps]);
      const int16_t* matrixEnds = slot_list<const int16_t>(response, kRespMatrixEnds);
      int matrix = 0, prevRows = 0, most = 0, first = -1;
      for (int i = 0; i < nops; ++i) {
        // Operations 1 and 4 each use up the next entry of matrixEnds, which holds running row
        // totals. For two operations 1 with ends 2 and 6 the matrices have 2 and 4 rows, so q
        // becomes 2, from the first, and interDim 4, from the largest.
        if (static_cast<int>(ops[i]) != 1 && static_cast<int>(ops[i]) != 4) continue;
        const int rows = matrixEnds[matrix] - prevRows;
        prevRows = matrixEnds[matrix++];
        if (static_cast<int>(ops[i]) == 1) {
          if (first < 0) first = rows;
          most = std::max(most, rows);
        }
      }
      // Without an operation 1 the functions keep the length of the profile vector.
      m.q = first > 0 ? first : profiles;
      m.interDim = most;
      // When the list does not end in an operation 1, the intermediate vector must also hold one
      // value for every profile.
      if (nops > 0 && static_cast<int>(ops[nops - 1]) != 1) m.interDim = std::max(m.interDim, profiles);
      break;
    }
    default: break;
  }
  (void)kinds;
  // Kinds that set no intermediate size need no more room than their q results. H and its scratch
  // array are sized from this value, so it must not stay 0.
  if (m.interDim == 0) m.interDim = m.q;
  return 0;
}

// The level counts of the factors of a REPEATED or FACTORS statement.
std::vector<double> factor_levels(const ParsedStatement* d) {
  std::vector<double> v;
  if (d == nullptr) return v;
  const double* l = slot_list<const double>(d, kDesignLevels);
  for (int k = 0; k < slot_count(d->slots[kDesignLevels]); ++k) v.push_back(l[k]);
  return v;
}

// Tells LOGLIN from REPEATED and FACTORS by content, not keyword: it has neither factor names nor
// level counts. A null statement is not LOGLIN.
bool is_loglin(const ParsedStatement* d) {
  return d != nullptr && slot_count(d->slots[kDesignNames]) == 0 && slot_count(d->slots[kDesignLevels]) == 0;
}

// The variables (records) of an effect list entry: effect-variable index to
// record; -1 for a factor position.
int record_of(const TbfProc* t, int16_t index) {
  return index >= 0 && index < t->effectVarCount ? t->effectRecords[index] : -1;
}

// The _RESPONSE_ design: response df and g. Returns 0 or a code.
int response_design_size(TbfProc* t, int* responseDf) {
  TbfModel& m = t->m;
  const ParsedStatement* d = t->design;
  const int q = m.q;
  // A single function leaves no differences between functions to model, as q - 1 would be 0; just
  // the log-linear form can use it.
  if (!m.loglinear && q == 1) return fail(19);
  // Without a design statement _RESPONSE_ takes every degree of freedom there is. For q = 3 that
  // is 3 in the log-linear form and 2 otherwise.
  if (d == nullptr) {
    *responseDf = m.loglinear ? q : q - 1;
    return 0;
  }
  const char* name = t->designName;
  const int nameLen = wzstrip(name, 8);  // the name without its padding
  const bool loglin = is_loglin(d);
  std::vector<double> levels = factor_levels(d);
  const bool counts = std::any_of(levels.begin(), levels.end(), [](double x) { return x > 0; });
  const int listCount = slot_count(d->slots[kDesignEffects]);
  m.profileRows = slot_count(d->slots[kDesignProfileEnds]);
  m.factorCount = slot_count(d->slots[kDesignNames]);
  double product = 1;
  if (counts) {
    if (levels.size() == 1 && levels[0] == 0) levels[0] = q;
    for (double x : levels) {
      // A factor with one level would contribute 1 - 1 = 0 degrees of freedom.
      if (x == 1) {
        xpmlog(232, 20, nameLen, name);
        return kExitSetup;
      }
      product *= x;
    }
    if (m.defaultLogits) {
      xpmlog(232, 22, nameLen, name);
      return kExitSetup;
    }
    // Reached when some factors have a level count and another has 0.
    if (product == 0) return fail(104);
    // The factor layout, or the explicit profile rows if there are any, must divide the q
    // functions evenly. The quotient g says how often the layout repeats: q = 6 with one factor of
    // 3 levels gives g = 2, while q = 7 is refused.
    const double cells = m.profileRows > 0 ? m.profileRows : product;
    if (std::fmod(static_cast<double>(q), cells) != 0) {
      if (m.profileRows > 0)
        xpmlog(232, 164, q, m.profileRows);
      else
        xpmlog(232, 21, q, static_cast<int>(product));
      return kExitSetup;
    }
    m.g = q / cells;
  } else if (!loglin && listCount == 0) {
    xpmlog(232, m.profileRows > 0 ? 163 : 23, nameLen, name);
    return kExitSetup;
  }
  // Without an effect list the design is saturated: factors of 2 and 3 levels give 2 * 3 - 1 = 5.
  if (listCount == 0) {
    *responseDf = m.defaultLogits ? q : static_cast<int>(product) - 1;
  } else {
    int sum = 0;
    auto** e = slot_list<ParsedEffect*>(d, kDesignEffects);
    for (int k = 0; k < listCount; ++k) {
      int df = 1;
      // Gives the level count through out and returns 0, or returns a code after its message,
      // which the loops below pass on. A variable instead of a factor is accepted just for default
      // logits, and then it must be a response variable, with a record below r.
      auto level_count = [&](int16_t index, int* out) {
        if (index < 0) {
          const int pos = -index - 1;
          *out = pos < static_cast<int>(levels.size()) ? static_cast<int>(levels[static_cast<size_t>(pos)]) : 0;
          return 0;
        }
        if (!m.defaultLogits) return fail(24);
        const int rec = record_of(t, index);
        if (rec < 0 || rec >= t->r) {
          xpmlog(232, 63, nameLen, name);
          return static_cast<int>(kExitSetup);
        }
        *out = t->vars[rec].levelCount;
        return 0;
      };
      for (int i = 0; i < e[k]->crossed_count; ++i) {
        int n = 0;
        if (const int rc = level_count(e[k]->crossed_list[i], &n); rc != 0) return rc;
        df *= std::max(n - 1, 0);
      }
      for (int i = 0; i < e[k]->nested_count; ++i) {
        int n = 0;
        if (const int rc = level_count(e[k]->nested_list[i], &n); rc != 0) return rc;
        df *= n;
      }
      for (int i = 0; i < e[k]->valued_count; ++i) {
        EffectValue& v = e[k]->valued_list[i];
        // A value given for a factor can be matched only against explicit profile rows, so without
        // them the statement is refused.
        if (v.variable < 0) {
          if (m.profileRows == 0) return fail(159);
          continue;
        }
        int n = 0;
        if (const int rc = level_count(v.variable, &n); rc != 0) return rc;
        const int rec = record_of(t, v.variable);
        const TbfVariable& var = t->vars[rec];
        // Besides testing that the level exists, the call rewrites v.text to the level's own text.
        if (lookup(v.text, var.type, var.displayWidth, var.leadingBlanks, var.levels) == nullptr) {
          xpmlog(232, 26, static_cast<int>(var.nameLength), var.name);
          return kExitSetup;
        }
      }
      // Effects add up: A with 2 levels, B with 3 and A*B give 1 + 2 + 2 = 5.
      sum += df;
    }
    *responseDf = sum;
  }
  if (m.defaultLogits && !loglin) xpmlog(232, 105, nameLen, name);
  return 0;
}

// The response variables differ in their levels (number or texts).
bool levels_differ(const TbfProc* t) {
  // Comparing each variable with the first is enough, since equality carries over. The counts are
  // compared before the texts so that memcmp stays inside both tables of 16-byte entries.
  for (int k = 1; k < t->r; ++k) {
    const TbfVariable& a = t->vars[0];
    const TbfVariable& b = t->vars[k];
    if (a.levelCount != b.levelCount) return true;
    if (std::memcmp(a.levelTexts, b.levelTexts, 16 * static_cast<size_t>(a.levelCount)) != 0) return true;
  }
  return false;
}

// The LOGLIN effects form a hierarchical model.
bool hierarchical(const ParsedStatement* d) {
  // A list of main effects alone passes at once. For the rest the test counts subsets instead of
  // building them.
  auto** e = slot_list<ParsedEffect*>(d, kDesignEffects);
  const int n = slot_count(d->slots[kDesignEffects]);
  bool interaction = false;
  for (int k = 0; k < n; ++k) interaction |= e[k]->crossed_count > 1;
  if (!interaction) return true;
  // True when each crossed variable of a also occurs in b, in whatever order.
  auto within = [](const ParsedEffect* a, const ParsedEffect* b) {
    for (int i = 0; i < a->crossed_count; ++i) {
      bool found = false;
      for (int j = 0; j < b->crossed_count; ++j) found |= a->crossed_list[i] == b->crossed_list[j];
      if (!found) return false;
    }
    return true;
  };
  for (int k = 0; k < n; ++k) {
    const int size = e[k]->crossed_count;
    for (int j = 1; j < size; ++j) {
      // An effect of size variables needs all its smaller effects in the list, znch(size, j) of
      // them with j variables. A*B*C needs 3 single effects and 3 pairs; if A*C is left out, the
      // count for j = 2 is 2 and the model is not hierarchical.
      int count = 0;
      for (int o = 0; o < n; ++o)
        if (o != k && e[o]->crossed_count == j && within(e[o], e[k])) ++count;
      if (count != znch(size, j)) return false;
    }
  }
  return true;
}

}  // namespace

// Number labels: 1..n right-justified and left-aligned, 5 bytes each.
int tbf_number_labels(TbfProc* t, int n) {
  TbfModel& m = t->m;
  m.labelCount = n;
  // Cleared before the early return, so that a call with n <= 0 leaves no pointers to older
  // labels.
  m.labels = m.labelsLeft = nullptr;
  if (n <= 0) return 0;
  m.labelWidth = std::max(3, digits(n));
  m.labels = static_cast<char*>(tbf_alloc(t->groupPool, 5.0 * n));
  m.labelsLeft = static_cast<char*>(tbf_alloc(t->groupPool, 5.0 * n));
  if (m.labels == nullptr || m.labelsLeft == nullptr) return kExitMemory;
  std::memset(m.labels, ' ', 5 * static_cast<size_t>(n));
  std::memset(m.labelsLeft, ' ', 5 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // With n = 120 the width is 3, so 7 is stored as two blanks, 7 and two blanks here, and as 7
    // and four blanks in labelsLeft. The entries are blank-padded and carry no terminator, so
    // readers must take them by their 5-byte step.
    wzclchr(i + 1, m.labels + 5 * i, std::min(m.labelWidth, 5));
    char field[16];
    const int len = std::snprintf(field, sizeof field, "%d", i + 1);
    std::memcpy(m.labelsLeft + 5 * i, field, static_cast<size_t>(std::min(len, 5)));
  }
  return 0;
}

// Tries ever looser matches and stops at the first stage that succeeds: the displayed text, the
// same without case and leading blanks, then the nearest number for type 1 or the raw characters
// for other types. value must be a writable field of 16 bytes. It is replaced by the level's text
// on success and left as it was when the result is null.
const TbfLevel* lookup(char* value, int type, int displayWidth, int leadingBlanks, const void* levels) {
  char v[16];
  int i = 0;
  while (i < 16 && i < leadingBlanks && value[i] == ' ') ++i;
  // Leading blanks are dropped, at most leadingBlanks of them, so that text typed with the padding
  // of the display lines up with the stored text.
  tbf_field(v, 16, value + i, 16 - i);
  const int w = std::clamp(displayWidth, 1, 16);
  const TbfLevel* found = nullptr;
  for (auto* l = static_cast<const TbfLevel*>(levels); l != nullptr && found == nullptr; l = next_of(l))
    if (std::memcmp(l->text, v, static_cast<size_t>(w)) == 0) found = l;
  if (found == nullptr) {
    char a[16];
    std::memcpy(a, v, 16);
    upper_left(a, 16);
    for (auto* l = static_cast<const TbfLevel*>(levels); l != nullptr && found == nullptr; l = next_of(l)) {
      char b[16];
      std::memcpy(b, l->text, 16);
      upper_left(b, 16);
      if (std::memcmp(a, b, 16) == 0) found = l;
    }
    if (found == nullptr && type == 1) {
      char text[17];
      std::memcpy(text, v, 16);
      text[16] = '\0';
      char* end = nullptr;
      const double x = std::strtod(text, &end);
      // strtod leaves end at the start when it finds no number; such text matches no level by
      // distance.
      if (end != text) {
        const TbfLevel* best = nullptr;
        double d1 = HUGE_VAL, d2 = HUGE_VAL;
        for (auto* l = static_cast<const TbfLevel*>(levels); l != nullptr; l = next_of(l)) {
          double y;
          std::memcpy(&y, l->raw, 8);
          const double d = std::fabs(x - y);
          // One pass keeps the two smallest distances, d1 for the best level and d2 for the
          // runner-up.
          if (d < d1) {
            d2 = d1;
            d1 = d;
            best = l;
          } else if (d < d2) {
            d2 = d;
          }
        }
        // The nearest level counts only when it is clearly nearer than the next, at under about a
        // third of the distance. With levels 1 and 2 the value 1.2 is taken as 1, since 0.2 <
        // 0.334 * 0.8, but 1.3 matches none, since 0.3 exceeds 0.334 * 0.7. A lone level accepts
        // any number.
        if (best != nullptr && (d2 == HUGE_VAL || d1 < 0.334 * d2)) found = best;
      }
    } else if (found == nullptr) {
      // Last resort for types other than 1: the stored value itself, which may differ from its
      // displayed text.
      for (auto* l = static_cast<const TbfLevel*>(levels); l != nullptr && found == nullptr; l = next_of(l)) {
        char b[16];
        std::memcpy(b, l->raw, 16);
        upper_left(b, 16);
        if (std::memcmp(a, b, 16) == 0) found = l;
      }
    }
  }
  if (found != nullptr) {
    std::memset(value, ' ', 16);
    std::memcpy(value, found->text, static_cast<size_t>(w));
  }
  return found;
}

// Number of ways to choose k of n, multiplied out in floating point: znch(5, 2) starts with 5 / 2
// = 2.5 and then takes 2.5 * 4 / 1 = 10. Arguments out of range give 0. Overflow gives 0 as well,
// so only message 232/7 tells the two apart.
int32_t znch(int32_t n, int32_t k) {
  if (k > n || k < 0 || n < 0) return 0;
  if (k == 0) return 1;
  if (k == 1) return n;
  double v = static_cast<double>(n) / k;
  for (int32_t a = n - 1, b = k - 1; b >= 1; --a, --b) {
    if (std::log(v) + std::log(static_cast<double>(a)) - std::log(static_cast<double>(b)) > kLogMax) {
      xpmlog(232, 7);
      return 0;
    }
    v = v * a / b;
  }
  // The quotients need not be exact, so the product is rounded to the nearest integer before the
  // range test and the conversion.
  const double r = std::floor(v + 0.5);
  if (r > 2147483647.0) {
    xpmlog(232, 7);
    return 0;
  }
  return static_cast<int32_t>(r);
}

// The steps build on one another and must keep their order: the kind of function and q decide the
// methods, these decide the log-linear form, then come the degrees of freedom, the columns, the
// parameter count P and last the arrays sized from them. A result other than 0 means the analysis
// cannot be fitted, and most failures have logged a message by then.
int tbfset(TbfProc* t, ParsedStatement* response, int ordinal, int rerun) {
  TbfModel& m = t->m;
  ParsedStatement* model = t->model;
  t->response = response;
  t->ordinal = ordinal;
  // The value carries a mark in its tens: 11 is request 1 with the mark set. The mark is read
  // before the remainder removes it, and later only decides whether dropping the request is
  // reported with message 103.
  const bool mlThisGroup = t->mlRequest >= 10;
  t->mlRequest = static_cast<uint8_t>(t->mlRequest % 10);
  // Fresh model state; the arrays of the procedure pool are kept for reuse.
  {
    double* A = m.A;
    double* refDiag = m.refDiag;
    double* restrictWork = m.restrictWork;
    TbfEffectColumns* columns = m.effectColumns;
    const int32_t columnsCap = m.effectColumnsCap;
    double* fitted = m.fitted;
    TbfOutSlot* out = m.out;
    TbfOutSlot* outest = m.outest;
    double* outNumbers = m.outNumbers;
    const int32_t outNumbersCap = m.outNumbersCap;
    char* outValues = m.outValues;
    const int32_t outValuesCap = m.outValuesCap;
    // Whatever is not saved above starts at zero or null, including the arrays of the group pool.
    // A new member that has to survive from one analysis to the next must be saved and put back
    // here.
    std::memset(&m, 0, sizeof m);
    m.A = A;
    m.refDiag = refDiag;
    m.restrictWork = restrictWork;
    m.effectColumns = columns;
    m.effectColumnsCap = columnsCap;
    m.fitted = fitted;
    m.out = out;
    m.outest = outest;
    m.outNumbers = outNumbers;
    m.outNumbersCap = outNumbersCap;
    m.outValues = outValues;
    m.outValuesCap = outValuesCap;
  }
  // Stays 1 unless response_design_size finds a factor layout that repeats.
  m.g = 1;
  // AVERAGED: one set of design columns serves every function of a
  // population (effects involving _RESPONSE_ and a direct design share them
  // too, below).
  m.sharedColumns = t->averaged;
  t->nogls = stmt_flag(model, kNogls) && !stmt_flag(model, kGls);
  // The value 2 of the ML slot selects IPF; other values do not.
  t->ipfRequested = slot_given(model, kModelMl) && static_cast<int>(slot_number(model->slots[kModelMl])) == 2;
  // 1. Titles.
  if (t->printing && t->manager != nullptr) titles(t, response);
  // 2. Response functions.
  if (const int rc = response_functions(t, response); rc != 0) return rc;
  if (m.kind == kFnRead) {
    // The functions come from the data: one population.
    auto* pop = static_cast<TbfPopulation*>(tbf_alloc(t->procPool, sizeof(TbfPopulation) + 16));
    if (pop == nullptr) return kExitMemory;
    pop->weight = 1;
    // With the count at 1, a direct design matrix needs just one row for each function read.
    t->populations = pop;
    t->populationCount = 1;
  }
  // Taken after response_functions, so that logits reduced to the default kind are included.
  m.defaultLogits = m.kind == kFnLogits0;
  const int q = m.q;
  // 3. Methods.
  if (!m.defaultLogits) {
    if (t->mlRequest && mlThisGroup) xpmlog(232, 103);
    // Functions other than default logits cannot be fitted by ML here, so the request is dropped
    // for them.
    t->mlRequest = 0;
    t->nogls = 0;
  } else {
    const bool wls = stmt_flag(model, kGls);
    t->nogls = !wls;
    // Default logits with no method named are fitted by ML, and message 186 says so.
    if (!t->mlRequest && !t->ipfRequested && !wls) {
      t->mlRequest = 1;
      xpmlog(232, 186);
    }
  }
  if (t->addcell != 0) {
    if (t->ipfRequested && t->populationCount == 1)
      xpmlog(232, 83);
    else if (t->mlRequest && m.defaultLogits)
      xpmlog(232, 166);
  }
  // 4. Enough profiles in every population.
  if (t->addcell <= 0 && !m.defaultLogits && m.kind != kFnRead) {
    int fewest = 32767, which = 0, number = 0;
    for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
      ++number;
      int count = 0;
      for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) ++count;
      // The strict comparison keeps the first of several equally small populations for the
      // message.
      if (count < fewest) {
        fewest = count;
        which = number;
      }
    }
    // The proportions of a population sum to 1, so n cells carry at most n - 1 independent
    // functions; q functions need at least q + 1 cells. For q = 3 a population with 3 cells stops
    // the analysis.
    if (fewest <= q) {
      xpmlog(232, 17, q, fewest, which);
      return kExitSetup;
    }
  }
  // 5. Log-linear formulation.
  const int nEffects = m.kind == kFnRead ? 0 : model_effect_count(model);
  ParsedEffect** effects = model_effects(model);
  bool allResponse = nEffects > 0;
  for (int k = 0; k < nEffects; ++k) allResponse &= effects[k]->response != 0;
  // Default logits become a log-linear model through a design statement or when every effect
  // involves _RESPONSE_. An empty effect list does not count as the latter, because allResponse
  // starts as false for it.
  m.loglinear = m.defaultLogits && (t->design != nullptr || allResponse);
  // The log-linear form has no intercept, whatever the MODEL statement says.
  t->intercept = !stmt_flag(model, kNoint) && !m.loglinear;
  // 6. IPF prerequisites.
  if (t->ipfRequested) {
    // IPF is limited to one population in log-linear form with at least one effect, a hierarchical
    // LOGLIN list and no RESTRICT values; each broken rule has its own message.
    if (!m.loglinear || t->populationCount != 1) return fail(219);
    if (nEffects == 0) return fail(18);
    if (t->design != nullptr && is_loglin(t->design) && !hierarchical(t->design)) return fail(220);
    if (t->restrict != nullptr && slot_count(t->restrict->slots[kRestrictValues]) > 0) return fail(221);
  }
  // 7. Effects.
  m.directDesign = stmt_flag(model, kDirect);
  int running = 2;
  m.widestEffect = 1;
  int responseDf = 0;
  if (!m.directDesign && nEffects > 0) {
    m.effectCount = nEffects;
    // The effects outlive the analysis: a later RUN group of CONTRAST
    // statements alone tests them against the fit still held.
    if (m.effects != nullptr) vmfree_handler(t->procPool, m.effects, 0, 0);
    if (m.valuedLevels != nullptr) vmfree_handler(t->procPool, m.valuedLevels, 0, 0);
    m.effects = static_cast<TbfEffect*>(tbf_alloc(t->procPool, sizeof(TbfEffect) * static_cast<double>(nEffects)));
    int valuedTotal = 0;
    for (int k = 0; k < nEffects; ++k) valuedTotal += effects[k]->valued_count;
    m.valuedLevels = static_cast<int16_t*>(tbf_alloc(t->procPool, 2.0 * std::max(valuedTotal, 1)));
    if (m.effects == nullptr || m.valuedLevels == nullptr) return kExitMemory;
    bool responseSeen = false;
    int valuedAt = 0;
    for (int k = 0; k < nEffects; ++k) {
      ParsedEffect* e = effects[k];
      TbfEffect& info = m.effects[k];
      info.effect = e;
      info.valued = valuedAt;
      int df = 1;
      if (m.loglinear && !e->response) return fail(18);
      if (e->response) {
        // The response design is worked out once, at the first effect with _RESPONSE_, and
        // responseDf then serves the later ones. The same call sets m.g, which the column table
        // below needs.
        if (!responseSeen) {
          responseSeen = true;
          m.responseEffect = e;
          if (const int rc = response_design_size(t, &responseDf); rc != 0) return rc;
          const int kind = m.kind;
          if (t->r > 1 && (kind == kFnMarginals || kind == kFnLogits || kind == kFnClogits || kind == kFnAlogits) &&
              levels_differ(t) && t->printing && t->manager != nullptr) {
            OtbArgument note[] = {otb_int(371, 1), otb_address(577, kOtbHandle, otbmsg(0, 25)), otb_char(273, 'c')};
            tbf_call(t->manager, kOtbNote, 3, note);
          }
        }
        // The response part is the starting factor, and the variables below multiply it:
        // responseDf 2 crossed with a variable of 3 levels gives 2 * 2 = 4.
        df = responseDf;
        m.sharedColumns = 1;
      }
      // True for a response variable, which may not appear by name in a MODEL effect. Factor
      // positions have no record and pass.
      auto check = [&](int16_t index) {
        const int rec = record_of(t, index);
        return rec >= 0 && rec < t->r;
      };
      for (int i = 0; i < e->crossed_count; ++i) {
        if (check(e->crossed_list[i])) return fail(11);
        const int rec = record_of(t, e->crossed_list[i]);
        if (rec >= 0 && t->vars[rec].levelCount > 1) df *= t->vars[rec].levelCount - 1;
      }
      for (int i = 0; i < e->nested_count; ++i) {
        if (check(e->nested_list[i])) return fail(11);
        const int rec = record_of(t, e->nested_list[i]);
        if (rec >= 0) df *= t->vars[rec].levelCount;
      }
      for (int i = 0; i < e->valued_count; ++i) {
        EffectValue& v = e->valued_list[i];
        if (check(v.variable)) return fail(11);
        const int rec = record_of(t, v.variable);
        const TbfLevel* l = nullptr;
        if (rec >= 0) {
          const TbfVariable& var = t->vars[rec];
          l = lookup(v.text, var.type, var.displayWidth, var.leadingBlanks, var.levels);
          if (l == nullptr) {
            xpmlog(232, 26, static_cast<int>(var.nameLength), var.name);
            return kExitSetup;
          }
        }
        // The level positions of all effects lie end to end in one array, and info.valued is where
        // this effect's part starts. Entries without a record store 0, so that the positions keep
        // step with valued_list.
        m.valuedLevels[valuedAt++] = static_cast<int16_t>(l != nullptr ? l->position : 0);
      }
      info.df = df;
      running += df;
      m.widestEffect = std::max(m.widestEffect, df);
    }
    m.responseDf = responseDf;
  }
  // The effect column table.
  const int nColumns = std::max(nEffects, 1) + 1;
  // The table is kept between analyses and replaced only when it is too small.
  if (m.effectColumns == nullptr || m.effectColumnsCap < nColumns) {
    m.effectColumns = static_cast<TbfEffectColumns*>(tbf_alloc(t->procPool, sizeof(TbfEffectColumns) * static_cast<double>(nColumns)));
    if (m.effectColumns == nullptr) return kExitMemory;
    m.effectColumnsCap = nColumns;
  }
  m.gInt = static_cast<int32_t>(m.g);
  if (!m.directDesign) {
    // Columns are numbered from 1, and the first gInt are set aside for the intercept even when
    // the model has none. With gInt = 2 and effects of 1 and 3 degrees of freedom, the first
    // effect has columns 3 to 4 and the second 5 to 10, so c is 10.
    running = m.gInt > 1 ? m.gInt + 1 : 2;
    for (int k = 0; k < m.effectCount; ++k) {
      const int count = m.effects[k].df * m.gInt;
      m.effectColumns[k].first = running;
      m.effectColumns[k].count = count;
      running += count;
      m.widestEffect = std::max(m.widestEffect, count);
    }
    m.c = running - 1;
  }
  m.qOverG = m.gInt > 0 ? q / m.gInt : q;
  // 9. A design matrix given directly.
  if (m.directDesign) {
    t->intercept = 0;
    m.sharedColumns = 1;
    const int values = slot_count(model->slots[kModelMatrix]);
    const int rows = slot_count(model->slots[kModelRowEnds]);
    // The matrix holds one row for every function of every population: 2 populations with q = 2
    // need 4 rows.
    const int need = t->populationCount * q;
    if (rows != need) {
      xpmlog(232, 27, need, rows);
      return kExitSetup;
    }
    // The test for no rows has to come first, as it guards the division.
    if (rows == 0 || values % rows != 0) return fail(28);
    m.c = values / rows;
    // Every row as long as the others: a short row followed by a long one
    // can add up to an even total.
    const int16_t* rowEnds = slot_list<const int16_t>(model, kModelRowEnds);
    for (int k = 0; k < rows; ++k)
      if (rowEnds[k] - (k > 0 ? rowEnds[k - 1] : 0) != m.c) return fail(28);
    // More columns than rows could not be linearly independent.
    if (m.c > rows) {
      xpmlog(232, 29, rows, m.c);
      return kExitSetup;
    }
    const int groups = slot_count(model->slots[kModelGroupEnds]);
    m.effectCount = std::max(groups, 1);
    const int16_t* ends = slot_list<const int16_t>(model, kModelGroupEnds);
    int prev = 0;
    // The ends are running totals, so 1, 3 and 6 stand for groups of 1, 2 and 3 columns.
    for (int k = 0; k < groups; ++k) {
      m.widestEffect = std::max(m.widestEffect, ends[k] - prev);
      prev = ends[k];
    }
    if (groups == 0) m.widestEffect = m.c;
  }
  // 10. Parameters.
  const double P = m.sharedColumns ? static_cast<double>(m.c) : static_cast<double>(q) * m.c;
  if (P >= 2147483647.0) {
    xpmlog(232, 189, 2147483647);
    t->failure = 1;
    return kExitMemory;
  }
  m.P = static_cast<int32_t>(P);
  if (m.P > 99) xpmlog(232, 30, m.P);
  m.outPopVars = t->popCount > 0 ? t->popCount : t->s;
  m.R = t->restrict != nullptr ? slot_count(t->restrict->slots[kRestrictValues]) : 0;
  // 11. Number labels.
  {
    // One set of labels serves all tables, so n is the largest number that any requested table
    // shows. It stays 0 when none needs labels.
    int n = 0;
    if (t->cov) n = std::max(n, q);
    if (t->designTable) n = std::max(n, m.sharedColumns ? m.c : std::max(q, m.c));
    if (t->xpx || t->covb || t->corrb || (t->mlRequest && m.defaultLogits)) n = std::max(n, m.P);
    if (m.defaultLogits && t->profileTable) n = std::max(n, t->profileCount);
    if (tbf_number_labels(t, n) != 0) {
      xmemmsg(0);
      t->failure = 1;
      return kExitMemory;
    }
  }
  // 12. Work arrays.
  m.longestVector = std::max({t->cellCount, t->profileCount, q, m.interDim});
  const int r = std::max(t->profileCount, t->cellCount);
  const int R = m.R;
  const double order = static_cast<double>(m.P) + 1 + R;
  // Shared columns differ from function to function, so all q rows of a population are stored;
  // otherwise a single row serves every function.
  const double designSize = m.sharedColumns ? static_cast<double>(q) * m.c : m.c;
  struct Need {
    void** where;
    double elements;
    HostMemHandler* pool;
  };
  // Default logits need just one value per cell in H and no real scratch copy, while other kinds
  // keep r by interDim. The last entry is a packed triangle of order q + 1, 10 elements for q = 3.
  Need needs[] = {
      {reinterpret_cast<void**>(&m.design), designSize, t->groupPool},
      {reinterpret_cast<void**>(&m.designScratch1), designSize, t->groupPool},
      {reinterpret_cast<void**>(&m.designScratch2), designSize, t->groupPool},
      {reinterpret_cast<void**>(&m.p), static_cast<double>(m.longestVector), t->groupPool},
      {reinterpret_cast<void**>(&m.F), static_cast<double>(m.longestVector), t->groupPool},
      {reinterpret_cast<void**>(&m.Fscratch), static_cast<double>(m.longestVector), t->groupPool},
      {reinterpret_cast<void**>(&m.H), m.defaultLogits ? static_cast<double>(r) : static_cast<double>(r) * m.interDim,
       t->groupPool},
      {reinterpret_cast<void**>(&m.Hscratch), m.defaultLogits ? 1.0 : static_cast<double>(r) * m.interDim,
       t->groupPool},
      {reinterpret_cast<void**>(&m.wstar), (static_cast<double>(q) + 2) * (q + 1) / 2, t->groupPool},
  };
  for (const Need& n : needs) {
    // Sizes are kept as doubles up to this point, so a product too large for an int is caught here
    // instead of wrapping.
    if (n.elements * 8 >= 2147483647.0) {
      xpmlog(232, 190);
      t->failure = 1;
      return kExitMemory;
    }
    *n.where = tbf_alloc(n.pool, 8 * std::max(n.elements, 1.0));
    if (*n.where == nullptr) {
      xmemmsg(0);
      t->failure = 1;
      return kExitMemory;
    }
  }
  // The result is tested for null further down, together with A and refDiag.
  m.status = static_cast<char*>(tbf_alloc(t->groupPool, std::max(order, static_cast<double>(q) + 1) + 1));
  // A is a packed triangle of order P + 1 + R, and its size in bytes must stay below the same
  // limit as the arrays above: order 4 takes 10 elements or 80 bytes.
  if (order * (order + 1) / 2 * 8 >= 2147483647.0) {
    xpmlog(232, 190);
    t->failure = 1;
    return kExitMemory;
  }
  m.A = static_cast<double*>(tbf_alloc(t->procPool, 8 * order * (order + 1) / 2));
  m.refDiag = static_cast<double*>(tbf_alloc(t->procPool, 8 * std::max(order, static_cast<double>(q) + 1)));
  if (m.A == nullptr || m.refDiag == nullptr || m.status == nullptr) {
    xmemmsg(0);
    t->failure = 1;
    return kExitMemory;
  }
  // Needed only with restrictions, and not when ML runs with nogls set. The size is P(P + 1)/2 +
  // R(R + 5)/2, so P = 3 and R = 1 give 6 + 3 = 9 elements.
  if (R > 0 && !(t->mlRequest && t->nogls)) {
    m.restrictWork = static_cast<double*>(
        tbf_alloc(t->procPool, 8 * std::max(((m.P + 1.0) * m.P + (R + 5.0) * R) / 2, 1.0)));
    if (m.restrictWork == nullptr) {
      xmemmsg(0);
      t->failure = 1;
      return kExitMemory;
    }
  }
  // The response variables occupy the first r records; each variable after them gets one element
  // per level, and at least one.
  for (int k = t->r; k < t->varCount; ++k) {
    t->vars[k].indicator =
        static_cast<double*>(tbf_alloc(t->groupPool, 8.0 * std::max<int>(t->vars[k].levelCount, 1)));
    if (t->vars[k].indicator == nullptr) return kExitMemory;
  }
  if (t->ipfRequested) {
    m.fitted = static_cast<double*>(tbf_alloc(t->procPool, 8.0 * std::max(t->cellCount, 1)));
    if (m.fitted == nullptr) return kExitMemory;
  }
  // responseDf is above 0 only if some effect involves _RESPONSE_, so other models get no response
  // design.
  if (m.responseDf > 0) {
    m.responseRows = q + 1;
    m.responseDesign = static_cast<double*>(tbf_alloc(t->groupPool, 8.0 * m.responseDf * (q + 2)));
    if (m.responseDesign == nullptr) return kExitMemory;
  }
  // 13. RESTRICT.
  if (t->restrict != nullptr) {
    const double* parms = slot_list<const double>(t->restrict, kRestrictParms);
    // Without an intercept the statement's parameter numbers start at the first effect, while P
    // still counts the columns set aside for the intercept. With shared columns, gInt = 1 and P =
    // 6, number 5 is accepted and number 6 is refused, since 6 + 1 > 6.
    const int shift = !t->intercept && !m.directDesign ? (m.sharedColumns ? m.gInt : q) : 0;
    for (int k = 0; k < R; ++k)
      if (static_cast<int>(parms[k]) + shift > m.P) return fail(174);
  }
  // 14. Parameter names.
  if (!t->nopredvar && !m.directDesign && m.kind != kFnRead && (t->design == nullptr || m.loglinear)) {
    if (const int rc = tbf_parameter_names(t); rc != 0) return rc;
  }
  // 15. Output data sets.
  return tbfout(t, rerun);
}
