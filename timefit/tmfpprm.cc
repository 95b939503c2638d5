// The plot request of one plot statement: its switches, the percent list
// of the probability axis with its window, the axis bounds and tick counts,
// the reference lines with their labels, the label positions, the rows and
// columns of plots and the settings of the nonparametric estimates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "timefit/tmfpint.h"

namespace tmfp {

namespace {

using stmtslot::count;
using stmtslot::flag;
using stmtslot::given;
using stmtslot::number;

// A list slot is given when it holds entries (the parser fills lists
// without marking the slot).
bool list_given(const ParsedStatement* s, int k) {
  // Number and text lists count as given only with entries and a non-null pointer; other kinds go
  // by the slot's state. numbers() and texts() rely on this before they touch slot.list.
  if (s == nullptr) return false;
  const OptionSlot& slot = s->slots[k];
  if (slot.kind == kSlotNumbers || slot.kind == kSlotTexts) return slot_count(slot) > 0 && slot.list != nullptr;
  return slot.state != 0;
}

// The values of a number-list slot (or the one number of a number slot).
std::vector<double> numbers(const ParsedStatement* s, int k) {
  std::vector<double> v;
  if (!list_given(s, k)) return v;
  const OptionSlot& slot = s->slots[k];
  // A slot holding one number gives a vector of length one, so callers treat a single value and a
  // list alike.
  if (slot.kind == kSlotNumber) {
    v.push_back(slot_number(slot));
    return v;
  }
  const auto* d = static_cast<const double*>(slot.list);
  for (int i = 0; i < slot_count(slot) && d != nullptr; ++i) v.push_back(d[i]);
  return v;
}

// The texts of a text or text-list slot, trailing blanks dropped.
std::vector<std::string> texts(const ParsedStatement* s, int k) {
  std::vector<std::string> v;
  if (!list_given(s, k)) return v;
  const OptionSlot& slot = s->slots[k];
  const auto* t = static_cast<const char*>(slot.list);
  if (t == nullptr) return v;
  if (slot.kind == kSlotNumbers) {
    // Levels of a numeric response given as numbers: their shortest text.
    const auto* d = static_cast<const double*>(slot.list);
    for (int i = 0; i < slot_count(slot); ++i) {
      char field[32];
      // Fifteen significant digits keep 0.1 as "0.1" instead of exposing its binary tail, so the
      // text can match a level's name.
      std::snprintf(field, sizeof field, "%.15g", d[i]);
      v.emplace_back(field);
    }
  } else if (slot.kind == kSlotTexts) {
    const int w = std::max<int>(1, slot.width);
    for (int i = 0; i < slot_count(slot); ++i) {
      // Entries lie back to back in fields of w bytes without terminators. The explicit length 2
      // in the search makes the NUL count as padding beside the blank. An all-blank entry becomes
      // an empty string but is still pushed, so the number of texts stays equal to the number of
      // entries.
      std::string one(t + static_cast<size_t>(i) * w, static_cast<size_t>(w));
      one.erase(one.find_last_not_of(" \0", std::string::npos, 2) + 1);
      v.push_back(one);
    }
  } else {
    // For a single text the slot's count is its length in characters, not a number of entries.
    v.emplace_back(t, static_cast<size_t>(std::max<int>(0, slot_count(slot))));
  }
  return v;
}

// Reference lines of one axis with their labels: the lines are dropped
// when the labels do not match them.
void reference_lines(const ParsedStatement* s, int values, int labels, int single_msg, int list_msg, int dropped_msg,
                     std::vector<double>* v, std::vector<std::string>* text, std::vector<const char*>* ptrs) {
  *v = numbers(s, values);
  // Lines without labels are valid: ptrs stays empty and the caller then passes a null label
  // array.
  if (v->empty() || !list_given(s, labels)) return;
  *text = texts(s, labels);
  const bool single = s->slots[labels].kind != kSlotTexts || slot_count(s->slots[labels]) == 1;
  // One label against several lines has its own message; other mismatches fall to the test below.
  // With three lines, one label logs single_msg and two labels log list_msg; both cases drop the
  // lines.
  if (single && text->size() == 1 && v->size() != 1) {
    xpmlog(tmfg::kSet, single_msg);
    xpmlog(tmfg::kSet, dropped_msg);
    v->clear();
    text->clear();
    return;
  }
  if (text->size() != v->size()) {
    xpmlog(tmfg::kSet, list_msg);
    xpmlog(tmfg::kSet, dropped_msg);
    v->clear();
    text->clear();
    return;
  }
  // These pointers refer to the strings inside *text, so that vector must outlive them and must
  // not change afterwards. They are appended, so ptrs has to be empty on entry.
  for (auto& t : *text) ptrs->push_back(t.c_str());
}

// A label position kept within 1..hi, else 1 after a message.
int label_position(const ParsedStatement* s, int k, int hi, int msg) {
  // The cast truncates before the range test: with hi = 6, a value of 6.7 is taken as 6, while 0.5
  // becomes 0 and gets the message.
  const int v = static_cast<int>(number(s, k, 1));
  if (v >= 1 && v <= hi) return v;
  xpmlog(tmfg::kSet, msg);
  return 1;
}

// NROWS= or NCOLS=: at least 1 and whole; 0 after a message.
int plot_count(const ParsedStatement* s, int k, int below_msg, int whole_msg) {
  if (!given(s, k)) return 1;
  const double v = number(s, k, 1);
  // The lower bound is tested first, so 0.5 is reported as too small and 2.5 as not whole. The 0
  // returned is the signal on which tmfpprm stops.
  if (v < 1) {
    xpmlog(tmfg::kSet, below_msg);
    return 0;
  }
  if (v != std::floor(v)) {
    xpmlog(tmfg::kSet, whole_msg);
    return 0;
  }
  return std::max(1, static_cast<int>(v));
}

}  // namespace

int tmfpprm(PlotRun& r) {
  const ParsedStatement* s = r.st;
  const TmfPlotModel& m = r.model;
  TmfPlot& p = r.plot;
  TmfGraphState& g = r.gs;
  // The flag follows the model's kind, not its procedure: a kind 1 model with procedure 0 takes
  // the dosres branches and has its plot kind forced to 2 there.
  r.timefit = m.kind == 0;
  const bool dosres = m.kind == 1;
  const double missing = qor_missing_value('.');

  // Switches.
  g.insetFollows = s->next != nullptr && std::strncmp(s->next->keyword, "INSET", 5) == 0;
  p.inborder = flag(s, kFInborder);
  p.noconf = flag(s, kFNoconf);
  p.grid = !flag(s, kFNogrid);
  p.noframe = flag(s, kFNoframe);
  p.novtick = flag(s, kFNovtick);
  p.novlabel = flag(s, kFNovlabel);
  p.nohtick = flag(s, kFNohtick);
  p.nohlabel = flag(s, kFNohlabel);
  p.minor_log_grid = flag(s, kFMinorLogGrid);
  p.rotate = r.timefit && flag(s, kFRotate);
  p.nofit = flag(s, kFNofit);
  p.nodata = flag(s, kFNodata);
  p.hcl = r.timefit && flag(s, kFHcl);
  p.censored_row = r.timefit && !flag(s, kFNocenplot) && (m.form == kFormCensored || m.form == kFormEvents);
  if (p.censored_row) {
    p.ccenbin = flag(s, kFCcenbin);
    // Either bin switch replaces the separate row of censored values, and kFCcenbin implies
    // cenbin. Both are read only when that row would otherwise be drawn.
    p.cenbin = flag(s, kFCenbin) || p.ccenbin;
    if (p.cenbin) p.censored_row = false;
  }
  p.inset_requested = !flag(s, kFNoinset) && g.insetFollows;
  r.ppout = flag(s, kFPpout);
  r.itprintem = flag(s, kFItprintem);
  r.printprobs = flag(s, kFPrintprobs);
  r.polish = !flag(s, kFNopolish);
  if (dosres) {
    const bool lpred = flag(s, kFLpred);
    p.lpred_class = lpred && m.form == kFormClass;
    // The first switch set wins, in the order linear predictor, predicted probability, inverse
    // plot, cumulative probability; 0 means none was set.
    p.plot_kind = lpred ? 1 : flag(s, kFPredp) ? 2 : flag(s, kFIpp) ? 3 : flag(s, kFCdf) ? 19 : 0;
    // TIMEFIT's plot of an events/trials response: the predicted
    // probability against the covariate.
    if (m.procedure == 0) p.plot_kind = 2;
  }

  // CONFIDENCE=: the level of the limits drawn on this plot. A level of 0
  // or 1 would draw no band or an unbounded one: the model's level stays.
  p.band_alpha = 0;
  r.confidence_given = false;
  if (given(s, kConfidence)) {
    const double c = number(s, kConfidence, 0);
    if (c > 0 && c < 1) {
      // A level of 0.9 is stored as alpha 0.1. The flag makes fiducial_critical compute a critical
      // value at this level instead of using the dose tables' value.
      p.band_alpha = 1 - c;
      r.confidence_given = true;
    } else {
      xpmlog(tmfg::kSet, 556, (1 - m.alpha) * 100);
    }
  }

  // Settings of the estimates.
  r.tol_prob = number(s, kTolProb, missing);
  r.max_item = static_cast<int>(number(s, kMaxItem, 1000));
  r.max_item_print = static_cast<int>(number(s, kMaxItemPrint, 10));
  r.tol_like = number(s, kTolLike, 1e-8);
  r.np_intervals = static_cast<int>(number(s, kNpIntervals, 0));
  r.simul_a = number(s, kSimulLower, missing);
  r.simul_b = number(s, kSimulUpper, missing);

  p.annotate_on = stmtslot::data_set(s, kAnnotate) != nullptr;
  p.annotate_data = stmtslot::data_set(s, kAnnotate);

  // The probability axis of TIMEFIT.
  if (r.timefit && m.form != kFormEvents) {
    r.pct_lower_given = given(s, kPctLower);
    r.pct_upper_given = given(s, kPctUpper);
    r.pct_lower = number(s, kPctLower, 0);
    r.pct_upper = number(s, kPctUpper, 0);
    // Equal bounds are refused as well as reversed ones, and both are dropped together; a bound
    // given alone is kept.
    if (r.pct_lower_given && r.pct_upper_given && !(r.pct_upper > r.pct_lower)) {
      xpmlog(tmfg::kSet, 134);
      r.pct_lower_given = r.pct_upper_given = false;
    }
    r.pct_list_given = list_given(s, kPctList);
    // The default list counts only when the statement has no list of its own; both then go through
    // the same checks.
    r.def_pct_list_given = !r.pct_list_given && list_given(s, kDefPctList);
    if (r.pct_list_given || r.def_pct_list_given) {
      const std::vector<double> v = numbers(s, r.pct_list_given ? kPctList : kDefPctList);
      const int k = static_cast<int>(v.size());
      if (k < 2) {
        xpmlog(tmfg::kSet, 135);
        return 1;
      }
      for (int i = 0; i < k; ++i)
        if (v[i] < 1e-6 || v[i] > 99.999999 || (i > 0 && !(v[i] > v[i - 1]))) {
          xpmlog(tmfg::kSet, 136);
          return 1;
        }
      // The extra entry at each end leaves room for a bound outside the list and puts the listed
      // values at 1..k. For 5 50 95 the array is 1e-6, 5, 50, 95, 99.999999 and the window is
      // 1..3.
      r.pct.assign(1, 1e-6);
      r.pct.insert(r.pct.end(), v.begin(), v.end());
      r.pct.push_back(99.999999);
      g.pctFirstIndex = g.pctLowLimit = 1;
      g.pctLastIndex = g.pctHighLimit = k;
      if (r.pct_lower_given) {
        // A bound below the first listed value takes the spare entry 0 and widens the limit too.
        // Otherwise it overwrites the largest entry not above it: with 5 50 95, a bound of 1 gives
        // index 0, while 10 replaces the 5 at index 1.
        if (r.pct_lower < r.pct[1]) {
          r.pct[0] = r.pct_lower;
          g.pctFirstIndex = g.pctLowLimit = 0;
        } else {
          int at = 0;
          for (int j = 1; j <= k + 1; ++j)
            if (r.pct[j] <= r.pct_lower) at = j;
          r.pct[at] = r.pct_lower;
          g.pctFirstIndex = at;
        }
      }
      // The mirror image at the top, working on the list as the lower bound left it. With 5 50 95,
      // a bound of 80 replaces the 95 at index 3, and 97 goes into the spare entry 4.
      if (r.pct_upper_given) {
        if (r.pct_upper > r.pct[k]) {
          r.pct[k + 1] = r.pct_upper;
          g.pctLastIndex = g.pctHighLimit = k + 1;
        } else {
          int at = k + 1;
          for (int j = k; j >= 0; --j)
            if (r.pct[j] >= r.pct_upper) at = j;
          r.pct[at] = r.pct_upper;
          g.pctLastIndex = at;
        }
      }
    } else {
      r.pct = {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 0.0001, 0.001, 0.01, 0.1, 0.2, 0.5, 1,      2,       5,
               10,    20,   30,   40,   50,   60,   70,     80,    90,   95,  99,  99.9, 99.99, 99.999, 99.9999};
      const int last = static_cast<int>(r.pct.size()) - 1;
      // The default window runs from 0.1 (index 9) to 99 (index 25), with the high limit at 99.9
      // (index 26). These indices depend on the table above and must move with it.
      g.pctFirstIndex = g.pctLowLimit = 9;
      g.pctLastIndex = 25;
      g.pctHighLimit = 26;
      // Bounds overwrite a neighbour as in the list case, but only the window's indices move, not
      // the limits. A lower bound of 0.3 replaces 0.2 at index 10; an upper bound of 97 replaces
      // 99 at index 25.
      if (r.pct_lower_given) {
        int at = 0;
        for (int j = 1; j <= last; ++j)
          if (r.pct[j] <= r.pct_lower) at = j;
        r.pct[at] = r.pct_lower;
        g.pctFirstIndex = at;
      }
      if (r.pct_upper_given) {
        int at = last;
        for (int j = last - 1; j >= 0; --j)
          if (r.pct[j] >= r.pct_upper) at = j;
        r.pct[at] = r.pct_upper;
        g.pctLastIndex = at;
      }
    }
  }

  // Horizontal axis.
  const bool log_h = (r.timefit && m.log_response) || (dosres && m.dose_transform != 0);
  if (list_given(s, kHaxis)) {
    const std::vector<double> v = numbers(s, kHaxis);
    // On a logarithmic axis the list is refused with a message, and the separate bounds and tick
    // count are not consulted either.
    if (log_h) {
      xpmlog(tmfg::kSet, 163);
    } else if (!v.empty()) {
      // Only the first value, the last value and the count matter: 0 2 10 gives two intervals over
      // 0 to 10, so linear_axis puts the middle tick at 5.
      r.h_intervals = static_cast<int>(v.size()) - 1;
      r.h_lower = v.front();
      r.h_lower_given = true;
      if (v.size() == 1) {
        // A single value fixes just the lower bound; the tick count is not marked as given, so the
        // scaling may still choose the step.
        r.h_intervals = 4;
      } else {
        r.h_upper = v.back();
        r.h_upper_given = r.h_ticks_given = true;
      }
    }
  } else {
    r.h_lower_given = given(s, kHlower);
    r.h_upper_given = given(s, kHupper);
    r.h_lower = number(s, kHlower, 0);
    r.h_upper = number(s, kHupper, 0);
    if (r.h_lower_given && r.h_upper_given && !(r.h_upper > r.h_lower)) {
      xpmlog(tmfg::kSet, 165);
      r.h_lower_given = r.h_upper_given = false;
    }
    if (given(s, kNhtick)) {
      // n ticks make n - 1 intervals. One tick gives 0, which linear_axis replaces by 4.
      r.h_intervals = static_cast<int>(number(s, kNhtick, 5)) - 1;
      r.h_ticks_given = true;
    }
  }
  // Vertical axis (DOSRES; TIMEFIT's is the probability axis).
  if (list_given(s, kVaxis)) {
    const std::vector<double> v = numbers(s, kVaxis);
    if (!v.empty()) {
      r.v_intervals = static_cast<int>(v.size()) - 1;
      r.v_lower = v.front();
      r.v_lower_given = true;
      if (v.size() == 1) {
        r.v_intervals = 4;
      } else {
        r.v_upper = v.back();
        r.v_upper_given = r.v_ticks_given = true;
      }
    }
  } else {
    // The order of these bounds is not tested here: a vertical probability axis is checked below,
    // and tmfppdt rejects a reversed dose axis.
    r.v_lower_given = dosres && given(s, kVlower);
    r.v_upper_given = dosres && given(s, kVupper);
    r.v_lower = number(s, kVlower, 0);
    r.v_upper = number(s, kVupper, 0);
    if (given(s, kNvtick)) {
      r.v_intervals = static_cast<int>(number(s, kNvtick, 5)) - 1;
      r.v_ticks_given = true;
    }
  }
  // DOSRES probability bounds.
  if (dosres && p.plot_kind != 1) {
    // The references let one set of checks edit whichever axis carries the probability: vertical
    // for kinds 2 and 19, horizontal otherwise.
    const bool vertical = p.plot_kind == 2 || p.plot_kind == 19;
    bool& lo_given = vertical ? r.v_lower_given : r.h_lower_given;
    bool& hi_given = vertical ? r.v_upper_given : r.h_upper_given;
    double& lo = vertical ? r.v_lower : r.h_lower;
    double& hi = vertical ? r.v_upper : r.h_upper;
    int& intervals = vertical ? r.v_intervals : r.h_intervals;
    // The bound stays marked as given after clamping, so 0 becomes a fixed end of the axis; the
    // requested interval count is discarded with the old value.
    if (lo_given && lo < 0) {
      xpmlog(tmfg::kSet, 166);
      lo = 0;
      intervals = 4;
    }
    if (hi_given && hi > 1) {
      xpmlog(tmfg::kSet, 167);
      hi = 1;
      intervals = 4;
    }
    // This follows the clamps because they can reverse the bounds: 1.5 to 2 becomes 1.5 to 1, and
    // the axis falls back to 0 to 1.
    if (lo_given && hi_given && hi < lo) {
      xpmlog(tmfg::kSet, 168);
      lo = 0;
      hi = 1;
      intervals = 4;
    }
  }
  p.cframe_given = stmtslot::given(s, tmfg::kCframe);
  // Code 4, the default, selects tmfmkm, the mean of the product-limit estimates before and after
  // a failure, as does any code outside 0 to 3.
  if (r.timefit) r.positions = static_cast<int>(number(s, kPpos, 4));
  p.position = tmf_position_routine(r.positions);
  // Provisional for kind 1 models: tmfppdt sets it again, to true for the inverse plot, whose
  // horizontal axis is the probability.
  p.uniform_h = !(dosres && m.dose_transform != 0);

  // Reference lines.
  reference_lines(s, kVref, kVrefLabels, 152, 154, 153, &r.vref, &r.vref_text, &r.vref_labels);
  reference_lines(s, kHref, kHrefLabels, 155, 156, 153, &r.href, &r.href_text, &r.href_labels);
  p.vref = r.vref.empty() ? nullptr : r.vref.data();
  p.vref_count = static_cast<int>(r.vref.size());
  p.vref_labels = r.vref_labels.empty() ? nullptr : r.vref_labels.data();
  // Meeting the fitted curve needs a curve, so NOFIT switches this off.
  p.vref_meets_fit = flag(s, kFVrefIntersect) && !p.nofit;
  p.href = r.href.empty() ? nullptr : r.href.data();
  p.href_count = static_cast<int>(r.href.size());
  p.href_labels = r.href_labels.empty() ? nullptr : r.href_labels.data();
  p.href_meets_fit = flag(s, kFHrefIntersect) && !p.nofit;
  p.href_label_pos = label_position(s, kHrefLabPos, 6, 157);
  p.vref_label_pos = label_position(s, kVrefLabPos, 2, 158);
  // Called for its range message alone; the returned position is not kept.
  if (dosres) label_position(s, kThreshLabPos, 2, 254);

  p.rows = plot_count(s, kNrows, 159, 160);
  if (p.rows == 0) return 1;
  p.columns = plot_count(s, kNcols, 161, 162);
  if (p.columns == 0) return 1;

  // DOSRES with a CLASS response: the LEVEL= list.
  if (dosres && m.form == kFormClass) {
    const std::vector<std::string> v = texts(s, kLevel);
    // Each name gets a 17-byte cell, at most 16 characters copied over zeros, so it is always
    // terminated. The contiguous cells are what allows the cast to an array of char[17] below.
    r.level_names.assign(v.size() * 17, '\0');
    for (size_t i = 0; i < v.size(); ++i) std::memcpy(&r.level_names[i * 17], v[i].data(), std::min<size_t>(16, v[i].size()));
    p.level_count = static_cast<int>(v.size());
    p.levels = p.level_count > 0 ? reinterpret_cast<const char (*)[17]>(r.level_names.data()) : nullptr;
    // An empty list is not an error, but dosres_curves then finds no requested level and draws no
    // fitted curve.
    if (p.level_count == 0) xpmlog(tmfg::kSet, 555);
  }
  // The pointer is taken only now because the insertions above may have moved the vector's
  // storage.
  if (!r.pct.empty()) {
    p.pct = r.pct.data();
    p.pct_count = static_cast<int>(r.pct.size());
  }
  return 0;
}

}  // namespace tmfp
