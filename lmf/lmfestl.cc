// Estimable functions of one LMF fit. For every effect the general form of
// the estimable functions (rows of G X'X, from the fit's file 2) is reduced
// by zss to the effect's Type III hypothesis and by type4 to its Type IV
// hypothesis; the rows go to utility file 3, where lmfss reads them. With
// E, E1 to E4 the functions are listed, with ALIASING the combination of
// parameters each function estimates.
#include "lmf/lmfestl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/otbreq.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"

namespace {

// Used when slot 3 of the MODEL statement is unset; a number given there replaces it whatever its
// value.
constexpr double kDefaultZeta = 1e-8;

// The callbacks below reach their data through this pointer, which estl_view sets to the view
// itself, so they work only on a HypView that estl_view has filled.
EstlView* view_of(const HypView* h) { return static_cast<EstlView*>(h->context); }

int16_t* HActive(const HypView* h) { return view_of(h)->active.data(); }
double HZeta(const HypView* h) { return view_of(h)->s->zeta; }

// Answers zss's questions about one block: kind 0 gives its column count, kind 1 its first design
// column, other kinds 0. The context is the EffectDesign that estl_view put in the block.
int EfNumberOf(const HypEffectBlock* b, int kind) {
  const auto* ed = static_cast<const EffectDesign*>(b->context);
  if (kind == 0) return ed->columnCount;
  if (kind == 1) return ed->firstColumn;
  return 0;
}

// Kind 0 counts the model positions, including effect 0 when the model starts there: with
// effectCount 3 it is 4 for firstEffect 0 and 3 for firstEffect 1. Kind 1 gives the order n of the
// row matrix.
int ModNumberOf(const HypView* h, int kind) {
  const EstlView* v = view_of(h);
  const GmDesign& d = v->s->design;
  if (kind == 0) return d.effectCount + (d.firstEffect == 0 ? 1 : 0);
  if (kind == 1) return v->n;
  return 0;
}

int ModOption(const HypView* h, int kind) {
  return kind == 2 && view_of(h)->s->design.firstEffect != 0 ? 1 : 0;
}

// zss counts effects from 0 at the model's first one, while the containment lists go by design
// number. With firstEffect 1, positions 0 and 1 are effects 1 and 2.
int ModEffCompare(const HypView* h, int i, int j) {
  const EstlView* v = view_of(h);
  const int off = static_cast<int>(v->s->design.firstEffect);
  return EffectCompare(v, i + off, j + off);
}

// The upper bound is inclusive because slot 0 belongs to the intercept and the other effects run
// from 1 to effectCount. Callers must expect null, for a number out of range or an empty slot.
const ParsedEffect* effect_of(const GmDesign& d, int e) { return e >= 0 && e <= d.effectCount ? d.effects[e] : nullptr; }

int class_count(const ParsedEffect* pe) { return pe ? pe->crossed_count + pe->nested_count : 0; }

std::string effect_name(const GmDesign& d, int e) {
  const ParsedEffect* pe = effect_of(d, e);
  if (pe == nullptr || pe->name_text == nullptr) return "Intercept";
  return std::string(pe->name_text, static_cast<size_t>(std::max(0, pe->name_length)));
}

int first_column(const GmDesign& d, int e) { return d.effectDesign[e]->firstColumn; }
int column_count(const GmDesign& d, int e) { return std::max<int>(0, d.effectDesign[e]->columnCount); }

// Longest effect name, at least 9.
int name_width(const LmfState* s) {
  // The floor of 9 also covers the word "Intercept", which is why the loop can start at effect 1.
  int w = std::max(9, s->effectNameWidth);
  for (int e = 1; e <= s->design.effectCount; ++e) w = std::max(w, static_cast<int>(effect_name(s->design, e).size()));
  return w;
}

// Catalogue text with %1s (or %1t) and %2d placed; the number alone when
// the catalogue has no text.
std::string message_text(int number, const std::string& s1, int d2) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(172, number, &text, &len) != 0 || text == nullptr) return s1 + " " + std::to_string(d2);
  std::string t(text, static_cast<size_t>(len)), out;
  for (size_t i = 0; i < t.size(); ++i) {
    // The letter after the digit is skipped without a look, so %1s and %1t act alike: "%1s %2d"
    // with "a" and 3 gives "a 3". A placeholder cut off at the end of the text is copied as it
    // stands.
    if (t[i] == '%' && i + 2 < t.size() && (t[i + 1] == '1' || t[i + 1] == '2')) {
      out += t[i + 1] == '1' ? s1 : std::to_string(d2);
      i += 2;
    } else if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Text of SS-type label k.
std::string type_label(const LmfState* s, int k) {
  const char* t = lmf_ss_label(s, k);
  return t ? std::string(t) : std::string();
}

}  // namespace

uint32_t estl_options(const ParsedStatement* model) {
  uint32_t o = 0;
  if (model == nullptr) return o;
  if (stmt_flag(model, 2)) o |= kEstlE;
  // Flags 4 to 7 are E1 to E4. The shift relies on the four kEstlE bits being consecutive, as do
  // the loop and test at the end of lmfestl.
  for (int k = 1; k <= 4; ++k)
    if (stmt_flag(model, 3 + k)) o |= kEstlE1 << (k - 1);
  if (stmt_flag(model, 20)) o |= kEstlIntercept;
  if (stmt_flag(model, 21)) o |= kEstlAliasing;
  return o;
}

// Builds the working matrix and the callback view for one fit. The view keeps pointers into its
// own vectors and to itself, so it must stay in place, and its vectors must not be resized, once
// this has run.
void estl_view(EstlView* v, LmfState* s) {
  GmDesign& d = s->design;
  v->s = s;
  v->n = static_cast<int>(d.xColumnCount);
  const size_t n = static_cast<size_t>(v->n);
  v->area.assign(n * n, 0.0);
  v->rows.resize(n);
  // The matrix is stored row after row: with n = 3, rows[2] starts at element 6. Row j is the
  // function numbered j + 1, and its entry i is the coefficient of design column i.
  for (size_t j = 0; j < n; ++j) v->rows[j] = v->area.data() + j * n;
  v->active.assign(n, 0);
  // Lists of every effect for the containment test.
  const size_t ne = static_cast<size_t>(d.effectCount) + 1;
  v->lev.assign(ne, LevEffect{});
  v->levLists.assign(2 * ne, {});
  for (size_t e = 0; e < ne; ++e) {
    // An effect without a record, such as an intercept with an empty slot, keeps two empty lists
    // and so compares as having no variables.
    const ParsedEffect* pe = effect_of(d, static_cast<int>(e));
    std::vector<int32_t>& cont = v->levLists[2 * e];
    std::vector<int32_t>& cls = v->levLists[2 * e + 1];
    if (pe != nullptr) {
      for (int i = 0; i < pe->cont_count; ++i) cont.push_back(pe->var_list[i]);
      // The CLASS variables, crossed and nested together, follow the continuous ones in var_list,
      // hence the offset by cont_count.
      for (int i = 0; i < class_count(pe); ++i) cls.push_back(pe->var_list[pe->cont_count + i]);
    }
    LevEffect& le = v->lev[e];
    le.n_cont = static_cast<int32_t>(cont.size());
    // The address is taken after the list is complete; adding a variable later could move the
    // storage and leave this pointer dangling.
    le.cont = cont.data();
    le.n_class = static_cast<int32_t>(cls.size());
    le.class_vars = cls.data();
  }
  // Views for zss: model positions from the first effect on.
  const int off = static_cast<int>(d.firstEffect);
  // Block 0 is the model's first effect, the same shift that ModEffCompare undoes and that
  // hypothesis_rows applies when it passes e - off to zss.
  v->blocks.clear();
  for (int e = off; e <= d.effectCount; ++e) v->blocks.push_back(HypEffectBlock{&EfNumberOf, nullptr, d.effectDesign[e]});
  v->hyp = HypView{&HActive, &HZeta, v, v->rows.data(), v->blocks.data(), &ModNumberOf, &ModOption, &ModEffCompare, v};
  v->header = ItemHeader{};
}

void estl_clear(EstlView* v) {
  std::fill(v->area.begin(), v->area.end(), 0.0);
  std::fill(v->active.begin(), v->active.end(), int16_t{0});
}

// Loads the general form afresh from file 2. The reductions change the rows in place, so this has
// to run again before each effect that needs them.
void estl_general_form(EstlView* v) {
  estl_clear(v);
  lmfugma(kFitFile, v->s->estimRowsPosition, v->rows.data(), reinterpret_cast<uint16_t*>(v->active.data()), v->n);
}

// Takes design effect numbers from 0 to effectCount, not zss positions.
int EffectCompare(const EstlView* v, int a, int b) {
  return zlevefc(&v->lev[static_cast<size_t>(a)], &v->lev[static_cast<size_t>(b)]);
}

// Writes the active rows to the file at its current position and returns how many went out.
// Callers keep that count as the effect's degrees of freedom, so a row dropped here lowers them.
int writeh(EstlView* v, int file) {
  const double zeta = v->s->zeta;
  int written = 0;
  for (int j = 0; j < v->n; ++j) {
    if (!v->active[static_cast<size_t>(j)]) continue;
    // The row's span: its coefficients that ZETA= does not take for 0,
    // weighed by the columns' sizes.
    const double* row = v->rows[static_cast<size_t>(j)];
    // Finds the smallest range holding all coefficients that count. With weights of 1, the row 0,
    // 1, 0, -1, 0 gives first 1 and last 3, stored as first 1 and end 4. With zeta 0 every zero
    // passes too and the span is the whole row.
    int first = v->n, last = -1;
    for (int i = 0; i < v->n; ++i)
      if (std::fabs(row[i]) * lmf_coef_weight(v->s, j, i) >= zeta) {
        first = std::min(first, i);
        last = i;
      }
    // An active row whose coefficients are all below zeta states no hypothesis, so it is neither
    // written nor counted.
    if (last < 0) continue;
    // Tag and kind come from the header the caller has set in the view; the row number and span
    // are filled in on a copy, so the view's header stays as it was.
    ItemHeader h = v->header;
    h.row = j;
    h.first = first;
    h.end = last + 1;
    lmf_write_row(file, h, row);
    ++written;
  }
  return written;
}

// Collects the rows of one type from the block that hypothesis_rows wrote. It resets the flags but
// not the coefficients, and a stored row brings just its span, so the caller must clear the matrix
// first.
void readh34(EstlView* v, int type) {
  std::fill(v->active.begin(), v->active.end(), int16_t{0});
  LmfState* s = v->s;
  lmf_point(kRowFile, s->typeRowsPosition);
  // Rows of the other type still have to be read to reach the next header; their values land here.
  // The buffer is as wide as a full row because they are stored at their own column offset.
  std::vector<double> skip(static_cast<size_t>(v->n) + 1);
  for (;;) {
    ItemHeader h{};
    lmf_read(kRowFile, &h, sizeof h);
    // The closing record of the block has values outside these ranges, which is what ends the
    // loop.
    if (h.row >= v->n || h.row < 0 || h.first < 0 || h.end > v->n) break;
    const int count = h.end - h.first;
    double* into = h.kind == type ? v->rows[static_cast<size_t>(h.row)] : skip.data();
    if (count > 0) lmf_read(kRowFile, into + h.first, 8 * static_cast<int64_t>(count));
    if (h.kind == type) v->active[static_cast<size_t>(h.row)] = 1;
  }
}

// Matrix first, then flags, at the scratch position of file 2. LoadH depends on the same order and
// the same sizes.
void SaveH(EstlView* v) {
  lmf_point(kFitFile, v->s->scratchPosition);
  lmf_write(kFitFile, v->area.data(), 8 * static_cast<int64_t>(v->area.size()));
  lmf_write(kFitFile, v->active.data(), 2 * static_cast<int64_t>(v->active.size()));
}

void LoadH(EstlView* v) {
  lmf_point(kFitFile, v->s->scratchPosition);
  lmf_read(kFitFile, v->area.data(), 8 * static_cast<int64_t>(v->area.size()));
  lmf_read(kFitFile, v->active.data(), 2 * static_cast<int64_t>(v->active.size()));
}

namespace {

// |value| as a coefficient: the best fit in 6 characters, or, below 0.1,
// where that keeps fewer digits, 4 significant digits (0.0003063, not
// 0.0003).
std::string coefficient_number(double a) {
  // Requires a above 0, since the number of decimals comes from its logarithm. For 0.0003063 the
  // floor is -4, giving 7 decimals; for 0.05 it is -2, giving 5 decimals and "0.05000", which is
  // cut to "0.05".
  if (a < 0.1) {
    const int decimals = 3 - static_cast<int>(std::floor(std::log10(a)));
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, a);
    std::string number(text);
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
    return number;
  }
  char field[8];
  xpfs(a, -6, 99, field);
  // The length is given outright, so the text does not depend on a terminator in the field;
  // padding on either side is removed below.
  std::string number(field, 6);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  const size_t lead = number.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : number.substr(lead);
}

}  // namespace

double lmf_coef_weight(const LmfState* s, int row, int col) {
  if (s->columnEffect == nullptr || s->columnTol == nullptr) return 1.0;  // no fit's columns
  // An entry of G X'X grows with the unit of its column and shrinks with the unit of its row, and
  // this ratio works against both. With sizes 2 for the row and 8 for the column the weight is
  // 0.25, so a coefficient of 4e-8 is tested as 1e-8.
  return lmf_column_size(s, row) / lmf_column_size(s, col);
}

// Appends one signed term to out and returns its length, or 0 when the coefficient is NaN or
// counts as zero. A minus is written in any case, a plus only when sign is set: -0.05 on "L2"
// appends "-0.05*L2" and returns 8.
int FmtProd(double value, double weight, double zeta, const char* name, int length, bool sign, std::string* out) {
  if (std::isnan(value) || std::fabs(value) * weight <= zeta) return 0;
  std::string number = coefficient_number(std::fabs(value));
  // A coefficient that prints as 1 is left out, so the term is the name with at most a sign. The
  // test is on the printed text, so values that round to 1 are included.
  if (number == "1") number.clear();
  std::string term;
  if (value < 0)
    term = "-";
  else if (sign)
    term = "+";
  term += number;
  if (term.size() > 1) term += "*";
  std::string n(name, static_cast<size_t>(std::max(0, length)));
  while (!n.empty() && n.back() == ' ') n.pop_back();
  term += n;
  *out += term;
  return static_cast<int>(term.size());
}

std::string ParmName(const LmfState* s, int e, int k) {
  const GmDesign& d = s->design;
  std::string label = effect_name(d, e);
  const int width = name_width(s);
  // Padding the name lets the levels of different effects start in the same position. For an
  // effect without CLASS variables the padding is trimmed again at the end.
  if (static_cast<int>(label.size()) < width) label.resize(static_cast<size_t>(width), ' ');
  const ParsedEffect* pe = effect_of(d, e);
  const int nc = class_count(pe);
  const EffectDesign* ed = d.effectDesign[e];
  for (int i = 0; i < nc; ++i) {
    const int var = pe->var_list[pe->cont_count + i];
    // The keys hold nc level numbers per column: with two CLASS variables, column 3 uses entries 6
    // and 7. Without keys the column number itself is the level.
    const int level = ed->blockKeys ? ed->blockKeys[static_cast<size_t>(k) * nc + i] : k;
    // Level texts are 16 characters each, back to back, so level 2 starts at character 32 and the
    // length must be given.
    std::string text(d.levelTexts[var] + 16 * static_cast<size_t>(level), 16);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const size_t lead = text.find_first_not_of(' ');
    label += ' ';
    label += lead == std::string::npos ? std::string() : text.substr(lead);
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

// Reads the matrix down column p, giving one parameter's coefficient in terms of the L's. With
// flagged rows 0 and 2 holding 1 and -1 the result is "L1-L3"; numbers follow the row, so
// unflagged rows leave gaps. The flags let the caller restrict the sum to one effect's rows.
std::string MakeCoef(const EstlView* v, int p, const std::vector<int16_t>& flags) {
  std::string out;
  char name[33];
  for (int j = 0; j < v->n; ++j) {
    if (!flags[static_cast<size_t>(j)]) continue;
    const int len = znamfix(0, "L", 1, j + 1, 0, name, 32);
    FmtProd(v->rows[static_cast<size_t>(j)][p], lmf_coef_weight(v->s, j, p), v->s->zeta, name, len, !out.empty(), &out);
  }
  return out.empty() ? "0" : out;
}

// Reads the matrix across row j, giving the combination of parameters that one function estimates.
// An empty result means that no coefficient passed zeta, and callers skip such rows.
std::string MakeAlias(const EstlView* v, int j) {
  const GmDesign& d = v->s->design;
  std::string out;
  for (int e = static_cast<int>(d.firstEffect); e <= d.effectCount; ++e) {
    const std::string name = effect_name(d, e);
    const bool plain = class_count(effect_of(d, e)) == 0;
    const int first = first_column(d, e);
    for (int c = 0; c < column_count(d, e); ++c) {
      std::string term;
      // Effects with CLASS variables have a parameter per column, told apart by a number counted
      // from 1 within the effect. The composed name is cut to 40 characters.
      const std::string tname = plain ? name : message_text(393, name, c + 1).substr(0, 40);
      if (FmtProd(v->rows[static_cast<size_t>(j)][first + c], lmf_coef_weight(v->s, j, first + c), v->s->zeta, tname.data(), static_cast<int>(tname.size()),
                  !out.empty(), &term) == 0)
        continue;
      // From the second term on, the sign is set off by blanks: 1 on Intercept and -0.05 on x give
      // "Intercept - 0.05*x". A minus on the first term stays attached to it.
      if (!out.empty() && (term[0] == '-' || term[0] == '+'))
        out += std::string(" ") + term[0] + " " + term.substr(1);
      else
        out += term;
    }
  }
  return out;
}

namespace {

// One output table under the manager: create, template variables,
// columns, open; rows; close.
class Table {
 public:
  // Calls must come in this order: construct, define the columns, open, then set and row for every
  // line, and close at the end.
  Table(LmfState* s, const char* name, void* label, const std::vector<OtbArgument>& extra = {}) : s_(s) {
    std::vector<OtbArgument> mk = {otb_string(143, "otb", 3), otb_string(146, "data", 4),
                                   otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                   otb_address(296, kOtbHandle, label)};
    mk.insert(mk.end(), extra.begin(), extra.end());
    qor_otb_call(s->otbManager, kOtbCreate, static_cast<int>(mk.size()), mk.data());
    // The manager returns the new table in the third record, so that record must keep its place;
    // extra records are added behind it.
    table_ = mk[2].value.address;
    const bool absorb = s->design.absorbCount > 0;
    int_var("h1space", absorb ? 0 : 1);
    OtbArgument b[] = {otb_address(311, kOtbHandle, otbtxt("absorb", -1)), otb_bool(287, absorb)};
    qor_otb_call(table_, kOtbTemplateVars, 2, b);
  }
  void int_var(const char* name, int value) {
    OtbArgument a[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), otb_int(287, value)};
    qor_otb_call(table_, kOtbTemplateVars, 2, a);
  }
  void text_var(const char* name, const std::string& value) {
    OtbArgument a[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)),
                       otb_address(287, kOtbHandle, otbtxt(value.data(), static_cast<int>(value.size())))};
    qor_otb_call(table_, kOtbTemplateVars, 2, a);
  }
  // A character column of the given width over its own buffer.
  // extra: further records of the column request (its template variables).
  char* column(void* name, void* label, int width, const char* path = nullptr,
               const std::vector<OtbArgument>& extra = {}) {
    // The manager is given the address of this buffer and set later writes into it. When cells_
    // grows, the inner vectors are moved with their storage, so addresses already handed out
    // remain valid.
    cells_.emplace_back(static_cast<size_t>(std::max(width, 1)) + 1, ' ');
    widths_.push_back(std::max(width, 1));
    std::vector<OtbArgument> c = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, name),
                                  otb_address(285, kOtbCell, cells_.back().data()), otb_int(289, widths_.back())};
    if (label) c.push_back(otb_address(296, kOtbHandle, label));
    if (path) c.push_back(otb_address(339, kOtbHandle, otbtxt(path, -1)));
    c.insert(c.end(), extra.begin(), extra.end());
    qor_otb_call(table_, kOtbColumn, static_cast<int>(c.size()), c.data());
    return cells_.back().data();
  }
  void open(const char* templ) { open_ = lmfotb::open_table(s_->otbManager, table_, templ); }
  // Puts text into cell i (blank-padded, cut to the width).
  void set(size_t i, const std::string& text) {
    std::vector<char>& c = cells_[i];
    // The buffer is blanked first so that a short text does not leave the tail of the previous
    // row's longer one. It is filled in place because its address is bound to the column.
    std::fill(c.begin(), c.end(), ' ');
    std::memcpy(c.data(), text.data(), std::min(text.size(), static_cast<size_t>(widths_[i])));
  }
  void row() { lmfotb::emit_row(table_); }
  void close() { lmfotb::close_table(s_->otbManager, table_, open_); }

 private:
  LmfState* s_;
  void* table_ = nullptr;
  void* open_ = nullptr;
  std::vector<std::vector<char>> cells_;
  std::vector<int> widths_;
};

// Width of the Effect column: name width plus the widest level part.
int label_width(const LmfState* s) {
  const GmDesign& d = s->design;
  int levels = 0;
  for (int e = 1; e <= d.effectCount; ++e) {
    const ParsedEffect* pe = effect_of(d, e);
    int w = 0;
    // Each CLASS variable takes its value width and the blank ParmName puts before it. With a name
    // width of 9 and values of widths 3 and 4, the column is 9 + 4 + 5 + 1 = 19 wide.
    for (int i = 0; i < class_count(pe); ++i) w += d.classVars[pe->var_list[pe->cont_count + i]].valueWidth + 1;
    levels = std::max(levels, w);
  }
  return name_width(s) + levels + 1;
}

struct Shown {
  int firstModel;  // first effect of the model
  int firstShown;  // first effect with a column of its own
  int last;
};

Shown shown_effects(const LmfState* s) {
  const GmDesign& d = s->design;
  // An intercept keeps its parameter row in the tables through firstModel but gets its own column
  // only on request, or when the model has no other effect.
  Shown sh{static_cast<int>(d.firstEffect), 1, d.effectCount};
  if ((s->estlOptions & kEstlIntercept) || d.effectCount == 0) sh.firstShown = sh.firstModel;
  return sh;
}

void general_form_table(EstlView* v) {
  LmfState* s = v->s;
  const GmDesign& d = s->design;
  const Shown sh = shown_effects(s);
  estl_general_form(v);
  if (s->estlOptions & kEstlAliasing) {
    std::vector<std::string> texts;
    size_t widest = 1;
    for (int j = 0; j < v->n; ++j) {
      // One entry per row, empty for inactive ones, which the output loop passes over. The texts
      // are gathered first because the column width must be known before the table is opened.
      texts.push_back(v->active[static_cast<size_t>(j)] ? MakeAlias(v, j) : std::string());
      widest = std::max(widest, texts.back().size());
    }
    Table t(s, "GAliasing", otbmsg(172, 325));
    t.column(otbtxt("Alias", -1), nullptr, static_cast<int>(widest));
    t.open("ZORU.LMF.GAliasing");
    for (const std::string& text : texts) {
      if (text.empty()) continue;
      t.set(0, text);
      t.row();
    }
    t.close();
    return;
  }
  struct Row {
    std::string label, coef;
    bool control;
  };
  std::vector<Row> rows;
  size_t widest = 1;
  for (int e = sh.firstModel; e <= sh.last; ++e)
    for (int k = 0; k < column_count(d, e); ++k) {
      // The third value marks the first parameter of every effect after the first, that is, where
      // a new effect begins in the listing.
      rows.push_back(Row{ParmName(s, e, k), MakeCoef(v, first_column(d, e) + k, v->active), k == 0 && e > sh.firstModel});
      widest = std::max(widest, rows.back().coef.size());
    }
  Table t(s, "GEstFunc", otbmsg(172, 324));
  t.int_var("max_cwidth", static_cast<int>(widest));
  t.column(otbtxt("Effect", -1), nullptr, label_width(s));
  t.column(otbtxt("Coefficients", -1), nullptr, static_cast<int>(widest));
  t.column(otbtxt("Control", -1), nullptr, 1);
  t.open("ZORU.LMF.GEstFunc");
  for (const Row& r : rows) {
    t.set(0, r.label);
    t.set(1, r.coef);
    t.set(2, r.control ? "1" : " ");
    t.row();
  }
  t.close();
}

// The Type k estimable functions (or their aliasing structure).
void type_table(EstlView* v, int k) {
  LmfState* s = v->s;
  const GmDesign& d = s->design;
  const Shown sh = shown_effects(s);
  estl_clear(v);
  if (k <= 2) {
    const bool stored = (s->modelOptions & (k == 1 ? kModelE1 : kModelE2)) != 0;
    if (stored)
      lmfugma(kRowFile, k == 1 ? s->typeIRowsPosition : s->typeIIRowsPosition, v->rows.data(),
              reinterpret_cast<uint16_t*>(v->active.data()), v->n);
  } else {
    readh34(v, k);
  }
  const std::string label = type_label(s, k);
  if (s->estlOptions & kEstlAliasing) {
    struct Row {
      std::string effect, alias;
      bool control;
    };
    std::vector<Row> rows;
    size_t widest = 1;
    for (int e = sh.firstShown; e <= sh.last; ++e) {
      bool firstRow = true;
      for (int c = 0; c < column_count(d, e); ++c) {
        const int j = first_column(d, e) + c;
        if (!v->active[static_cast<size_t>(j)]) continue;
        std::string text = MakeAlias(v, j);
        if (text.empty()) continue;
        rows.push_back(Row{effect_name(d, e), text, c == 0 && firstRow && e > sh.firstShown});
        firstRow = false;
        widest = std::max(widest, text.size());
      }
    }
    Table t(s, "Aliasing", otbmsgs(172, 327, label.c_str()));
    t.text_var("type", label);
    t.int_var("max_awidth", static_cast<int>(widest));
    t.column(otbtxt("Effect", -1), nullptr, name_width(s));
    t.column(otbtxt("Alias", -1), nullptr, static_cast<int>(widest));
    t.column(otbtxt("Control", -1), nullptr, 1);
    t.open("ZORU.LMF.Aliasing");
    for (const Row& r : rows) {
      t.set(0, r.effect);
      t.set(1, r.alias);
      t.set(2, r.control ? "1" : " ");
      t.row();
    }
    t.close();
  } else {
    // Cells: per parameter row, per shown effect the coefficient over the
    // effect's own rows.
    const int ne = sh.last - sh.firstShown + 1;
    std::vector<std::vector<int16_t>> own(static_cast<size_t>(std::max(ne, 0)),
                                          std::vector<int16_t>(static_cast<size_t>(v->n), 0));
    std::vector<size_t> widths(own.size());
    for (int e = sh.firstShown; e <= sh.last; ++e) {
      const size_t i = static_cast<size_t>(e - sh.firstShown);
      for (int c = 0; c < column_count(d, e); ++c) {
        const size_t j = static_cast<size_t>(first_column(d, e) + c);
        // Flags just the active rows that lie in this effect's own columns, so each cell shows the
        // parameter's coefficient in that effect's functions and not in those of the others.
        own[i][j] = v->active[j];
      }
      // Starting from the length of the name keeps the column at least as wide as its heading.
      widths[i] = effect_name(d, e).size();
    }
    struct Row {
      std::string label;
      std::vector<std::string> cells;
      bool control;
    };
    std::vector<Row> rows;
    int params = 0;
    for (int e = sh.firstModel; e <= sh.last; ++e)
      for (int p = 0; p < column_count(d, e); ++p) {
        Row r{ParmName(s, e, p), {}, p == 0 && e > sh.firstModel};
        for (size_t i = 0; i < own.size(); ++i) {
          r.cells.push_back(MakeCoef(v, first_column(d, e) + p, own[i]));
          widths[i] = std::max(widths[i], r.cells.back().size());
        }
        rows.push_back(std::move(r));
        ++params;
      }
    Table t(s, "EstFunc", otbmsgs(172, 326, label.c_str()), {otb_int(333, ne * params)});
    t.text_var("type", label);
    t.column(otbtxt("Effect", -1), nullptr, label_width(s));
    auto column_name = [&](int e) {
      const std::string name = effect_name(d, e);
      return otbznam(name.data(), static_cast<int>(name.size()));
    };
    for (int e = sh.firstShown; e <= sh.last; ++e) {
      const std::string name = effect_name(d, e);
      const size_t i = static_cast<size_t>(e - sh.firstShown);
      // Each coefficient column carries its width; the first also the names
      // of the first and last columns the coefficients span.
      std::vector<OtbArgument> vars = {otb_address(311, kOtbHandle, otbtxt("max_cwidth", -1)),
                                       otb_int(287, static_cast<int>(widths[i]))};
      if (e == sh.firstShown) {
        const OtbArgument span[] = {otb_address(311, kOtbHandle, otbtxt("coefs", -1)),
                                    otb_address(287, kOtbHandle, column_name(sh.firstShown)),
                                    otb_address(311, kOtbHandle, otbtxt("coefe", -1)),
                                    otb_address(287, kOtbHandle, column_name(sh.last))};
        vars.insert(vars.end(), std::begin(span), std::end(span));
      }
      t.column(column_name(e), otbtxt(name.data(), static_cast<int>(name.size())), static_cast<int>(widths[i]),
               "coefficients", vars);
    }
    t.column(otbtxt("Control", -1), nullptr, 1);
    t.open("ZORU.LMF.EstFunc");
    for (const Row& r : rows) {
      t.set(0, r.label);
      // Cell 0 is the label, so effect i is at i + 1 and the control mark comes last. These
      // positions follow the order of the column calls above.
      for (size_t i = 0; i < r.cells.size(); ++i) t.set(i + 1, r.cells[i]);
      t.set(r.cells.size() + 1, r.control ? "1" : " ");
      t.row();
    }
    t.close();
  }
  if (k == 4) {
    bool unique = true;
    // One shown effect with a 0 flag is enough for the note, which is sent once per table.
    for (int e = sh.firstShown; e <= sh.last; ++e) unique &= s->typeIVUnique[e] != 0;
    if (!unique) {
      OtbArgument note[] = {otb_address(577, kOtbHandle, otbmsg(172, 8)), otb_char(273, 'l')};
      qor_otb_call(s->otbManager, kOtbNote, 2, note);
    }
  }
}

// Type III and IV rows of every effect to file 3.
void hypothesis_rows(EstlView* v) {
  LmfState* s = v->s;
  GmDesign& d = s->design;
  const bool three = (s->ssTypes[0] & 0x10) != 0;
  const bool four = (s->ssTypes[0] & 0x08) != 0;
  const int off = static_cast<int>(d.firstEffect);
  // Positioned once, before the loop. The rows of all effects and both types then follow one
  // another, told apart by tag and kind, so nothing in the loop may move file 3.
  lmf_point(kRowFile, s->typeRowsPosition);
  for (int e = off; e <= d.effectCount; ++e) {
    const int first = first_column(d, e);
    const int cols = column_count(d, e);
    s->typeIVUnique[e] = 1;
    // A single column that is not aliased needs no reduction: its hypothesis is the parameter
    // itself. Column 4 gives row 4 with a lone 1 and the span 4 to 5, the same for both types.
    if (cols == 1 && s->aliasedOn[first] == 0) {
      estl_clear(v);
      v->rows[static_cast<size_t>(first)][first] = 1;
      v->active[static_cast<size_t>(first)] = 1;
      s->initRowCount[e] = 1;
      v->header.tag = e;
      if (three) {
        v->header.kind = 3;
        s->typeIIIDF[e] = static_cast<int16_t>(writeh(v, kRowFile));
      }
      if (four) {
        v->header.kind = 4;
        s->typeIVDF[e] = static_cast<int16_t>(writeh(v, kRowFile));
      }
      continue;
    }
    estl_general_form(v);
    // Step 0 reduces the general form to the effect's initial rows; those still active within its
    // own columns are counted below. Both the Type III and the Type IV step start from this state.
    zss(0, &v->hyp, e - off);
    int count = 0;
    for (int j = first; j < first + cols; ++j) count += v->active[static_cast<size_t>(j)] ? 1 : 0;
    s->initRowCount[e] = static_cast<int16_t>(count);
    // The initial rows are kept for Type IV (file 2; file 3 stays put).
    if (four) SaveH(v);
    if (three) {
      zss(3, &v->hyp, e - off);
      v->header.tag = e;
      v->header.kind = 3;
      s->typeIIIDF[e] = static_cast<int16_t>(writeh(v, kRowFile));
    }
    if (four) {
      // zss(3) has overwritten the initial rows, so they are restored for type4. Without Type III
      // the matrix still holds them and no reload is needed.
      if (three) LoadH(v);
      s->typeIVDF[e] = static_cast<int16_t>(type4(v, e));
    }
  }
  // Closes the block with a record that no real row can match, so that readh34 knows where to
  // stop.
  const ItemHeader end{static_cast<int32_t>(d.columnCount) + 1, -1, -1, -1, four ? 4 : 3};
  lmf_write(kRowFile, &end, sizeof end);
  lmf_note(kRowFile, &s->typeRowsEnd);
  // CONTRAST and ESTIMATE rows follow the block.
  s->statementRowsPosition = s->typeRowsEnd;
  // Equal start and end positions mean that no statement rows are stored yet.
  s->statementRowsEnd = s->typeRowsEnd;
}

}  // namespace

void lmfestl() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  // Without a MODEL statement the options and zeta already in the state are kept.
  if (const ParsedStatement* model = s->modelStatement) {
    s->estlOptions = estl_options(model);
    s->zeta = model->slots[3].state ? slot_number(model->slots[3]) : kDefaultZeta;
  }
  if (s->aliasing) s->estlOptions |= kEstlAliasing;
  if (d.xColumnCount == 0) return;
  // Two bytes for each effect from 0 to effectCount. The counts are filled in by hypothesis_rows,
  // so they are set only when Type III or IV is requested.
  s->initRowCount = static_cast<int16_t*>(lmf_alloc(d.patternPool, 2 * (static_cast<int64_t>(d.effectCount) + 1)));
  const uint32_t o = s->estlOptions;
  const bool rows = (s->ssTypes[0] & (0x10 | 0x08)) != 0;
  // ALIASING or the intercept option alone produces no table; at least one of E and E1 to E4 must
  // be given.
  const bool tables =
      s->otbManager != nullptr && !(s->flags & 0x08) && (o & (kEstlE | kEstlE1 | kEstlE2 | kEstlE3 | kEstlE4));
  // Leaves before the view is built, since its matrix takes n * n doubles: 8,000,000 bytes for
  // 1000 columns.
  if (!rows && !tables) return;
  EstlView v;
  estl_view(&v, s);
  // The rows must be written before the tables, because type_table reads Types III and IV back
  // from file 3.
  if (rows) hypothesis_rows(&v);
  if (!tables) return;
  qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
  if (o & kEstlE) general_form_table(&v);
  for (int k = 1; k <= 4; ++k)
    if (o & (kEstlE1 << (k - 1))) type_table(&v, k);
}
