// The lines display of multiple comparisons: levels sorted by decreasing
// mean, each stretch of means a method finds not significantly different
// marked with a common letter. Single-value methods use one least
// significant difference; the step-down methods (Duncan, SNK, REGWF,
// REGWQ) a critical range per stretch length (zmcrang).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfint.h"
#include "lmf/lmfmc.h"
#include "lmf/lmfmc_otb.h"

using namespace lmfmc;

namespace {

// Messages of set 183 per method.
struct LineTexts {
  int code;
  // Message numbers in set 183. line_print passes them to otbmsg or otbmsgs; the title message
  // also takes the dependent variable's name.
  int groupLabel, title, note;
  bool stepDown;
  int critLabel;  // 0: none
  int comp;
};

// critLabel is 0 exactly in the rows with stepDown set: those methods have a critical range per
// stretch length instead of one value to label, and line_print reads critLabel just for the
// others.
constexpr LineTexts kLineTexts[] = {
    {kMcDuncan, 119, 22, 23, true, 0, 70},  {kMcWaller, 125, 33, 34, false, 11, 68},
    {kMcSnk, 124, 31, 32, true, 0, 71},     {kMcT, 126, 35, 36, false, 11, 69},
    {kMcSmm, 127, 37, 25, false, 15, 75},   {kMcScheffe, 123, 29, 27, false, 13, 78},
    {kMcTukey, 120, 24, 25, false, 14, 74}, {kMcBon, 128, 38, 25, false, 11, 77},
    {kMcSidak, 129, 39, 25, false, 11, 76}, {kMcRegwf, 122, 28, 27, true, 0, 72},
    {kMcRegwq, 121, 26, 27, true, 0, 73},
};

const LineTexts& texts_of(int code) {
  for (const LineTexts& t : kLineTexts)
    if (t.code == code) return t;
  // An unlisted code falls back to the first row, which gives it Duncan's texts and its stepDown
  // setting.
  return kLineTexts[0];
}

// zmcletters advances its index before using it, so A at index 1 comes first and Z at index 0 is
// the twenty-sixth; after that the letters repeat.
constexpr char kAlphabet[] = "ZABCDEFGHIJKLMNOPQRSTUVWXY";
// Order in which columns 1 to 24 are tried for a new letter. Unused columns are squeezed out
// afterwards, so what counts is the relative position: 16 is taken first and 8 next, which puts a
// second overlapping letter to the left of the first.
constexpr int kPlacement[24] = {16, 8, 20, 12, 4, 22, 18, 14, 10, 6, 2, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1, 24};

// Corrected sum of squares of n values.
double css(const double* x, int n) {
  double s = 0, q = 0;
  for (int i = 0; i < n; ++i) {
    s += x[i];
    q += x[i] * x[i];
  }
  // For 3 and 5 this gives 34 - 64 / 2 = 2. n must not be 0; zmcstp passes at least two means.
  return q - s * s / n;
}

int text_length(const char* t, int n) {
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\0')) --n;
  return n;
}

// Lines output of one method; false when abandoned.
bool line_print(int code, McRequest* r, void* mgr) {
  const LineTexts& lt = texts_of(code);
  const int k = r->validCount;
  // zmcstp reads this from the request, so it has to be set before that call.
  r->stepDown = lt.stepDown ? 1 : 0;
  void* group = open_group(mgr, otbtxt(mc_method_name(code), -1), otbmsg(183, lt.groupLabel), "Method", 8);
  title3(mgr, otbmsgs(183, lt.title, r->depName));
  note(mgr, otbmsg(183, lt.note), 'c');
  // A zero return means there is no critical value to test with. The method then ends without its
  // table, and zmcline, which ignores the result, goes on to the next method.
  const bool ok = lt.stepDown ? zmcrang(code, r, mgr) != 0 : zmccrit(r, kMcLines, code) != 0;
  if (!ok) {
    zmcrprt(r, kMcLines, code, mgr);
    close_group(group);
    return false;
  }
  // Fills r->reach, the source of both the letters and the Eq columns. It compares means with the
  // ranges or minSigDiff, so it must follow the step that supplies them.
  zmcstp(code, r);

  void* factoid = make_object(mgr, "factoid", "MCLinesInfo", otbmsg(183, 130), "stat.LMF.SquashFact");
  if (code == kMcWaller) {
    factoid_entry(factoid, otbmsg(183, 116), r->kRatio, 8, 99);
    factoid_entry(factoid, otbmsg(183, 117), r->errorDf, 8, 99);
    factoid_entry(factoid, otbmsg(183, 9), r->mse, 12, 99);
    factoid_entry(factoid, otbmsg(183, 10), r->fValue, 7, 2);
  } else {
    factoid_entry(factoid, otbmsg(183, 12), r->alpha, 8, 99);
    factoid_entry(factoid, otbmsg(183, 117), r->errorDf, 8, 99);
    factoid_entry(factoid, otbmsg(183, 9), r->mse, 12, 99);
  }
  if (!lt.stepDown) {
    // Scheffe's critical value is labelled as the F value it is the root of.
    factoid_entry(factoid, otbmsg(183, lt.critLabel), code == kMcScheffe ? r->quantile * r->quantile : r->quantile,
                  8, 5);
    factoid_entry(factoid, otbmsg(183, code == kMcT ? 16 : 17), r->minSigDiff, 12, 99);
  }
  if (!r->balanced) factoid_entry(factoid, otbmsg(183, r->weightsDiffer ? 114 : 19), r->harmonicSize, 8, 99);
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);
  if (!r->balanced) note(mgr, otbmsg(183, r->weightsDiffer ? 113 : 18), 'c', 1);

  if (lt.stepDown && k > 1) {
    int width = 9, decimals = 99;
    if (code == kMcDuncan) {
      double largest = 0;
      for (int i = 0; i < k - 1; ++i) largest = std::max(largest, r->ranges[i]);
      zpsig(largest, 4, 20, &width, &decimals);
      // The column labels run up to k, so from 10 means on they need two characters.
      if (width == 1 && k > 9) width = 2;
    }
    std::vector<void*> labels(static_cast<size_t>(k - 1));
    // Label p - 2 stands over ranges[p - 2], the critical range of a stretch of p means.
    for (int p = 2; p <= k; ++p) labels[static_cast<size_t>(p - 2)] = otbtxts("%d", -1, p);
    void* rowLabel = otbmsg(183, code == kMcRegwf ? 42 : 43);
    OtbArgument m[] = {handle(339, otbtxt("stat.LMF.Range", -1)),
                       handle(138, otbtxt("MCLinesRange", -1)),
                       handle(296, otbmsg(183, 133)),
                       otb_address(389, kOtbDoubles, r->ranges),
                       otb_int(390, 1),
                       otb_address(409, kOtbHandles, &rowLabel),
                       otb_int(391, k - 1),
                       otb_address(399, kOtbHandles, labels.data()),
                       otb_int(392, k - 1),
                       text(105, "rf"),
                       otb_int(278, width),
                       otb_int(393, decimals),
                       handle(394, otbmsg(183, 41)),
                       otb_int(280, 0),
                       otb_char(397, ';'),
                       otb_int(419, 1)};
    qor_otb_call(mgr, kOtbMatrix, static_cast<int>(sizeof m / sizeof m[0]), m);
  }

  // A row for each mean and one between neighbours, so 3 means take 5 rows; a row is 24 letter
  // columns and a NUL.
  std::vector<char> grid(static_cast<size_t>(2 * k > 0 ? 2 * k - 1 : 1) * 25, '\0');
  auto rows = reinterpret_cast<char(*)[25]>(grid.data());
  r->letterIndex = 0;
  const int used = zmcletters(r->reach, k, &r->letterIndex, rows);
  if (used < 0) {
    note(mgr, otbmsg(183, 21), 'l');
    close_group(group);
    return false;
  }

  void* table = make_object(mgr, "data", "MCLines", otbmsg(183, 134));
  const char* comp = nullptr;
  int compLength = 0;
  wkread(183, lt.comp, &comp, &compLength);
  template_var(table, "comp", otb_string(0, comp == nullptr ? "" : comp, comp == nullptr ? 0 : compLength));
  template_var(table, "hlevel", text(0, r->effectName));
  std::vector<char> letters(static_cast<size_t>(used > 0 ? used : 1), ' ');
  for (int c = 0; c < used; ++c) {
    void* name = otbznms("Line%d", c + 1);
    OtbArgument a[6];
    int n = 0;
    a[n++] = otb_int(103, kOtbCharRef);
    a[n++] = handle(138, name);
    // The column is bound to the address of this element, whose value is set anew before each
    // emit_row. The vector must therefore not be resized once the columns are defined.
    a[n++] = otb_address(285, kOtbCell, &letters[static_cast<size_t>(c)]);
    a[n++] = otb_int(289, 1);
    a[n++] = handle(339, otbtxt("LINE", -1));
    qor_otb_call(table, kOtbColumn, n, a);
    if (c == 0) {
      template_var(table, "spans", handle(0, otbznms("Line%d", 1)));
      template_var(table, "spane", handle(0, otbznms("Line%d", used)));
    }
  }
  double mean = 0, count = 0;
  column(table, kOtbDouble, otbtxt("Mean", -1), &mean, 10, r->meanDecimals);
  column(table, kOtbDouble, otbtxt("N", -1), &count, 6, 99);
  const int lw = std::max(1, r->levelNameWidth);
  std::vector<char> level(static_cast<size_t>(lw), ' ');
  column(table, kOtbString, otbtxt("Level", -1), level.data(), lw);
  std::vector<int32_t> eq(static_cast<size_t>(k > 0 ? k : 1), 0);
  for (int s = 0; s < k; ++s) {
    const char* t = r->levelNames + 16 * s;
    void* name = otbznms("Eq%.*s", text_length(t, 16), t);
    OtbArgument a[] = {otb_int(103, kOtbInt), handle(138, name), otb_address(285, kOtbCell, &eq[static_cast<size_t>(s)]),
                       handle(339, otbtxt("Eq", -1))};
    qor_otb_call(table, kOtbColumn, 4, a);
  }
  void* opened = open_table(mgr, table, "stat.LMF.MCLines");
  const double blank = qor_missing_value('_');
  for (int i = 0; i < k; ++i) {
    if (i > 0) {
      // Row 2i - 1 holds the letters that run on from level i - 1 to level i. It is printed with
      // mean, count and level blank, so that a line looks unbroken.
      const char* between = rows[2 * i - 1];
      for (int c = 0; c < used; ++c) letters[static_cast<size_t>(c)] = between[c] ? between[c] : ' ';
      mean = blank;
      count = blank;
      std::fill(level.begin(), level.end(), ' ');
      emit_row(table);
    }
    const char* row = rows[2 * i];
    for (int c = 0; c < used; ++c) letters[static_cast<size_t>(c)] = row[c] ? row[c] : ' ';
    mean = r->means[i];
    count = r->counts[i];
    std::fill(level.begin(), level.end(), ' ');
    std::memcpy(level.data(), r->levelNames + 16 * i, static_cast<size_t>(std::min(lw, 16)));
    // Two levels are marked equal when the stretch starting at the earlier one reaches the later
    // one. With reach {1, 2, 2}, levels 0 and 2 give 0 because 1 < 2, while levels 1 and 2 give 1.
    for (int s = 0; s < k; ++s)
      eq[static_cast<size_t>(s)] = r->reach[std::min(i, s)] >= std::max(i, s) ? 1 : 0;
    emit_row(table);
  }
  close_table(mgr, table, opened);
  close_group(group);
  return true;
}

}  // namespace

// A Shell sort by decreasing mean that moves counts, sizes and level names along with the means,
// in the caller's arrays. The gaps are powers of two: 5 levels use 4, 2 and 1. Means already in
// order are left untouched, ties included.
void zmcsort(McRequest* r) {
  const int n = r->levelCount;
  bool sorted = true;
  for (int i = 0; i + 1 < n && sorted; ++i)
    if (r->means[i] < r->means[i + 1]) sorted = false;
  if (sorted) return;
  int g = 1;
  while (g < n) g *= 2;
  while (g > 1) {
    g /= 2;
    for (int i = 0; i + g < n; ++i) {
      for (int j = i; j >= 0 && r->means[j] < r->means[j + g]; j -= g) {
        std::swap(r->means[j], r->means[j + g]);
        std::swap(r->counts[j], r->counts[j + g]);
        std::swap(r->sizes[j], r->sizes[j + g]);
        if (r->levelNames != nullptr) {
          char t[16];
          std::memcpy(t, r->levelNames + 16 * j, 16);
          std::memcpy(r->levelNames + 16 * j, r->levelNames + 16 * (j + g), 16);
          std::memcpy(r->levelNames + 16 * (j + g), t, 16);
        }
      }
    }
  }
}

// Finds for each mean i the last mean that still belongs with it and stores its index in reach.
// The means must be in decreasing order. For means 10, 9, 5 and a minSigDiff of 2, reach becomes
// {1, 1, 1}: mean 2 begins no longer stretch, so it repeats the earlier value.
void zmcstp(int code, McRequest* r) {
  const int k = r->validCount;
  int last = 0;
  for (int i = 0; i < k; ++i) {
    // Searching from the far end makes the first hit the longest stretch. Stopping at last skips
    // stretches inside one already accepted, so means once joined are not separated by a shorter
    // test, and reach never decreases.
    for (int j = k - 1; j > std::max(i, last); --j) {
      bool same = false;
      if (code == kMcRegwf) {
        // An F test of the stretch: the sum of squares among its means, scaled by the harmonic
        // size, against its j - i degrees of freedom times mse times the critical value for that
        // length.
        same = css(r->means + i, j - i + 1) * r->harmonicSize <= (j - i) * r->mse * r->ranges[j - i - 1];
      } else if (r->stepDown) {
        same = r->means[i] - r->means[j] <= r->ranges[j - i - 1];
      } else {
        same = r->means[i] - r->means[j] <= r->minSigDiff;
      }
      if (same) {
        last = j;
        break;
      }
    }
    r->reach[i] = static_cast<int16_t>(last);
  }
}

// Turns reach into letter rows and returns the number of columns used, or -1 when no column is
// free. rows needs 2k - 1 entries. With reach {1, 2, 2}, A covers means 0 and 1 in column 16 and B
// covers 1 and 2 in column 8, so mean 1 shows "BA".
int zmcletters(const int16_t* reach, int k, int* letterIndex, char (*rows)[25]) {
  char ch[25];
  int end[25];
  std::fill(ch, ch + 25, ' ');
  std::fill(end, end + 25, -1);
  bool used[25] = {};
  std::vector<std::string> grid;
  for (int i = 0; i < k; ++i) {
    bool needNew = true;
    for (int c = 1; c <= 24; ++c) {
      // A letter whose stretch ended before mean i frees its column. One that reaches at least as
      // far as reach[i] already covers this stretch, so no new letter is needed.
      if (end[c] < i)
        ch[c] = ' ';
      else if (end[c] >= reach[i])
        needNew = false;
    }
    // The row between two means is taken after ended letters are blanked and before a new one is
    // placed, so it shows just the letters common to both neighbours.
    if (i > 0) grid.emplace_back(ch + 1, 24);
    if (needNew) {
      *letterIndex = (*letterIndex + 1) % 26;
      int column = 0;
      for (int c : kPlacement)
        if (ch[c] == ' ') {
          column = c;
          break;
        }
      if (column == 0) return -1;
      end[column] = reach[i];
      ch[column] = kAlphabet[*letterIndex];
      used[column] = true;
    }
    grid.emplace_back(ch + 1, 24);
  }
  int u = 0;
  for (size_t row = 0; row < grid.size(); ++row) {
    int at = 0;
    // Columns that never held a letter are dropped here, since which ones were used is known only
    // after the last mean.
    for (int c = 1; c <= 24; ++c)
      if (used[c]) rows[row][at++] = grid[row][static_cast<size_t>(c - 1)];
    rows[row][at] = '\0';
    u = at;
  }
  return u;
}

void zmcline(uint8_t* methods, McRequest* request, void* mgr) {
  // The copy keeps changes to plain fields local, but its pointers still lead to the caller's
  // arrays, so the sort below reorders those too.
  McRequest r = *request;
  void* group = open_group(mgr, otbtxt("MCLines", -1), otbmsg(183, 118));
  const int k = r.validCount;
  const bool stepDown = mc_method_requested(methods, kMcDuncan) || mc_method_requested(methods, kMcSnk) ||
                        mc_method_requested(methods, kMcRegwf) || mc_method_requested(methods, kMcRegwq);
  std::vector<double> ranges;
  if (stepDown) {
    ranges.assign(static_cast<size_t>(k > 1 ? k - 1 : 1), 0.0);
    r.ranges = ranges.data();
  }
  r.stdErr = r.harmonicSize > 0 ? std::sqrt(2 * r.mse / r.harmonicSize) : 0;
  zmcsort(&r);
  int width = 0;
  // After the sort the largest absolute mean is at one of the two ends.
  const double big = k > 0 ? std::max(std::fabs(r.means[0]), std::fabs(r.means[k - 1])) : 0;
  zpsig2(big, r.stdErr, 4, 10, &width, &r.meanDecimals);
  const int order[] = {kMcWaller, kMcT, kMcDuncan, kMcSnk, kMcRegwf, kMcRegwq, kMcTukey, kMcSmm, kMcSidak, kMcBon, kMcScheffe};
  for (int code : order) {
    // A request for Gabriel's method is served by the SMM display.
    const bool wanted = code == kMcSmm ? mc_method_requested(methods, kMcSmm) || mc_method_requested(methods, kMcGabriel)
                                       : mc_method_requested(methods, code);
    if (wanted) line_print(code, &r, mgr);
  }
  // The ranges live in a local vector, so the pointer is dropped once the methods are done.
  r.ranges = nullptr;
  close_group(group);
  end_section(mgr);
}
