// The annotate service of vector 117: draws the observations of an
// annotate data set onto the current segment.
//
// Each observation is one drawing function at a point (X, Y). XSYS and YSYS
// give the coordinate system of X and of Y by their first character:
//   '1'  percent of the frame along that axis
//   '2'  axis units (the module has turned data values into them)
//   '3'  percent of the graphics area
//   '7'  percent of the frame, added to the previous point
//   '9'  percent of the graphics area, added to the previous point
// FUNCTION (default LABEL) is one of
//   MOVE      the previous point becomes (X, Y)
//   DRAW      a line from the previous point; LINE the line type, SIZE the width
//   LABEL     TEXT at (X, Y); SIZE its height (y percent), ANGLE degrees,
//             POSITION a digit 1-9 laid out as a keypad (5 centred on the
//             point, 6 starting at it, 4 ending at it, 7-9 above, 1-3 below)
//   SYMBOL    the symbol named by TEXT (default CIRCLE); SIZE its height
//   POINT     a dot
//   BAR       a rectangle from the previous point; STYLE its fill pattern
//             (default EMPTY: an outline)
//   POLY, POLYCONT  a polygon, begun by POLY, one corner per observation
//   COMMENT   nothing
// COLOR names the colour (default the foreground). An observation with an
// unknown function or coordinate system, a missing coordinate, or a point
// outside the graphics area is skipped with a warning.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "frame/graphrec.h"
#include "frame/missing.h"
#include "host/directory.h"
#include "host/dsserv_int.h"
#include "host/graphics.h"
#include "host/graphics_int.h"
#include "host/log.h"
#include "host/text.h"

namespace qor::host {

using namespace graph;

namespace {

// Warnings after which the rest are only counted.
constexpr int kWarningLimit = 20;

struct AnnotateVars {
  int x = -1, y = -1, xsys = -1, ysys = -1, function = -1, text = -1, colour = -1, size = -1, line = -1, style = -1,
      position = -1, angle = -1;
};

class Annotator {
 public:
  Annotator(const DataSet& ds, const AnnotateRequest& rq) : ds_(ds), rq_(rq) {
    v_.x = ds.find("X");
    v_.y = ds.find("Y");
    v_.xsys = ds.find("XSYS");
    v_.ysys = ds.find("YSYS");
    v_.function = ds.find("FUNCTION");
    v_.text = ds.find("TEXT");
    v_.colour = ds.find("COLOR");
    v_.size = ds.find("SIZE");
    v_.line = ds.find("LINE");
    v_.style = ds.find("STYLE");
    v_.position = ds.find("POSITION");
    v_.angle = ds.find("ANGLE");
  }

  int run() {
    for (size_t i = 0; i < ds_.nobs(); ++i) observation(i);
    flush_polygon();
    if (warnings_ > kWarningLimit) log_message(104, 29, warnings_ - kWarningLimit);
    return skipped_;
  }

 private:
  std::string text(int var, size_t obs) const {
    if (var < 0) return "";
    const Variable& v = ds_.var(static_cast<size_t>(var));
    if (v.type == VarType::kNumeric) return "";
    std::string_view s = ds_.chr(obs, static_cast<size_t>(var));
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  }
  std::optional<double> number(int var, size_t obs) const {
    if (var < 0 || ds_.var(static_cast<size_t>(var)).type != VarType::kNumeric) return std::nullopt;
    const double d = ds_.num(obs, static_cast<size_t>(var));
    if (qor_is_missing(d) || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  void warn(int number, size_t obs, const std::string& a, const std::string& b = "", double v = 0) {
    ++skipped_;
    if (++warnings_ > kWarningLimit) return;
    const int n = static_cast<int>(obs + 1);
    if (number == 23)
      log_message(104, 23, n, a.c_str(), v);
    else if (number == 22)
      log_message(104, 22, n, a.c_str(), b.c_str());
    else
      log_message(104, number, n, a.c_str());
  }

  // The position of one coordinate in percent, or nothing after a warning.
  std::optional<double> coordinate(size_t obs, bool horizontal) {
    const char* name = horizontal ? "X" : "Y";
    const int var = horizontal ? v_.x : v_.y;
    const std::string sys = text(horizontal ? v_.xsys : v_.ysys, obs);
    const std::optional<double> value = number(var, obs);
    if (!value) {
      warn(21, obs, name);
      return std::nullopt;
    }
    const AnnotateAxis* axis = horizontal ? rq_.horizontal : rq_.vertical;
    const double last = horizontal ? last_x_ : last_y_;
    const char code = sys.empty() ? ' ' : sys[0];
    double at;
    auto frame = [&](double v) {
      if (axis == nullptr) return static_cast<double>(NAN);
      return (horizontal ? axis->frame_x : axis->frame_y) + v / 100.0 * axis->length;
    };
    switch (code) {
      case '1': at = frame(*value); break;
      case '2': at = axis != nullptr ? axis->scale * *value + axis->origin : NAN; break;
      case '3': at = *value; break;
      case '7': at = axis != nullptr ? last + *value / 100.0 * axis->length : NAN; break;
      case '9': at = last + *value; break;
      default:
        warn(22, obs, sys.empty() ? "(blank)" : sys, horizontal ? "XSYS" : "YSYS");
        return std::nullopt;
    }
    constexpr double kSlack = 1e-9;
    if (!std::isfinite(at) || at < -kSlack || at > 100 + kSlack) {
      warn(23, obs, name, "", std::isfinite(at) ? at : *value);
      return std::nullopt;
    }
    return std::clamp(at, 0.0, 100.0);
  }

  void flush_polygon() {
    if (polygon_.size() >= 3) {
      std::string pts;
      for (const auto& [x, y] : polygon_) {
        if (!pts.empty()) pts += ' ';
        pts += num(px(x)) + "," + num(py(y));
      }
      std::string fill = poly_fill_ == "none" ? "none" : poly_fill_;
      add_element("<polygon points=\"" + pts + "\" fill=\"" + fill + "\" stroke=\"" + poly_rgb_ +
                  "\" stroke-width=\"1\"/>");
    }
    polygon_.clear();
  }

  void observation(size_t obs) {
    std::string fn = ascii_upper(text(v_.function, obs));
    if (fn.empty()) fn = "LABEL";
    static const char* const kKnown[] = {"MOVE", "DRAW", "LABEL", "SYMBOL", "POINT", "BAR", "POLY", "POLYCONT",
                                         "COMMENT"};
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return fn == k; })) {
      warn(20, obs, fn);
      return;
    }
    if (fn == "COMMENT") return;
    if (fn != "POLYCONT") flush_polygon();
    const std::optional<double> x = coordinate(obs, true);
    if (!x) return;
    const std::optional<double> y = coordinate(obs, false);
    if (!y) return;
    const std::string colour_name = text(v_.colour, obs);
    const int colour = colour_number(colour_name);
    const std::string rgb = colour_rgb(colour);
    const std::optional<double> size = number(v_.size, obs);
    if (fn == "DRAW") {
      const int type = std::clamp(static_cast<int>(number(v_.line, obs).value_or(1)), 1, 46);
      const double w = std::clamp(size.value_or(1), 0.1, 100.0);
      std::string e = "<line x1=\"" + num(px(last_x_)) + "\" y1=\"" + num(py(last_y_)) + "\" x2=\"" + num(px(*x)) +
                      "\" y2=\"" + num(py(*y)) + "\" stroke=\"" + rgb + "\" stroke-width=\"" + num(w) + "\"";
      if (const std::string d = dash_array(type, w); !d.empty()) e += " stroke-dasharray=\"" + d + "\"";
      add_element(e + "/>");
    } else if (fn == "LABEL") {
      const std::string t = text(v_.text, obs);
      const double h = std::clamp(size.value_or(kGraphCellHeight), 0.1, 100.0);
      const double angle = number(v_.angle, obs).value_or(0);
      const std::string pos = text(v_.position, obs);
      const int key = !pos.empty() && pos[0] >= '1' && pos[0] <= '9' ? pos[0] - '0' : 5;
      const double len = text_width_em(t) * h * kGraphHeightPx / 100.0;  // pixels
      const double col = (key - 1) % 3, row = (key - 1) / 3;            // 0 left/below .. 2 right/above
      const double along = col == 0 ? -len : col == 1 ? -len / 2 : 0;  // pixels along the baseline
      const double hp = h * kGraphHeightPx / 100.0;
      const double across = row == 2 ? 0.2 * hp : row == 1 ? -0.35 * hp : -1.1 * hp;
      const double a = angle * M_PI / 180.0;
      const double sx = *x + (along * std::cos(a) - across * std::sin(a)) / (kGraphWidthPx / 100.0);
      const double sy = *y + (along * std::sin(a) + across * std::cos(a)) / (kGraphHeightPx / 100.0);
      add_element(text_element(t, sx, sy, h, angle, len, rgb));
    } else if (fn == "SYMBOL" || fn == "POINT") {
      int symbol = 8;
      double h = 0.8;
      if (fn == "SYMBOL") {
        const std::string t = text(v_.text, obs);
        symbol = t.empty() ? kDefaultSymbol : symbol_number(t);
        if (symbol < 0) symbol = kDefaultSymbol;
        h = std::clamp(size.value_or(1.6), 0.1, 100.0);
      }
      const double hp = h * kGraphHeightPx / 100.0;
      add_element(marker_element(symbol, *x, *y, hp, hp, rgb));
    } else if (fn == "BAR") {
      std::string style = ascii_upper(text(v_.style, obs));
      const bool solid = style == "S" || style == "SOLID";
      const double l = px(std::min(last_x_, *x)), r = px(std::max(last_x_, *x));
      const double t = py(std::max(last_y_, *y)), b = py(std::min(last_y_, *y));
      add_element("<rect x=\"" + num(l) + "\" y=\"" + num(t) + "\" width=\"" + num(r - l) + "\" height=\"" +
                  num(b - t) + "\" fill=\"" + (solid ? rgb : std::string("none")) + "\" stroke=\"" + rgb +
                  "\" stroke-width=\"1\"/>");
    } else if (fn == "POLY" || fn == "POLYCONT") {
      if (fn == "POLY") {
        const std::string style = ascii_upper(text(v_.style, obs));
        poly_fill_ = style == "S" || style == "SOLID" ? rgb : "none";
        poly_rgb_ = rgb;
      }
      polygon_.push_back({*x, *y});
    }
    last_x_ = *x;
    last_y_ = *y;
  }

  const DataSet& ds_;
  const AnnotateRequest& rq_;
  AnnotateVars v_;
  double last_x_ = 0, last_y_ = 0;
  std::vector<std::pair<double, double>> polygon_;
  std::string poly_fill_ = "none", poly_rgb_ = "#000000";
  int skipped_ = 0, warnings_ = 0;
};

}  // namespace

namespace svc {

int ganotat(AnnotateRequest* request) {
  if (request == nullptr) return -1;
  StepState& st = step_state();
  if (st.current == nullptr) {
    // The segment named by the request, when it is open.
    std::string name(request->segment, 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (auto& s : st.segments)
      if (s->name == name) st.current = s.get();
  }
  if (st.current == nullptr) return -1;
  DsHandle* h = ds_handle(request->annotate);
  const DataSet* ds = h != nullptr ? h->data() : nullptr;
  if (ds == nullptr) return -1;
  return Annotator(*ds, *request).run();
}

}  // namespace svc

}  // namespace qor::host
