// The annotate data set of a plot: tmfatrn copies it with the coordinates
// given in data values turned into axis units; tmfanno hands the copy and
// both axes to the annotate service after everything else is drawn.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/strings.h"
#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Converts one observation's X and Y; false after the message of a value
// that cannot be placed.
class Converter {
 public:
  explicit Converter(TmfPlot& p) : p_(p), m_(*p.model), q_(*p.model) {}

  // A missing coordinate passes unchanged: the annotate service reports it
  // and skips its observation.
  bool convert(double* x, double* y, char cx, char cy) {
    if (qor_is_missing(*x)) cx = ' ';
    if (qor_is_missing(*y)) cy = ' ';
    if (m_.kind == 0 && m_.form != 3) {
      if (!p_.rotate) return data(x, cx, p_.log_h) && percent(y, cy);
      return data(y, cy, p_.log_v) && percent(x, cx);
    }
    if (m_.kind == 1) {
      switch (p_.plot_kind) {
        case 2:
        case 19: return probability(y, cy, true) && dose(x, cx);
        case 3: return probability(x, cx, false) && dose(y, cy);
        case 1:
          if (m_.form == 3) return dose(x, cx);
          break;
        default: break;
      }
    }
    return true;
  }

 private:
  bool refused(char c) {
    if (c != '8') return false;
    xpmlog(kSet, 173);
    return true;
  }
  // A data value: log10 on a logarithmic axis (the value must be positive).
  bool data(double* v, char c, bool logarithmic) {
    if (refused(c)) return false;
    if (c != '2' || !logarithmic) return true;
    if (!(*v > 0)) {
      xpmlog(kSet, 172);
      return false;
    }
    *v = std::log10(*v);
    return true;
  }
  // A percent on the TIMEFIT probability axis: strictly between 0 and 100.
  bool percent(double* v, char c) {
    if (refused(c)) return false;
    if (c != '2') return true;
    double z;
    if (!(*v > 0 && *v < 100) || !q_.at(*v / 100.0, &z)) {
      xpmlog(kSet, 174);
      return false;
    }
    *v = z;
    return true;
  }
  // A DOSRES probability: 0 to 1 on the vertical axes, strictly inside on IPPPLOT's.
  bool probability(double* v, char c, bool closed) {
    if (refused(c)) return false;
    if (c != '2') return true;
    const bool inside = closed ? *v >= 0 && *v <= 1 : *v > 0 && *v < 1;
    if (!inside) {
      xpmlog(kSet, 174);
      return false;
    }
    return true;
  }
  // A dose: log10 when the doses are on a logarithmic scale.
  bool dose(double* v, char c) {
    if (refused(c)) return false;
    if (c != '2' || m_.dose_transform == 0) return true;
    if (!(*v > 0)) {
      xpmlog(kSet, 173);
      return false;
    }
    *v = std::log10(*v);
    return true;
  }

  TmfPlot& p_;
  const TmfPlotModel& m_;
  Quantile q_;
};

}  // namespace

int tmfatrn(TmfPlot& p) {
  void* ds = p.annotate_data;
  if (ds == nullptr) return 1;
  char library[8];
  std::memset(library, ' ', 8);
  xoinfo(ds, kDsItemLibrary, library);
  DataSetCountedText member{};
  xoinfo(ds, kDsItemMember, &member);
  const int member_length = std::min<int>(member.length, 32);
  static const char* const kNames[4] = {"X", "Y", "XSYS", "YSYS"};
  int number[4] = {};
  for (int k = 0; k < 4; ++k)
    if (xvfind(ds, kNames[k], static_cast<int>(std::strlen(kNames[k])), &number[k], 0) != 0 || number[k] <= 0) {
      char padded[4] = {' ', ' ', ' ', ' '};
      std::memcpy(padded, kNames[k], std::strlen(kNames[k]));
      xpmlog(kSet, 171, wzstrip(library, 8), library, member_length, member.text, wzstrip(padded, 4), padded);
      return 1;
    }
  // The other variables, in their order (the four are known to be there,
  // so the list is never of negative size).
  int32_t nvars = 0;
  xoinfo(ds, kDsItemNvars, &nvars);
  std::vector<int16_t> others;
  for (int v = 1; v <= nvars; ++v) {
    if (std::find(number, number + 4, v) != number + 4) continue;
    void* desc = nullptr;
    if (xvname(ds, v, &desc) != 0) return 1;
    others.push_back(static_cast<int16_t>(v));
  }
  double x = 0, y = 0;
  char xsys = ' ', ysys = ' ';
  void* rl = nullptr;
  if (xvgeti(ds, 4, &rl) != 0 || xvgetd(rl, number[0], &x, 0, 8, 8, 0, 0) != 0 ||
      xvgetd(rl, number[1], &y, 0, 8, 8, 0, 0) != 0 || xvgetd(rl, number[2], &xsys, 0, 1, 'c', 0, 0) != 0 ||
      xvgetd(rl, number[3], &ysys, 0, 1, 'c', 0, 0) != 0)
    return 1;
  xvgete(rl);
  xvsele(ds);
  void* copy = nullptr;
  if (xotemp(&copy) != 0 || copy == nullptr) {
    xvgett(rl);
    xbyrwnd(ds, 'B');
    return 1;
  }
  int result = 0;
  void* wl = nullptr;
  if (xvputi(copy, nvars, 0x20, &wl) != 0 ||
      (!others.empty() && xvputcv(wl, ds, others.data(), static_cast<int>(others.size()), 0) != 0))
    result = 1;
  void* bound[4] = {&x, &y, &xsys, &ysys};
  for (int k = 0; k < 4 && result == 0; ++k) {
    void* d = nullptr;
    if (xvname(ds, number[k], &d) != 0) {
      result = 1;
      break;
    }
    HostVarDescriptor desc = *static_cast<HostVarDescriptor*>(d);
    desc.type = k < 2 ? 1 : 2;
    desc.length = k < 2 ? 8 : 1;
    desc.format[0] = '\0';
    if (xvputd(wl, &desc, 0, bound[k], 0, 0, 0) != 0) result = 1;
  }
  if (result == 0) xvpute(wl);
  int32_t ready = 0;
  xoinfo(ds, kDsItemReady, &ready);
  if (result == 0 && ready == 1) {
    Converter conv(p);
    xbyrwnd(ds, 'B');
    for (;;) {
      DataSetRequest rq{};
      rq.handle = static_cast<HostDataSet*>(ds);
      rq.code = kDsNext;
      if (xybyget(&rq) != 0) {
        result = 1;
        break;
      }
      if (!rq.present) break;
      if (xyvget(rl, 0) != 0) {
        result = 1;
        break;
      }
      if (!conv.convert(&x, &y, xsys, ysys)) {
        result = 1;
        break;
      }
      DataSetRequest add{};
      add.handle = static_cast<HostDataSet*>(copy);
      add.code = kDsAdd;
      if (xyvput(wl, 0) != 0 || xoreq(&add) != 0) {
        result = 1;
        break;
      }
    }
    xvgett(rl);
    if (wl != nullptr) xvputt(wl);
    if (xoreopn(copy, 0x1000001) != 0) result = 1;
  } else {
    xvgett(rl);
    if (wl != nullptr) xvputt(wl);
  }
  xbyrwnd(ds, 'B');
  if (result == 1) {
    xoclose(copy, 1);
    copy = nullptr;
  }
  p.annotate_copy = copy;
  return result;
}

void tmfanno(TmfPlot& p) {
  const TmfGraphState& g = *p.gs;
  const double hrange[2] = {g.xLow, g.xHigh}, vrange[2] = {g.yLow, g.yHigh};
  AnnotateAxis h{}, v{};
  for (AnnotateAxis* a : {&h, &v}) {
    a->frame_x = g.frameLeft - g.offsetLeft;
    a->frame_y = g.frameBottom - g.offsetBottom;
    a->kind1 = 1;
    a->kind2 = 2;
    a->form = 'F';
  }
  h.offset_low = g.offsetLeft;
  h.offset_high = g.offsetRight;
  h.length = g.offsetLeft + g.frameWidth + g.offsetRight;
  h.low = g.xLow;
  h.high = g.xHigh;
  h.angle = 0;
  h.scale = g.xScale;
  h.origin = g.xOrigin;
  h.range = hrange;
  v.offset_low = g.offsetBottom;
  v.offset_high = g.offsetTop;
  v.length = g.offsetBottom + g.frameHeight + g.offsetTop;
  v.low = g.yLow;
  v.high = g.yHigh;
  v.angle = 90;
  v.scale = g.yScale;
  v.origin = g.yOrigin;
  v.range = vrange;
  AnnotateRequest rq{};
  rq.size = 60;
  std::memcpy(rq.segment, p.segment_name, 8);
  rq.data = p.model->data;
  rq.annotate = p.annotate_copy;
  rq.catalogue = g.catalogue;
  rq.plot_area = g.plotArea;
  rq.horizontal = &h;
  rq.vertical = &v;
  ganotat(&rq);
}
