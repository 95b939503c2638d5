// Parameter labels and names. Every design column stands for class levels of
// the variables of its effect: crossed variables by levels 1 to L-1 (the
// last level is the deviation reference), nested variables by all their
// levels, _RESPONSE_ by the function number or, in the log-linear
// formulation, by the levels of the response-design effect. The columns of
// an effect follow the order of the design builder (tbfbldx): nested
// variables slowest (the first of them fastest among them), then the
// response design, then the crossed variables (the last fastest). The table
// of parameter names gives each parameter a row: the effect text, its level
// labels and, when every function has its own parameters, the function
// number.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"
#include "frame/strings.h"

using namespace tbfs;

namespace {

// The labels of one design column: texts in label-matrix row order.
using Labels = std::vector<std::string>;

// An odometer over digits with the given largest values; `fastest_last`
// advances the last digit first, otherwise the first.
class Odometer {
 public:
  // at_ takes its size from max_, not from the moved-from argument, so max_ must stay declared
  // before at_.
  Odometer(std::vector<int> largest, bool fastestLast) : max_(std::move(largest)), at_(max_.size(), 0), last_(fastestLast) {}
  const std::vector<int>& at() const { return at_; }
  // A variable without levels gives a largest value of -1 and thus no combination. Callers test
  // this before their do-while loops, whose body runs once before next() is asked. No digits at
  // all is not empty: it is the single combination of nothing.
  bool empty() const {
    return std::any_of(max_.begin(), max_.end(), [](int x) { return x < 0; });
  }
  // Counts up with carry. With largest values {1, 2} and the last digit fastest, the states are
  // 00, 01, 02, 10, 11, 12; then every digit is back at 0 and the result is false.
  bool next() {
    const int n = static_cast<int>(max_.size());
    for (int s = 0; s < n; ++s) {
      const int k = last_ ? n - 1 - s : s;
      if (at_[static_cast<size_t>(k)] < max_[static_cast<size_t>(k)]) {
        ++at_[static_cast<size_t>(k)];
        return true;
      }
      at_[static_cast<size_t>(k)] = 0;
    }
    return false;
  }

 private:
  std::vector<int> max_;
  std::vector<int> at_;
  bool last_;
};

// Two lookups: the effect's lists index effectRecords, whose entries index vars.
const TbfVariable& var_of(const TbfProc* t, int16_t index) { return t->vars[t->effectRecords[index]]; }

// Level texts lie in one block of 16-byte fields, so a 0-based position 2 starts at byte 32.
std::string level_text(const TbfVariable& v, int position) {
  return ::qor::field_text_trimmed(v.levelTexts + 16 * static_cast<size_t>(position), 16);
}

// Labels of the nested variables of an effect at a combination (first fastest).
Labels nested_labels(const TbfProc* t, const ParsedEffect* e, const std::vector<int>& at) {
  Labels out;
  for (int i = 0; i < e->nested_count; ++i) out.push_back(level_text(var_of(t, e->nested_list[i]), at[static_cast<size_t>(i)]));
  return out;
}

// Nested variables use all their levels, so 3 levels give the largest digit 2, and a variable with
// no level gives -1, which makes the odometer empty.
std::vector<int> nested_max(const TbfProc* t, const ParsedEffect* e) {
  std::vector<int> v;
  for (int i = 0; i < e->nested_count; ++i) v.push_back(var_of(t, e->nested_list[i]).levelCount - 1);
  return v;
}

// Levels 1 to L-1 become the 0-based digits 0 to L-2. A variable with fewer than two levels gets
// no digit: level counts 3, 1, 2 give {1, 0}.
std::vector<int> crossed_max(const TbfProc* t, const ParsedEffect* e) {
  std::vector<int> v;
  for (int i = 0; i < e->crossed_count; ++i) {
    const int L = var_of(t, e->crossed_list[i]).levelCount;
    if (L > 1) v.push_back(L - 2);
  }
  return v;
}

// Must skip the same variables as crossed_max, or k would pair digits with the wrong variables.
// For level counts 3, 1, 2 the digits {1, 0} name the second level of the first variable and the
// first level of the third.
Labels crossed_labels(const TbfProc* t, const ParsedEffect* e, const std::vector<int>& at) {
  Labels out;
  int k = 0;
  for (int i = 0; i < e->crossed_count; ++i) {
    const TbfVariable& v = var_of(t, e->crossed_list[i]);
    if (v.levelCount > 1) out.push_back(level_text(v, at[static_cast<size_t>(k++)]));
  }
  return out;
}

Labels valued_labels(const ParsedEffect* e) {
  Labels out;
  for (int i = 0; i < e->valued_count; ++i) out.push_back(::qor::field_text_trimmed(e->valued_list[i].text, 16));
  return out;
}

Labels join(Labels a, const Labels& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The labels of every design column of the model.
std::vector<Labels> column_labels(const TbfProc* t) {
  const TbfModel& m = t->m;
  std::vector<Labels> cols(static_cast<size_t>(m.c));
  // How many function numbers _RESPONSE_ runs through outside the response-design branch: with q =
  // 3 that is 1 to 3 in a log-linear model, otherwise 1 and 2, the last function being the
  // reference. With q = 1 and no log-linear model the digit becomes -1 and the effect gets no
  // labels.
  const int fnDigits = m.loglinear ? m.q : m.q - 1;
  auto fn_text = [](int i) { return std::to_string(i + 1); };
  const ParsedStatement* d = t->design;
  const bool loglinFx = m.loglinear && d != nullptr;
  for (int k = 0; k < m.effectCount; ++k) {
    const ParsedEffect* e = m.effects[k].effect;
    // The stored first column counts from 1, col from 0; end is one past the effect's last column.
    int col = m.effectColumns[k].first - 1;
    const int end = col + m.effectColumns[k].count;
    // The position advances even when nothing is stored, so surplus combinations are dropped
    // instead of running into the next effect's columns. Columns that are not reached keep empty
    // labels.
    auto put = [&](const Labels& l) {
      if (col < end) cols[static_cast<size_t>(col)] = l;
      ++col;
    };
    const Labels valued = valued_labels(e);
    Odometer nest(nested_max(t, e), false);
    if (nest.empty()) continue;
    do {
      const Labels nested = join(nested_labels(t, e, nest.at()), valued);
      // One run of columns per design effect, in list order. Within it the design effect's nested
      // levels move slowest, then its crossed levels, then the model effect's crossed levels. The
      // label texts are joined in another order: model crossed, design crossed, design nested,
      // model nested, valued.
      if (loglinFx && e->response) {
        auto** list = slot_list<ParsedEffect*>(d, kDesignEffects);
        for (int j = 0; j < slot_count(d->slots[kDesignEffects]); ++j) {
          const ParsedEffect* le = list[j];
          if (le->crossed_count + le->nested_count == 0) {
            put(nested);
            continue;
          }
          Odometer lnest(nested_max(t, le), false);
          if (lnest.empty()) continue;
          do {
            Odometer lcross(crossed_max(t, le), true);
            if (lcross.empty()) continue;
            do {
              Odometer mcross(crossed_max(t, e), true);
              if (mcross.empty()) continue;
              do {
                put(join(join(join(crossed_labels(t, e, mcross.at()), crossed_labels(t, le, lcross.at())),
                              nested_labels(t, le, lnest.at())),
                         nested));
              } while (mcross.next());
            } while (lcross.next());
          } while (lnest.next());
        }
        // In a do-while, continue still evaluates the condition, so this moves on to the next
        // nested combination; the same holds for the continues below.
        continue;
      }
      if (e->crossed_count == 0 && !e->response) {
        put(nested);
        continue;
      }
      std::vector<int> digits;
      // As the first digit of an odometer that turns the last one fastest, the function number is
      // the slowest. With q = 3, no log-linear model and one crossed variable of 3 levels, the
      // columns are function 1 levels 1 and 2, then function 2 levels 1 and 2.
      if (e->response) digits.push_back(fnDigits - 1);
      const std::vector<int> cm = crossed_max(t, e);
      digits.insert(digits.end(), cm.begin(), cm.end());
      Odometer cross(digits, true);
      if (cross.empty()) continue;
      do {
        std::vector<int> at = cross.at();
        Labels l;
        if (e->response) {
          const int fn = at.front();
          // Without the function digit, the rest lines up again with the digits of crossed_max, as
          // crossed_labels expects.
          at.erase(at.begin());
          l = crossed_labels(t, e, at);
          l.push_back(fn_text(fn));
        } else {
          l = crossed_labels(t, e, at);
        }
        put(join(l, nested));
      } while (cross.next());
    } while (nest.next());
  }
  return cols;
}

// Empty labels are skipped so that they leave no double blank: "a", "", "b" gives "a b".
std::string joined(const Labels& l) {
  std::string s;
  for (const std::string& x : l) {
    if (x.empty()) continue;
    if (!s.empty()) s += ' ';
    s += x;
  }
  return s;
}

std::string name_of(const ParsedEffect* e) { return std::string(e->name_text, static_cast<size_t>(e->name_length)); }

}  // namespace

// Works in two passes: first it finds each row's effect text and design column, then, with the
// widths known, it writes P rows of W characters. Returns 0, or kExitMemory with t->failure set.
int tbf_parameter_names(TbfProc* t) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int P = m.P;
  const int nameLimit = t->nameLen > 0 ? t->nameLen : 24;
  const std::vector<Labels> cols = column_labels(t);
  // Widths.
  int V = 0;
  for (const Labels& l : cols) V = std::max(V, static_cast<int>(joined(l).size()));
  // Digits of the largest function number, so q = 12 gives 2. It is 0, and the field is left out,
  // when the functions share parameters or there is only one.
  const int N = !m.sharedColumns && q > 1 ? static_cast<int>(std::floor(std::log10(q))) + 1 : 0;
  std::string interceptText;
  {
    const char* text = nullptr;
    int len = 0;
    if (wkread(232, 114, &text, &len) == 0 && text != nullptr) interceptText.assign(text, static_cast<size_t>(std::min(len, 21)));
  }
  // The effect text of every parameter row.
  std::vector<std::string> effectText(static_cast<size_t>(P));
  // -1 marks a row without a design column; its label field stays blank.
  std::vector<int> labelColumn(static_cast<size_t>(P), -1);
  // Parameter rows per design column: one per function unless the functions share the columns.
  const int mm = m.sharedColumns ? 1 : q;
  if (t->intercept) {
    const int count = m.gInt > 1 ? m.gInt : mm;
    for (int r = 0; r < count && r < P; ++r) {
      effectText[static_cast<size_t>(r)] = interceptText;
      labelColumn[static_cast<size_t>(r)] = m.sharedColumns ? r : 0;
    }
  }
  const ParsedStatement* d = t->design;
  m.responseFootnote = 0;
  for (int k = 0; k < m.effectCount; ++k) {
    const ParsedEffect* e = m.effects[k].effect;
    const int count = mm * m.effectColumns[k].count;
    const int first = mm * (m.effectColumns[k].first - 1);
    std::string name = name_of(e);
    std::vector<std::string> groupNames;
    std::vector<int> groupRows;
    if (e->response && d != nullptr) {
      const size_t at = tbf_response_position(name);
      const int listCount = slot_count(d->slots[kDesignEffects]);
      const int factors = slot_count(d->slots[kDesignNames]);
      // The effect keeps its own name, with the footnote flag set, when the position of _RESPONSE_
      // is not found or when there is neither a design effect nor exactly one factor to put in its
      // place.
      if (at == std::string::npos || (listCount == 0 && factors != 1)) {
        m.responseFootnote = 1;
      } else if (listCount > 0) {
        auto** list = slot_list<ParsedEffect*>(d, kDesignEffects);
        // Rows per combination of the model effect's nested levels.
        int combos = 1;
        for (int i = 0; i < e->nested_count; ++i) combos *= var_of(t, e->nested_list[i]).levelCount;
        const int perCombo = count / std::max(combos, 1);
        // All or nothing: one name over the limit discards the whole set, and every row falls back
        // to the effect's own name.
        bool fits = true;
        for (int j = 0; j < listCount; ++j) {
          std::string n = name;
          n.replace(at, 10, name_of(list[j]));
          if (static_cast<int>(n.size()) > nameLimit) fits = false;
          groupNames.push_back(n);
          int df = 1;
          const ParsedEffect* le = list[j];
          for (int i = 0; i < le->crossed_count; ++i) df *= std::max(var_of(t, le->crossed_list[i]).levelCount - 1, 0);
          for (int i = 0; i < le->nested_count; ++i) df *= var_of(t, le->nested_list[i]).levelCount;
          if (le->crossed_count + le->nested_count == 0) df = 1;
          // Rows of this design effect within one nested combination: its degrees of freedom times
          // the rows per response degree of freedom. With gInt at most 1, 10 rows per combination
          // and responseDf 5, effects of 2, 1 and 2 degrees of freedom take 4, 2 and 4 rows.
          groupRows.push_back(df * (perCombo / std::max(m.responseDf, 1)) * std::max(m.gInt, 1));
        }
        if (!fits) {
          m.responseFootnote = 1;
          groupNames.clear();
        }
      } else {
        const char* fname = slot_list<const char>(d, kDesignNames);
        const int w = d->slots[kDesignNames].width > 0 ? d->slots[kDesignNames].width : 32;
        std::string n = name;
        n.replace(at, 10, ::qor::field_text_trimmed(fname, w));
        if (static_cast<int>(n.size()) <= nameLimit) groupNames.push_back(n);
        else m.responseFootnote = 1;
      }
    }
    for (int r = 0; r < count && first + r < P; ++r) {
      std::string text = name;
      if (!groupNames.empty()) {
        if (groupRows.empty()) {
          text = groupNames.front();
        } else {
          int combos = 1;
          for (int i = 0; i < e->nested_count; ++i) combos *= var_of(t, e->nested_list[i]).levelCount;
          const int perCombo = count / std::max(combos, 1);
          // The groups start again at each nested combination. With group sizes 4, 2, 4, row 5
          // leaves 1 after the first group and so falls in the second; the last group takes
          // whatever remains.
          int within = perCombo > 0 ? r % perCombo : r;
          size_t g = 0;
          while (g + 1 < groupRows.size() && within >= groupRows[g]) within -= groupRows[g++];
          text = groupNames[g];
        }
      }
      effectText[static_cast<size_t>(first + r)] = text;
      // With separate parameters, q consecutive rows belong to one design column: for q = 2 and a
      // first column of 2, rows 0 and 1 of the effect take 0-based column 1, rows 2 and 3 column
      // 2.
      labelColumn[static_cast<size_t>(first + r)] =
          m.sharedColumns ? first + r : m.effectColumns[k].first - 1 + r / q;
    }
  }
  int E = 0;
  for (const std::string& s : effectText) E = std::max(E, static_cast<int>(s.size()));
  E = std::max(E, 1);
  // Each optional field brings one separating blank: E = 9, V = 5, N = 1 gives 9 + 6 + 2 = 17.
  const int W = E + (V > 0 ? 1 + V : 0) + (N > 0 ? N + 1 : 0);
  // The size is formed as a double so that the product cannot overflow an int before tbf_alloc
  // checks it. The block belongs to the group pool and goes with it in tbffree, which also clears
  // this pointer.
  m.parmNames = static_cast<char*>(tbf_alloc(t->groupPool, static_cast<double>(P) * W + 1));
  if (m.parmNames == nullptr) {
    xmemmsg(0);
    t->failure = 1;
    return kExitMemory;
  }
  // Rows are blank-padded fields without terminators; readers need the widths stored at the end.
  std::memset(m.parmNames, ' ', static_cast<size_t>(P) * W);
  for (int r = 0; r < P; ++r) {
    char* row = m.parmNames + static_cast<size_t>(r) * W;
    const std::string& et = effectText[static_cast<size_t>(r)];
    std::memcpy(row, et.data(), std::min<size_t>(et.size(), static_cast<size_t>(E)));
    const int lc = labelColumn[static_cast<size_t>(r)];
    if (V > 0 && lc >= 0 && lc < static_cast<int>(cols.size())) {
      const std::string lt = joined(cols[static_cast<size_t>(lc)]);
      std::memcpy(row + E + 1, lt.data(), std::min<size_t>(lt.size(), static_cast<size_t>(V)));
    }
    if (N > 0) {
      // The function number moves fastest, matching the division by q that chose the label column.
      const std::string fn = std::to_string(r % q + 1);
      // Right-aligned in the row's last N characters: for q = 12, function 3 is preceded by a
      // blank.
      std::memcpy(row + W - fn.size(), fn.data(), fn.size());
    }
  }
  m.parmNameWidth = W;
  m.effectWidth = E;
  m.levelWidth = V;
  m.functionWidth = N;
  return 0;
}
