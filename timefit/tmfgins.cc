// The inset box of a plot: its content from the INSET statement (tmfrins),
// its place and size (tmfipos), and its drawing (tmfidrw).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "classlib/wzstcat.h"
#include "frame/missing.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Option slots and flags of the INSET statement.
enum InsetSlot : int {
  // These numbers index the parsed statement's slots, as slots[kLabels] below shows, so changing
  // one makes the code read a different option.
  kCodes = 1,
  kPosition = 2,
  kHeader = 3,
  kInsetFont = 4,
  kInsetHeight = 5,
  kInsetCframe = 6,
  kInsetCtext = 7,
  kCfill = 8,
  kCheader = 9,
  kLabels = 10,
  kCfillh = 12,
  kUserX = 15,
  kUserY = 16,
  kRefpoint = 17,
};
constexpr int kFlagNoFrame = 1, kFlagData = 2;

// Marks within a code list: kEnd closes it, kLabelFollows after an entry code says that the entry
// takes its label from the statement, and kEmpty pads unused places.
constexpr int kEnd = 300, kLabelFollows = 100, kEmpty = 999;

const ParsedStatement* inset_statement(const TmfPlot& p) {
  // The inset belongs to the plot only when it is the very next statement; three letters of the
  // keyword decide. Without one the result is null and the inset keeps its defaults.
  const ParsedStatement* s = p.statement != nullptr ? p.statement->next : nullptr;
  return s != nullptr && std::strncmp(s->keyword, "INS", 3) == 0 ? s : nullptr;
}

bool keyword_is(const char f[8], const char* k) {
  char w[8];
  // Both sides are eight-character fields without a terminating null, so the keyword is padded
  // first and whole fields are compared.
  name8(w, k);
  return std::memcmp(f, w, 8) == 0;
}

bool margin_position(const char f[8]) {
  return keyword_is(f, "TM") || keyword_is(f, "BM") || keyword_is(f, "RM") || keyword_is(f, "LM");
}

// The values of the twelve entry codes.
void entry_values(const TmfPlot& p, double v[12]) {
  // The array is indexed by entry code, and codes 1, 3 to 6 and 9 to 11 mean different things for
  // the two procedures. A new code needs a value here, a label in label_number and a format in
  // value_text.
  const TmfPlotModel& m = *p.model;
  const double missing = qor_missing_value();
  const double* est = m.estimates;
  const int k = m.regression;
  v[0] = m.nobs;
  v[2] = m.nmiss;
  v[7] = (1 - tmf_plot_alpha(p)) * 100;
  // Code 8 is the distribution name; value_text takes it from the model, so this number is just a
  // filler.
  v[8] = 0;
  if (m.procedure == 0) {
    v[1] = m.uncensored;
    v[3] = m.right;
    v[4] = m.left;
    v[5] = m.interval;
    v[6] = m.nuse;
    // On a log response these distributions are shown by exp(intercept) and the reciprocal of the
    // scale: estimates {2, 0.5} with one regression column give 7.389 and 2. The first is missing
    // when other regression columns exist or there is no intercept, because exp(est[0]) would not
    // describe the whole model.
    if (est != nullptr && (m.dist_code == 0 || m.dist_code == 2) && m.log_response) {
      v[9] = k == 1 && !m.noint ? std::exp(est[0]) : missing;
      v[10] = m.ancillary >= 1 ? 1 / est[k] : missing;
    } else {
      // The entries after the regression columns are the ancillary estimates. Where the model has
      // none, the shown values are 1 for the first and 0 for the second.
      v[9] = est != nullptr && m.ancillary >= 1 ? est[k] : 1;
      v[10] = est != nullptr && m.ancillary >= 2 ? est[k + 1] : 0;
    }
    v[11] = est != nullptr ? est[0] : missing;
  } else {
    v[1] = m.sum_frequency;
    // NTRIALS shows the sum of the trials values and NEVENTS the sum of
    // the events values.
    v[3] = m.sum_trials_values;
    v[4] = m.sum_events_values;
    v[5] = m.max_trials;
    v[6] = m.min_ratio;
    v[9] = m.rate_given;
    // OPTC shows the estimated rate; a fit that does not estimate it has none.
    v[10] = est != nullptr && m.rate_estimated ? est[k] : missing;
    v[11] = m.response_levels;
  }
}

// The default entry list of the procedure.
void default_codes(const TmfPlot& p, double out[12]) {
  const TmfPlotModel& m = *p.model;
  int n = 0;
  auto add = [&](int code) {
    // Entries stop at eleven so that the twelfth place is free for the closing mark.
    if (n < 11) out[n++] = code;
  };
  const int k = m.regression;
  if (m.procedure == 0) {
    add(1);
    if (m.right > 0) add(3);
    if (m.left > 0) add(4);
    if (m.interval > 0) add(5);
    if (!p.nofit && m.dist_code >= 0 && m.dist_code <= 4) {
      // True when the linear predictor is nothing but an intercept, so that est[0] can be shown as
      // a parameter of the distribution.
      const bool first = k <= 1 && !m.noint;
      switch (m.dist_code) {
        case 0:
        case 2:
          if ((!m.log_response || k <= 1) && !m.noint) add(9);
          if (m.dist_code == 0 && m.log_response) add(10);
          if (!m.log_response && first) add(11);
          break;
        case 1:
          add(9);
          add(10);
          if (first) add(11);
          break;
        default:
          add(9);
          if (first) add(11);
      }
    }
    if (!p.noconf && !p.nofit) add(7);
    if (!p.nofit) add(8);
  } else {
    add(0);
    if (m.form == 3) {
      add(3);
      add(4);
    }
    if (!p.noconf && !p.nofit && m.form != 4) add(7);
    if (!p.nofit) add(8);
    if (!p.nofit) {
      // An estimated rate takes precedence; a given one is listed only if it is not missing.
      if (m.rate_estimated)
        add(10);
      else if (!qor_is_missing(m.rate_given))
        add(9);
    }
    if (m.form == 4) add(11);
  }
  while (n < 11) out[n++] = kEmpty;
  // The closing mark sits in the last place and the gap before it is padded. For dist_code 1 with
  // an intercept alone, right-censored data and confidence limits, the list is 1, 3, 9, 10, 11, 7,
  // 8, four times 999, then 300.
  out[11] = kEnd;
}

// Catalogue number of the label of an entry code.
int label_number(const TmfPlotModel& m, int code) {
  static const int kTimefit[12] = {220, 232, 222, 233, 234, 235, 236, 227, 228, 36, 37, 237};
  static const int kDosres[12] = {220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231};
  // The code is used as an index unchecked; tmfrins lets through just 0 to 11.
  return (m.procedure == 0 ? kTimefit : kDosres)[code];
}

// The value text of an entry into a 24-character field; its length.
int value_text(const TmfPlot& p, int code, double value, char field[24]) {
  const TmfPlotModel& m = *p.model;
  std::memset(field, ' ', 24);
  std::string s;
  if (code == 7) {
    char f[6];
    xpfs(value, -6, 99, f);
    // The field is filled without a terminating null, so its length is given explicitly. Trailing
    // blanks go before the percent sign is added, or the two would stand apart.
    s.assign(f, 6);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    s += "%";
  } else if (code == 8) {
    s.assign(m.dist_label, sizeof m.dist_label);
  } else if (m.procedure == 1 && code == 6) {
    // The smallest ratio lies between 0 and 1: its fraction is its value.
    char f[8];
    xpfs(value, 8, 99, f);
    s.assign(f, 8);
  } else if (code <= 6 || (m.procedure == 1 && code == 11)) {
    if (qor_is_missing(value) || !std::isfinite(value)) {
      s = ".";
    } else {
      char f[32];
      // The format rounds, so the value is cut to a whole number first: 12.9 shows as 12, not 13.
      std::snprintf(f, sizeof f, "%8.0f", std::trunc(value));
      s = f;
    }
  } else {
    char f[8];
    xpfs(value, 8, 82, f);
    s.assign(f, 8);
  }
  std::memcpy(field, s.data(), std::min<size_t>(24, s.size()));
  int len = 0, start = 0;
  // The number formats may pad on the left; moving the text to the start of the field lets its
  // length describe what is measured and drawn.
  wzstjls(field, 24, 'l', &len, &start);
  return len;
}

}  // namespace

int tmfrins(TmfPlot& p) {
  const TmfPlotModel& m = *p.model;
  TmfGraphState& g = *p.gs;
  auto* in = static_cast<TmfInset*>(pool_alloc(p, sizeof(TmfInset)));
  if (in == nullptr) {
    xmemmsg(sizeof(TmfInset));
    return 1016;
  }
  p.inset = in;
  in->next = nullptr;
  in->shown = true;
  std::memcpy(in->font, g.font, 8);
  std::memset(in->refPoint, ' ', 8);
  std::memset(in->textColour, ' ', 8);
  std::memset(in->fillColour, ' ', 8);
  std::memset(in->headerFillColour, ' ', 8);
  std::memset(in->position, ' ', 8);
  std::memcpy(in->frameColour, g.axisColourName, 8);
  if (blank8(in->frameColour)) std::memset(in->frameColour, ' ', 8);
  in->textHeight = g.cellHeight;
  double values[12];
  entry_values(p, values);
  // The default list comes from the pool, not the stack, because in->entryCodes goes on pointing
  // at it after this function returns.
  auto* defaults = static_cast<double*>(pool_alloc(p, 12 * sizeof(double)));
  if (defaults == nullptr) {
    xmemmsg(96);
    return 1016;
  }
  default_codes(p, defaults);
  in->entryCodes = defaults;
  in->entryCodeCount = 12;
  const ParsedStatement* s = inset_statement(p);
  // The statement's keyword list, when it names a keyword (a list that
  // holds only its closing code names none).
  if (s != nullptr && stmtslot::count(s, kCodes) > 0 && stmtslot::list<double>(s, kCodes) != nullptr &&
      static_cast<int>(stmtslot::list<double>(s, kCodes)[0]) != kEnd) {
    in->entryCodes = stmtslot::list<double>(s, kCodes);
    in->entryCodeCount = stmtslot::count(s, kCodes);
  }
  const GraphEnvironment* env = g.environment;
  // Height is taken from the INSET statement, then from the graphics options converted to percent,
  // and otherwise stays at the cell height set above.
  if (given(s, kInsetHeight))
    in->textHeight = number(s, kInsetHeight, g.cellHeight);
  else if (env->options->text_height > 0)
    in->textHeight = ggl2pct(0, env->options->text_unit, 2, env->options->text_height);
  char name[8];
  const bool has_position = slot_name8(s, kPosition, name);
  if (has_position) std::memcpy(in->position, name, 8);
  char plot_font[8];
  // Font order: the INSET statement, the plot statement, the graphics options. If none names one,
  // a margin position gets a blank font, which may select device text below, and other positions
  // keep the plot's font.
  if (slot_name8(s, kInsetFont, name))
    std::memcpy(in->font, name, 8);
  else if (slot_name8(p.statement, kFont, plot_font) && !blank8(plot_font))
    std::memcpy(in->font, plot_font, 8);
  else if (env->options->font[0] != ' ')
    std::memcpy(in->font, env->options->font, 8);
  else if (has_position && margin_position(in->position))
    std::memset(in->font, ' ', 8);
  // Device text needs both a blank or NONE font and a device with cell text. It changes the
  // geometry throughout: rows are then placed on character cells and the box height is counted in
  // cells.
  in->deviceText = (blank8(in->font) || keyword_is(in->font, "NONE")) && env->description->cell_text == 'Y';
  // A colour option that names no colour is passed over (the host warns):
  // the inset keeps that colour's default.
  in->frameColourGiven = slot_colour(s, kInsetCframe, name) > 0;
  if (in->frameColourGiven) std::memcpy(in->frameColour, name, 8);
  if (slot_colour(s, kInsetCtext, name) > 0)
    std::memcpy(in->textColour, name, 8);
  else if (slot_colour(p.statement, kCtext, name) > 0)
    std::memcpy(in->textColour, name, 8);
  else if (env->options->text_colour[0] != ' ')
    std::memcpy(in->textColour, env->options->text_colour, 8);
  in->fillGiven = slot_colour(s, kCfill, name) > 0;
  if (in->fillGiven) std::memcpy(in->fillColour, name, 8);
  in->headerFillGiven = slot_colour(s, kCfillh, name) > 0;
  // Without its own colour the header band takes the body's fill, so this must come after
  // fillColour is settled.
  std::memcpy(in->headerFillColour, in->headerFillGiven ? name : in->fillColour, 8);
  if (slot_colour(s, kCheader, name) > 0)
    std::memcpy(in->headerColour, name, 8);
  else
    std::memcpy(in->headerColour, in->textColour, 8);
  in->noFrame = stmtslot::flag(s, kFlagNoFrame);
  // A named position wins over coordinates, and coordinates count only when both are given. If
  // neither applies, positionKind is not set here and tmfipos treats 0 as NW.
  if (has_position) {
    in->positionKind = 1;
  } else if (given(s, kUserX) && given(s, kUserY)) {
    in->positionKind = 2;
    in->userX = number(s, kUserX, 0);
    in->userY = number(s, kUserY, 0);
    // Units 2 means data coordinates and 3 means percent of the placement area; tmfipos tells them
    // apart by this value.
    in->units = stmtslot::flag(s, kFlagData) ? 2 : 3;
    name8(in->position, "USER");
  }
  // A reference point says which corner of the box sits on the given coordinates, so with a named
  // position it is reported and ignored.
  if (slot_name8(s, kRefpoint, name)) {
    if (in->positionKind == 2)
      std::memcpy(in->refPoint, name, 8);
    else
      xpmlog(kSet, 191);
  }
  // The widths below are measured with this block, so font and height must be final by now.
  GraphTextBlock t = text_block(1, in->font, in->textHeight, 1);
  std::memset(in->header, ' ', sizeof in->header);
  const char* text = nullptr;
  int len = 0;
  if (slot_text(s, kHeader, &text, &len)) {
    len = std::min(len, 40);
    std::memcpy(in->header, text, static_cast<size_t>(len));
    // A header made up of blanks counts as no header, and no band is reserved for it.
    in->headerLength = wzstrip(in->header, 40) == 0 ? 0 : len;
    if (in->headerLength > 0) in->headerWidth = measure(t, in->header, in->headerLength);
  }
  // The margin is a quarter of the text height, up to 2.5: height 4 gives 1, while height 12 gives
  // 2.5 rather than 3. Dividing by the aspect turns the vertical measure into a horizontal one.
  in->marginY = std::min(0.25 * in->textHeight, 2.5);
  in->marginX = in->columnGap = in->marginY / g.aspect;
  in->lineGap = in->deviceText ? 0 : in->marginY;
  // The lines, in the order of the codes.
  const char* labels = s != nullptr ? stmtslot::list<const char>(s, kLabels) : nullptr;
  const int label_count = s != nullptr ? stmtslot::count(s, kLabels) : 0;
  // The labels are a text list: its entries are as wide as the list says
  // (the list has no presence mark of its own).
  const int label_width = label_count > 0 ? std::max<int>(1, s->slots[kLabels].width) : 0;
  // tail points at the link to fill next, so entries are appended in code order without a special
  // case for the first.
  TmfInsetEntry** tail = &in->firstEntry;
  const double* codes = in->entryCodes;
  const int ncodes = in->entryCodeCount;
  for (int i = 0; i < ncodes; ++i) {
    const int code = static_cast<int>(codes[i]);
    if (code == kEnd) break;
    if (code == kEmpty || code < 0 || code > 11) continue;
    // With codes 3, 100, 5, 300 the entry for 3 takes the next label of the statement and the one
    // for 5 gets its catalogue label. The mark is stepped over when the label is used.
    const bool user_label = i + 1 < ncodes && static_cast<int>(codes[i + 1]) == kLabelFollows;
    if (m.kind == 1 && m.form == 4 && code >= 3 && code <= 6) {
      xpmlog(kSet, 192);
      if (user_label) {
        ++i;
        // The rejected entry still uses up its label; otherwise later entries would show the
        // labels meant for their predecessors.
        ++in->labelIndex;
      }
      continue;
    }
    auto* e = static_cast<TmfInsetEntry*>(pool_alloc(p, sizeof(TmfInsetEntry)));
    if (e == nullptr) {
      xmemmsg(64);
      return 1016;
    }
    *tail = e;
    tail = &e->next;
    std::memset(e->label, ' ', sizeof e->label);
    std::memset(e->value, ' ', sizeof e->value);
    if (user_label) {
      ++i;
      if (labels != nullptr && in->labelIndex < label_count) {
        // The labels lie end to end in fields of equal width, so label number n starts at n *
        // label_width.
        const char* l = labels + static_cast<size_t>(in->labelIndex) * static_cast<size_t>(label_width);
        const int n = std::min(wzstrip(l, label_width), 24);
        std::memcpy(e->label, l, static_cast<size_t>(n));
        e->labelLength = n;
      }
      ++in->labelIndex;
    } else {
      const std::string l = message_text(label_number(m, code));
      e->labelLength = static_cast<int32_t>(std::min<size_t>(l.size(), 24));
      std::memcpy(e->label, l.data(), static_cast<size_t>(e->labelLength));
    }
    e->valueLength = value_text(p, code, values[code], e->value);
  }
  int n = 0;
  for (TmfInsetEntry* e = in->firstEntry; e != nullptr; e = e->next) {
    ++n;
    // The widest label and the widest value set the two columns, so that values line up whatever
    // their own labels measure.
    in->labelWidth = std::max(in->labelWidth, measure(t, e->label, e->labelLength));
    in->valueWidth = std::max(in->valueWidth, measure(t, e->value, e->valueLength));
  }
  in->entryCount = n;
  if (n == 0) in->shown = false;
  // The gap between columns counts only if there are values. A header wider than both columns
  // widens the box instead of being cut.
  in->contentWidth = in->valueWidth == 0 ? in->labelWidth : in->labelWidth + in->valueWidth + in->columnGap;
  in->contentWidth = std::max(in->contentWidth, in->headerWidth);
  // With three entries, height 4, gap 1 and margin 1 the box is 12 + 2 + 2 = 16 high; a header
  // adds 4 + 2, making 22.
  in->boxHeight = n * in->textHeight + std::max(0, n - 1) * in->lineGap + 2 * in->marginY;
  if (in->headerLength > 0) in->boxHeight += in->deviceText ? 2 * in->textHeight : in->textHeight + 2 * in->marginY;
  if (s != nullptr && s->next != nullptr && std::strncmp(s->next->keyword, "INS", 3) == 0) xpmlog(kSet, 261);
  return 0;
}

namespace {

// Scales every size of the inset by s.
void scale_inset(TmfInset& in, double s) {
  // The box edges are not touched, so the caller must derive them again from the scaled width and
  // height.
  in.textHeight *= s;
  in.contentWidth *= s;
  in.marginX *= s;
  in.columnGap *= s;
  in.boxHeight *= s;
  in.marginY *= s;
  in.lineGap *= s;
}

void header_line(TmfInset& in) {
  // The header band copies the box edges, so this has to run again after each change to them;
  // otherwise the dividing line stays at the old place.
  in.headerLeft = in.boxLeft;
  in.headerRight = in.boxRight;
  in.headerLineY = in.deviceText ? in.boxTop - 2 * in.cellStep : in.boxTop - in.textHeight - 2 * in.marginY;
}

}  // namespace

int tmfipos(TmfPlot& p) {
  const TmfPlotModel& m = *p.model;
  TmfGraphState& g = *p.gs;
  TmfInset* ip = p.inset;
  if (ip == nullptr) return 0;
  TmfInset& in = *ip;
  Quantile q(m);
  if (in.positionKind == 0) name8(in.position, "NW");
  if (!in.shown) return 0;
  const double L = g.frameLeft, B = g.frameBottom, W = g.frameWidth, H = g.frameHeight;
  const double oL = g.offsetLeft, oR = g.offsetRight, oB = g.offsetBottom, a = g.aspect;
  const double x0 = L - oL, x1 = L + W + oL, y0 = B - oB, y1 = B + H + oB;
  double hc = 0;
  if (in.deviceText) {
    const double c = ggcell(0, 50.0, 2, 1);
    // The cell height is found by snapping 50 and a point one text height below it to the device
    // grid and taking the difference.
    hc = c - ggcell(0, c - in.textHeight, 2, 0);
    in.cellStep = hc;
    in.marginY = 0.5 * hc;
    // Half a cell of margin above and below makes one extra cell, and a header takes two more:
    // three entries with a header need six cells.
    in.boxHeight = (in.entryCount + 1) * hc + (in.headerLength > 0 ? 2 * hc : 0);
  }
  double bw = in.contentWidth + 2 * in.marginX, bh = in.boxHeight;
  // The distance from the border is the left offset, but at most 2 percent of the area's width.
  const double d = 0.02 * (x1 - x0), gap = std::min(oL, d);
  // Reports the bad coordinate, hides the inset so that tmfidrw draws nothing, and supplies the
  // return value for the caller.
  auto fail = [&](int number, double value) {
    xpmlog(kSet, number, value);
    in.shown = false;
    return 1;
  };
  // The margin positions sit in the frame like their compass neighbours.
  char pos[8];
  // Works on a copy because in.position must keep TM or BM: tmfidrw uses it to choose the
  // side-by-side layout.
  std::memcpy(pos, in.position, 8);
  if (keyword_is(pos, "TM")) name8(pos, "N");
  if (keyword_is(pos, "BM")) name8(pos, "S");
  if (keyword_is(pos, "RM")) name8(pos, "E");
  if (keyword_is(pos, "LM")) name8(pos, "W");
  const bool nw = keyword_is(pos, "NW"), ne = keyword_is(pos, "NE"), sw = keyword_is(pos, "SW"),
             se = keyword_is(pos, "SE"), n = keyword_is(pos, "N"), s = keyword_is(pos, "S"),
             w = keyword_is(pos, "W"), e = keyword_is(pos, "E"), user = keyword_is(pos, "USER");
  if (nw || ne || sw || se) {
    double gx = gap, gy = gap / a;
    if (gx > 5 && gy > 5) {
      gx = 2 * a;
      gy = 2;
    }
    in.boxLeft = nw || sw ? x0 + gx : x1 - gx - bw;
    in.boxTop = nw || ne ? y1 - gy : y0 + gy + bh;
  } else if (n || s) {
    double gy = gap / a;
    if (gy > 5) gy = 2;
    in.boxLeft = L + W / 2 - bw / 2;
    in.boxTop = n ? y1 - gy : y0 + gy + bh;
  } else if (w || e) {
    double gx = gap;
    if (gx > 5) gx = 2 * a;
    in.boxTop = B + H / 2 + bh / 2;
    in.boxLeft = w ? x0 + gx : x1 - gx - bw;
  } else if (user) {
    double X, Y;
    if (in.units == 2) {
      double x = in.userX, y = in.userY;
      const bool timefit = m.kind == 0;
      // x on the data axis and y on the probability axis, or the reverse.
      const bool x_data = timefit ? !p.rotate : p.plot_kind != 3;
      const bool log_data = timefit ? m.log_response : m.dose_transform != 0;
      auto data_value = [&](double* v, int msg) {
        if (!log_data) return true;
        // The logarithm needs a positive value; written as a negation, the test turns away NaN as
        // well.
        if (!(*v > kEps16)) return false;
        *v = std::log10(*v);
        (void)msg;
        return true;
      };
      auto prob_value = [&](double* v) {
        if (!(*v >= 0 && *v <= 100)) return false;
        // These plot kinds have a linear probability axis, so 25 percent becomes 0.25; elsewhere
        // the percent is turned into a quantile of the distribution.
        const bool linear = m.kind == 1 && (p.plot_kind == 2 || p.plot_kind == 19);
        if (linear) {
          *v /= 100.0;
          return true;
        }
        double z;
        if (!q.at(*v / 100.0, &z)) return false;
        *v = z;
        return true;
      };
      if (x_data) {
        if (!data_value(&x, 210)) return fail(210, in.userX);
        if (!prob_value(&y)) return fail(214, in.userY);
      } else if (m.kind == 1 && p.plot_kind == 3) {
        // IPPPLOT: x is used unchanged and y lies on the dose axis.
        if (!data_value(&y, 213)) return fail(213, in.userY);
      } else {
        if (!prob_value(&x)) return fail(211, in.userX);
        if (!data_value(&y, 213)) return fail(213, in.userY);
      }
      X = g.xOrigin + g.xScale * x;
      Y = g.yOrigin + g.yScale * y;
      // A point on or beyond the border is refused, not moved inside, since the box would
      // otherwise appear at data values nobody asked for.
      if (!(X > L - oL + kEps13 && X < L + W + oR - kEps13)) return fail(212, in.userX);
      if (!(Y > B - oB + kEps13 && Y < B + H + oB - kEps13)) return fail(215, in.userY);
    } else {
      if (!(in.userX > 0 && in.userX < 100)) return fail(216, in.userX);
      if (!(in.userY > 0 && in.userY < 100)) return fail(217, in.userY);
      // Percentages run across the placement area, offsets included: with x0 = 10 and x1 = 90, a
      // value of 25 gives 30.
      X = x0 + in.userX / 100 * (x1 - x0);
      Y = y0 + in.userY / 100 * (y1 - y0);
    }
    const bool top = keyword_is(in.refPoint, "TR") || keyword_is(in.refPoint, "TL");
    const bool right = keyword_is(in.refPoint, "TR") || keyword_is(in.refPoint, "BR");
    // An absent or unknown reference point becomes BL and is written back, because the shrinking
    // below looks at it to decide which edges stay put.
    if (!top && !right && !keyword_is(in.refPoint, "BL")) name8(in.refPoint, "BL");
    // The reference corner lands on X, Y: with TR, X = 50 and a box 20 wide, the left edge is 30.
    in.boxLeft = right ? X - bw : X;
    in.boxTop = top ? Y : Y + bh;
  } else {
    const int len = wzstrip(in.position, 8);
    xpmlog(kSet, 218, len, in.position);
    in.shown = false;
    return 1;
  }
  in.boxRight = in.boxLeft + bw;
  in.boxBottom = in.boxTop - bh;
  if (in.deviceText) {
    // Snapping to cells starts from the edge the position is tied to, the top for northern
    // positions and the bottom for the others, and the opposite edge follows from the height.
    if (nw || ne || n) {
      in.boxTop = ggcell(0, in.boxTop, 2, 1) + 0.5 * hc;
      if (in.boxTop >= y1) in.boxTop -= hc;
      in.boxBottom = in.boxTop - bh;
    } else {
      in.boxBottom = ggcell(0, in.boxBottom, 2, 0) - 0.5 * hc;
      // Raises the box cell by cell until it clears the lower border; the count and the hc test
      // keep this from running forever.
      for (int guard = 0; guard < 1000 && !(in.boxBottom > y0) && hc > 0; ++guard) in.boxBottom += hc;
      in.boxTop = in.boxBottom + bh;
    }
  }
  if (in.headerLength > 0) header_line(in);
  // Shrink a box that does not fit inside the placement area.
  const bool fits = in.boxLeft > x0 && in.boxRight < x1 && in.boxBottom > y0 && in.boxTop < y1;
  if (!fits) {
    // The right and bottom edges are kept as first computed, because the repairs below move edges
    // and the later tests must see the original overflow.
    const double R0 = in.boxRight, B0 = in.boxBottom;
    // Device characters have a fixed size and cannot be scaled, so the box changes to a drawn font
    // first. Widths and height are worked out again, since they were based on the device font and
    // cells.
    if (in.deviceText) {
      name8(in.font, "SIMPLEX");
      xpmlog(kSet, 219);
      in.deviceText = false;
      GraphTextBlock t = text_block(1, in.font, in.textHeight, 1);
      const int cnt = in.entryCount;
      in.lineGap = in.marginY;
      in.boxHeight = cnt * in.textHeight + std::max(0, cnt - 1) * in.lineGap + 2 * in.marginY;
      if (in.headerLength > 0) in.boxHeight += in.textHeight + 2 * in.marginY;
      in.labelWidth = in.valueWidth = 0;
      for (TmfInsetEntry* en = in.firstEntry; en != nullptr; en = en->next) {
        in.labelWidth = std::max(in.labelWidth, std::floor(measure(t, en->label, en->labelLength)));
        in.valueWidth = std::max(in.valueWidth, measure(t, en->value, en->valueLength));
      }
      if (in.headerLength > 0) in.headerWidth = measure(t, in.header, in.headerLength);
      in.contentWidth = std::max(in.labelWidth + in.valueWidth + in.columnGap, in.headerWidth);
    }
    const bool ref_br = keyword_is(in.refPoint, "BR"), ref_bl = keyword_is(in.refPoint, "BL"),
               ref_tl = keyword_is(in.refPoint, "TL");
    // After scaling, the height has changed; the edge the position is tied to stays and the other
    // moves, or both move around the middle. With no flag set the vertical edges are left alone.
    auto reanchor_vertical = [&](bool keep_top, bool keep_bottom, bool centre) {
      bh = in.boxHeight;
      if (keep_top) {
        in.boxBottom = in.boxTop - bh;
      } else if (keep_bottom) {
        in.boxTop = in.boxBottom + bh;
      } else if (centre) {
        const double mid = (in.boxTop + in.boxBottom) / 2;
        in.boxTop = mid + bh / 2;
        in.boxBottom = mid - bh / 2;
      }
    };
    auto reanchor_horizontal = [&](bool keep_left, bool keep_right, bool centre) {
      bw = in.contentWidth + 2 * in.marginX;
      if (keep_left) {
        in.boxRight = in.boxLeft + bw;
      } else if (keep_right) {
        in.boxLeft = in.boxRight - bw;
      } else if (centre) {
        const double mid = (in.boxLeft + in.boxRight) / 2;
        in.boxLeft = mid - bw / 2;
        in.boxRight = mid + bw / 2;
      }
    };
    if (in.boxLeft + kEps13 < x0) {
      const double D = in.boxRight - x0;
      // f is the share of the width that fits, and adding f * marginX to the divisor leaves a
      // small gap at the border. Content 96, margin 2 and D = 80 give f = 0.8 and a scale of 80 /
      // 101.6 = 0.787, so the box becomes 78.7 wide.
      const double f = D / (in.contentWidth + 2 * in.marginX);
      scale_inset(in, D / (in.contentWidth + (2 + f) * in.marginX));
      in.boxLeft = in.boxRight - (in.contentWidth + 2 * in.marginX);
      reanchor_vertical(n || ne || (user && !ref_br), s || se || (user && ref_br), e);
      if (in.headerLength > 0) header_line(in);
    }
    if (R0 > x1 + kEps13) {
      const double D = x1 - in.boxLeft;
      const double f = D / (in.contentWidth + 2 * in.marginX);
      scale_inset(in, D / (in.contentWidth + (2 + f) * in.marginX));
      in.boxRight = in.boxLeft + in.contentWidth + 2 * in.marginX;
      reanchor_vertical(n || nw || (user && !ref_bl), s || sw || (user && ref_bl), w);
      if (in.headerLength > 0) header_line(in);
    }
    if (in.boxTop > y1 + kEps13) {
      const double D = y1 - in.boxBottom;
      // The same rule for the height, with the bottom edge held: height 50, margin 2 and D = 40
      // scale by 40 / 51.6 = 0.775, giving 38.8.
      const double f = D / in.boxHeight;
      scale_inset(in, D / (in.boxHeight + f * in.marginY));
      in.boxTop = in.boxBottom + in.boxHeight;
      reanchor_horizontal(sw || w || (user && ref_bl), e || se || (user && !ref_bl), s);
      if (in.headerLength > 0) header_line(in);
    }
    if (B0 + kEps13 < y0) {
      const double D = in.boxTop - y0;
      const double f = D / in.boxHeight;
      scale_inset(in, D / (in.boxHeight + f * in.marginY));
      in.boxBottom = in.boxTop - in.boxHeight;
      reanchor_horizontal(nw || w || (user && ref_tl), e || ne || (user && !ref_tl), n);
      if (in.headerLength > 0) header_line(in);
    }
  }
  if (!in.noFrame && keyword_is(in.fillColour, "BLANK")) {
    const double rect[4] = {in.boxLeft, in.boxBottom, in.boxRight, in.boxTop};
    GraphBlankRequest rq{};
    rq.kind = 2;
    rq.b3 = 1;
    rq.rect = rect;
    if (ggrba(0, &rq, 0, 0, 7) == 0) {
      // The handle and count are kept in the inset because tmfidrw passes them on when it draws
      // the frame.
      in.blankArea = rq.handle;
      in.blankAreaCount = rq.count;
    }
  }
  return 0;
}

int tmfidrw(TmfPlot& p) {
  TmfInset* ip = p.inset;
  if (ip == nullptr || !ip->shown) return 0;
  TmfInset& in = *ip;
  const char empty[8] = {'E', 'M', 'P', 'T', 'Y', ' ', ' ', ' '};
  const char solid[8] = {'S', 'O', 'L', 'I', 'D', ' ', ' ', ' '};
  const bool header = in.headerLength > 0;
  if (in.noFrame) {
    // Without a frame nothing is filled or outlined, so options that ask for it are reported as
    // having no effect.
    if (in.fillGiven) xpmlog(kSet, 661);
    if (in.headerFillGiven) xpmlog(kSet, 662);
    if (in.frameColourGiven) xpmlog(kSet, 663);
  } else {
    const bool blank_fill = keyword_is(in.fillColour, "BLANK");
    // BLANK is a request and not a colour name, so it is remembered in blank_fill and cleared
    // before the colour is looked up.
    if (blank_fill) std::memset(in.fillColour, ' ', 8);
    const int fill = ggcnum(0, in.fillColour);
    const int frame = ggcnum(0, in.frameColour);
    const char* pattern = empty;
    if (in.fillGiven && blank_fill) {
      ggrdba(0, 2, &in.blankArea, in.blankAreaCount, 0, 7);
    } else if (in.fillGiven) {
      pattern = solid;
    }
    // CFILLH= without HEADER= has no band to fill (with NOFRAME it has been
    // said already).
    if (!header && in.headerFillGiven) xpmlog(kSet, 664);
    // With a header the body rectangle ends at the dividing line, leaving the band above to be
    // filled or outlined separately.
    const double x1 = header ? in.headerRight : in.boxRight, y1 = header ? in.headerLineY : in.boxTop;
    ggfill(0, in.boxLeft, in.boxBottom, x1, y1, pattern, fill, 3, frame, 1, 1);
    if (header) {
      if (in.headerFillGiven || in.fillGiven) {
        const bool blank = keyword_is(in.headerFillColour, "BLANK");
        if (blank) std::memset(in.headerFillColour, ' ', 8);
        ggfill(0, in.headerLeft, in.headerLineY, in.boxRight, in.boxTop, blank ? empty : solid,
               ggcnum(0, in.headerFillColour), 3, frame, 1, 1);
      } else {
        // An unfilled header needs just its left, top and right sides; the body's outline already
        // supplies the line beneath.
        ggdraw(0, in.headerLeft, in.headerLineY, in.boxLeft, in.boxTop, 1, frame);
        ggdraw(0, in.boxLeft, in.boxTop, in.boxRight, in.boxTop, 1, frame);
        ggdraw(0, in.boxRight, in.boxTop, in.headerRight, in.headerLineY, 1, frame);
      }
    }
  }
  const int text_colour = ggcnum(0, in.textColour);
  GraphTextBlock t = text_block(text_colour, in.font, in.textHeight, 1);
  double xL = in.boxLeft + in.marginX, xR = in.boxRight - in.marginX, y = in.boxTop - in.marginY;
  if (in.deviceText) {
    const double c = ggcell(0, y, 2, 1);
    // The snapped start is accepted only if it stays below the top edge, so text cannot begin
    // outside the box.
    if (c < in.boxTop) y = c;
    xL = ggcell(0, xL, 1, 1);
    xR = ggcell(0, xR, 1, 0);
  }
  if (header) {
    t.colour = ggcnum(0, in.headerColour);
    t.placement = 1;
    // y is a baseline, so it drops by one text height before drawing; the same step precedes the
    // first entry.
    y -= in.textHeight;
    if (in.deviceText) y = ggcell(0, y, 2, 0);
    draw(t, in.header, in.headerLength, xL, y);
    t.colour = text_colour;
    y -= in.deviceText ? in.textHeight : 2 * in.marginY;
  }
  double x = xL;
  y -= in.textHeight;
  if (in.deviceText) y = ggcell(0, y, 2, 0);
  // The TM and BM positions set label and value pairs side by side and wrap; other positions use
  // one line per entry.
  const bool rows = keyword_is(in.position, "TM") || keyword_is(in.position, "BM");
  for (TmfInsetEntry* e = in.firstEntry; e != nullptr; e = e->next) {
    t.placement = 1;
    draw(t, e->label, e->labelLength, x, y);
    if (!rows) {
      // The value is placed against the right margin, independent of its label; placement returns
      // to 1 at the top of the loop.
      t.placement = 2;
      measure(t, e->value, e->valueLength);
      draw(t, e->value, e->valueLength, xR, y);
      y -= in.lineGap + in.textHeight;
      if (in.deviceText) y = ggcell(0, y, 2, 0);
      x = xL;
      continue;
    }
    // Side by side, pairs advance by the widest label and value, not their own widths, so columns
    // line up. With widths 20 and 10 and gap 1, a pair takes 31 and the next starts 35 further on.
    x += in.labelWidth + in.columnGap;
    measure(t, e->value, e->valueLength);
    if (in.deviceText) {
      x = ggcell(0, x, 1, 0);
      y = ggcell(0, y, 2, 0);
    }
    t.placement = 1;
    draw(t, e->value, e->valueLength, x, y);
    x += 4 * in.columnGap + in.valueWidth;
    // Wraps when another full pair would pass the right margin; the factor 0.9 allows it a tenth
    // of the margin before that.
    if (x + in.labelWidth + in.valueWidth + in.columnGap > in.boxRight - 0.9 * in.marginX) {
      y -= in.lineGap + in.textHeight;
      if (in.deviceText) y = ggcell(0, y, 2, 0);
      x = xL;
    }
  }
  return 0;
}
