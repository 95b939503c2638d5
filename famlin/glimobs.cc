// Observation statistics of a fitted FAMLIN model (not multinomial): the
// BY group is read again from its first observation, so every observation
// has its row, also those the fit could not use. Per observation: the
// linear predictor and its standard error, the mean with its limits, the
// Hessian weight, and the raw, Pearson, deviance, standardized and
// likelihood residuals. They go to the ObStats table (OBSTATS, PREDICTED,
// CL, RESIDUALS) and to the OUT= data set of the OUTPUT statement.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "classlib/zlevint.h"
#include "famlin/glimana.h"
#include "famlin/glimfn.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/dsserv.h"
#include "numeric/zreltol.h"
#include "numeric/zprobit.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;

// The mean at eta; false when the inverse link fails.
bool inverse_link(const GlimModel* m, double eta, double* mu) {
  int rc = 0;
  switch (m->linkCode) {
    case kLinkLogit: rc = glimilt(eta, mu); break;
    case kLinkProbit: rc = glimipb(eta, mu); break;
    case kLinkCll: rc = glimilg(eta, mu); break;
    case kLinkIdentity: rc = glimiid(eta, mu); break;
    case kLinkLog: rc = glimipw(eta, mu, 0); break;
    case kLinkUser: rc = m->userFns.inverse(m->userFns.context, eta, mu); break;
    default: rc = glimipw(eta, mu, m->linkPower == 0 ? 0 : 1 / m->linkPower); break;
  }
  return rc == 0 && std::isfinite(*mu);
}

// d mu / d eta at mu (and eta): from the link's derivative, or by central
// differences of the inverse link for a user link.
double dmu_deta(const GlimModel* m, double mu, double eta) {
  double e = 0, d1 = 0, d2 = 0;
  int rc = 0;
  switch (m->linkCode) {
    case kLinkLogit: rc = glimlgt(mu, &e, &d1, &d2); break;
    case kLinkProbit: rc = glimpbt(mu, &e, &d1, &d2); break;
    case kLinkCll: rc = glimllg(mu, &e, &d1, &d2); break;
    case kLinkIdentity: rc = glimidn(mu, &e, &d1, &d2); break;
    case kLinkLog: rc = glimpwr(mu, &e, &d1, &d2, 0); break;
    case kLinkUser: rc = m->userFns.link(m->userFns.context, mu, &e, &d1, nullptr); break;
    default: rc = glimpwr(mu, &e, &d1, &d2, m->linkPower); break;
  }
  return rc == 0 && d1 != 0 ? 1 / d1 : qor_missing_value('.');
}

// The deviance contribution (per unit weight) and variance at mu for the
// response y; false when either cannot be evaluated.
bool deviance_variance(const GlimModel* m, double mu, double y, double k, double w, double* d, double* v) {
  double l = 0, dv = 0, d2 = 0;
  int rc = 0;
  switch (m->distCode) {
    case kDistNormal: rc = glimdnm(mu, y, d, &l, 1) | glimvnm(mu, v, &dv); break;
    case kDistPoisson: rc = glimdps(mu, y, d, &l, 1) | glimvps(mu, v, &dv); break;
    case kDistBinomial:
      rc = glimdbn(mu, y, d, &l, 1) | glimdbn(1 - mu, 1 - y, &d2, &l, 1) | glimvbn(mu, v, &dv);
      *d += d2;
      break;
    case kDistGamma: rc = glimdgm(mu, y, d, &l, 1) | glimvgm(mu, v, &dv); break;
    case kDistInvGauss: rc = glimdig(mu, y, d, &l, 1) | glimvig(mu, v, &dv); break;
    case kDistNegBin:
    case kDistGeometric:
      *v = k / w;
      rc = glimdnb(mu, y, d, &l, std::log(k) - std::log(w)) | glimvnb(mu, v, &dv);
      break;
    default:
      if (m->userFns.variance == nullptr || m->userFns.deviance == nullptr) return false;
      rc = m->userFns.deviance(m->userFns.context, mu, y, d) | m->userFns.variance(m->userFns.context, mu, v, nullptr);
      if (rc == 0 && !(*v > 0)) {
        xpmlog(kGlimSet, 578);
        return false;
      }
      break;
  }
  return rc == 0 && std::isfinite(*d) && std::isfinite(*v);
}

// The variance v = x'Cx of the linear predictor of the design row x (over
// the q parameters) and its standard error: 0 when v is rounding against
// the size of its terms, which moves with the units of the linear
// predictor as v does; missing when v is not positive.
double xbeta_se(const GlimAnalysis& a, const std::vector<double>& x, double missing, double* v) {
  double size = 0;
  *v = glimana::covform(a, x.data(), x.data(), &size);
  if (*v <= 0) return missing;
  return znegligible(*v, size, kEps) ? 0.0 : std::sqrt(*v);
}

// Whether the observation's design row can be formed: every effect's
// continuous values present and its level combination known. A value that
// is not a level (status bit kLevObsLevel) may be the response's own (a
// two-level or ordinal response is read as a CLASS variable) or that of a
// CLASS variable outside the model: neither is part of the design.
bool design_usable(const GlimModel* m, int status) {
  if ((status & kLevObsLevel) == 0) return true;
  const LevModel* lev = m->lev;
  const int32_t* level = m->registry->cur_level;
  const bool combos = (lev->flags & kLevFullRank) == 0;
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    const LevCurrent& c = lev->current[e];
    if (qor_is_missing(c.value)) return false;
    for (int k = 0; k < eff.n_class; ++k)
      if (level[eff.class_vars[k]] < 0) return false;
    if (combos && eff.n_class > 0 && !(c.combo >= 0 && c.combo < eff.n_combos)) return false;
  }
  return true;
}

std::string name_of(const HostVarDescriptor* d) { return std::string(d->name, static_cast<size_t>(d->name_length)); }

// The ID= variable of the ObStats table: a numeric one as its value, a
// character one as its text.
struct IdColumn {
  const GlimModel* m;
  const HostVarDescriptor* var;
  double number = 0;
  std::vector<char> text;
  explicit IdColumn(const GlimModel* model) : m(model), var(model->idVar) {
    if (var != nullptr && var->type != 1) text.assign(static_cast<size_t>(std::max(1, var->length)), ' ');
  }
  void columns(void* t) {
    if (var == nullptr) return;
    const std::string name = name_of(var);
    if (text.empty())
      glimotb::column(t, kOtbDouble, name.c_str(), &number, 0, nullptr, "Numeric");
    else
      glimotb::column(t, kOtbCharRef, name.c_str(), text.data(), static_cast<int>(text.size()), nullptr, "Character");
  }
  void read() {
    if (var == nullptr) return;
    if (text.empty()) {
      if (xvget1f(m->source->ds, var->number, &number) != 0) number = qor_missing_value('.');
    } else if (xvget1c(m->source->ds, var->number, text.data(), static_cast<int>(text.size())) != 0) {
      std::fill(text.begin(), text.end(), ' ');
    }
  }
};

// Statistic slots of the OUTPUT statement (slots 3 .. 14 name them).
enum Slot { kPred, kLower, kUpper, kReschi, kResdev, kResraw, kHesswgt, kStreschi, kStresdev, kReslik, kXbeta, kStd,
            kOrder, kSlots };

// The write list of the OUT= data set: the input variables, for the
// multinomial model _ORDER_ and _LEVEL_ (level number and text), then the
// statistics the OUTPUT statement names, bound to values.
void* out_setup(GlimModel* m, ParsedStatement* output, void* out, double* values, char* levelText) {
  void* ds = m->source->ds;
  void* writeList = nullptr;
  int32_t inputVars = 0;
  xoinfo(ds, kDsItemNvars, &inputVars);
  int names = levelText != nullptr ? 2 : 0;
  for (int k = 3; k <= 14; ++k) names += stmtslot::count(output, k) > 0 ? 1 : 0;
  int rc = xvputi(out, inputVars + names, 32, &writeList);
  if (rc < 0) qor_service_failed(rc);
  rc = xvputcv(writeList, ds, nullptr, inputVars, 0);
  if (rc < 0) qor_service_failed(rc);
  // The data set's label and each variable's (the catalogue's texts).
  {
    const std::string label = glim_message_text(52);
    DataSetCountedText l{};
    std::memset(l.text, ' ', sizeof l.text);
    l.length = static_cast<uint16_t>(std::min(label.size(), sizeof l.text));
    std::memcpy(l.text, label.data(), l.length);
    xoinfo(out, kDsItemSetLabel, &l);
  }
  auto define = [&](const std::string& name, int type, int length, void* cell, int labelMsg, bool named) {
    auto* text = qor::lev::alloc_array<char>(v_global_gcb_anchor->task_handler, name.size() + 1);
    std::memcpy(text, name.data(), name.size());
    const std::string label = glim_message_text(labelMsg);
    auto* labelText = qor::lev::alloc_array<char>(v_global_gcb_anchor->task_handler, label.size() + 1);
    std::memcpy(labelText, label.data(), label.size());
    HostVarDescriptor v{};
    xvnamei(&v);
    v.name = text;
    v.name_length = static_cast<int16_t>(name.size());
    v.label = labelText;
    v.label_length = static_cast<int16_t>(label.size());
    v.type = static_cast<decltype(v.type)>(type);
    v.length = static_cast<decltype(v.length)>(length);
    v.named_by_user = named ? 1 : 0;
    const int c = xvputd(writeList, &v, 0, cell, 0, 0, 0);
    if (c < 0) qor_service_failed(c);
  };
  if (levelText != nullptr) {
    define("_ORDER_", 1, 8, &values[kOrder], 65, false);
    define("_LEVEL_", 2, 16, levelText, 66, false);
  }
  // Data-set order of the statistic variables.
  for (int k : {3, 4, 5, 6, 7, 8, 10, 11, 12, 9, 13, 14}) {
    if (stmtslot::count(output, k) == 0) continue;
    const OptionSlot& sl = output->slots[k];
    const int w = sl.width > 0 ? sl.width : 32;
    std::string name(static_cast<const char*>(sl.list), static_cast<size_t>(w));
    name.erase(name.find_last_not_of(' ') + 1);
    define(name, 1, 8, &values[k - 3], 50 + k, true);
  }
  rc = xvpute(writeList);
  if (rc < 0) qor_service_failed(rc);
  return writeList;
}


// The multinomial model: per observation one row per ordered response
// level but the last, with the cumulative model of that level: its linear
// predictor (without the offset), standard error, and the cumulative
// probability with limits. No residuals.
void multinomial_obstats(GlimAnalysis& a, bool table, bool pred, bool cl, ParsedStatement* output, void* out) {
  GlimModel* m = a.m;
  const GlimData& data = m->data;
  const int J = static_cast<int>(data.levelTexts.size());
  const size_t T = static_cast<size_t>(a.nTheta), q = T + static_cast<size_t>(a.p);
  const double missing = qor_missing_value('.');
  const double z = zprobit(1 - m->alpha / 2);
  int width = 1;
  for (const std::string& t : data.levelTexts) width = std::max(width, static_cast<int>(t.size()));
  double values[kSlots];
  int32_t obsNo = 0, level = 0;
  double wCell = 0, fCell = 0;
  std::vector<char> valueCell(static_cast<size_t>(width)), yCell(static_cast<size_t>(width));
  char levelText[16];
  IdColumn id(m);
  void* t = nullptr;
  if (table) {
    t = glimotb::create(m->manager, "data", "ObStats", otbmsg(kGlimSet, 303));
    glimotb::column(t, kOtbInt, "Observation", &obsNo);
    id.columns(t);
    glimotb::column(t, kOtbInt, "Level", &level, 0, otbmsg(kGlimSet, 328));
    glimotb::column(t, kOtbCharRef, "Value", valueCell.data(), width, otbmsg(kGlimSet, 328));
    if (pred) {
      glimotb::column(t, kOtbCharRef, name_of(m->response).c_str(), yCell.data(), width, nullptr, "Yclass");
      if (m->freqVar != nullptr) glimotb::column(t, kOtbDouble, name_of(m->freqVar).c_str(), &fCell, 0, nullptr, "Numeric");
      if (m->weightVar != nullptr)
        glimotb::column(t, kOtbDouble, name_of(m->weightVar).c_str(), &wCell, 0, nullptr, "Numeric");
      glimotb::column(t, kOtbDouble, "Pred", &values[kPred]);
      glimotb::column(t, kOtbDouble, "Xbeta", &values[kXbeta]);
      glimotb::column(t, kOtbDouble, "Std", &values[kStd]);
    }
    if (cl) {
      glimotb::column(t, kOtbDouble, "Lower", &values[kLower]);
      glimotb::column(t, kOtbDouble, "Upper", &values[kUpper]);
    }
  }
  void* opened = t != nullptr ? glimotb::open(m->manager, t, "Zoru.Famlin.Obstats") : nullptr;
  void* writeList = out != nullptr ? out_setup(m, output, out, values, levelText) : nullptr;
  const int32_t link = a.cum->link;
  auto F = [&](double v) { return glim_cum_probs(link, {v}, 0.0)[0]; };
  LevRegistry* reg = m->registry;
  const int offsetAt = m->offsetAt;
  std::vector<double> row(static_cast<size_t>(a.p) + 1), x(q, 0.0);
  std::vector<double> yv(static_cast<size_t>(std::max(reg->n_resp, 1)));
  reg->get_init(reg);
  while (reg->get_next(reg) != 0) {
    ++obsNo;
    id.read();
    double w = 1, f = 1;
    std::fill(yv.begin(), yv.end(), missing);
    const int status = zlevrgd(reg, yv.data(), &w, &f);
    wCell = m->weightVar != nullptr ? w : 1.0;
    fCell = m->freqVar != nullptr ? f : 1.0;
    bool xok = design_usable(m, status) && a.estimates;
    double o = 0;
    if (m->offsetVar != nullptr) {
      o = yv[offsetAt];
      if (qor_is_missing(o)) xok = false;
    }
    const int32_t l = reg->cur_level[m->respClass];
    const int32_t mapped =
        l >= 0 && static_cast<size_t>(l) < data.levelMap.size() ? data.levelMap[static_cast<size_t>(l)] : -1;
    glimotb::field(yCell.data(), width, mapped >= 0 ? data.levelTexts[static_cast<size_t>(mapped)] : "");
    double eta0 = 0;
    std::fill(x.begin(), x.end(), 0.0);
    if (xok) {
      std::fill(row.begin(), row.end(), 0.0);
      zlevrgx(reg, nullptr, nullptr, row.data());
      for (size_t j = 0; j < static_cast<size_t>(a.p); ++j)
        if (a.aliased[T + j] == 0 && row[j] != 0) {
          x[T + j] = row[j];
          eta0 += row[j] * a.b[T + j];
        }
    }
    bool exchange = false;
    for (int j = 1; j < J; ++j) {
      for (double& v : values) v = missing;
      level = j;
      values[kOrder] = j;
      const std::string& text = data.levelTexts[static_cast<size_t>(j - 1)];
      glimotb::field(valueCell.data(), width, text);
      glimotb::field(levelText, 16, text);
      if (xok) {
        const size_t tj = static_cast<size_t>(j - 1);
        values[kXbeta] = eta0 + a.b[tj];
        const double eta = values[kXbeta] + o;
        x[tj] = 1;
        double v = 0;
        values[kStd] = xbeta_se(a, x, missing, &v);
        x[tj] = 0;
        if (v > 0) {
          values[kUpper] = F(eta + z * values[kStd]);
          values[kLower] = F(eta - z * values[kStd]);
        }
        values[kPred] = F(eta);
        const double P = values[kPred], Lo = values[kLower], Up = values[kUpper];
        if (exchange || (!qor_is_missing(Up) && !qor_is_missing(Lo) && (P > Up || P < Lo))) {
          exchange = true;
          std::swap(values[kLower], values[kUpper]);
        }
      }
      if (t != nullptr) glimotb::row(t);
      if (writeList != nullptr && xyvput(writeList, 0) != 0) xpmlog(kGlimSet, 617);
    }
  }
  if (t != nullptr) glimotb::close(m->manager, t, opened);
}

}  // namespace

void glim_obstats(GlimAnalysis& a) {
  GlimModel* m = a.m;
  using namespace glimstmt;
  const ParsedStatement* md = m->model;
  const bool all = flag(md, kFlagObStats);
  const bool pred = all || flag(md, 37), cl = all || flag(md, 38), res = all || flag(md, 32);
  const bool table = pred || cl || res || flag(md, 33);
  ParsedStatement* output = nullptr;
  for (ParsedStatement* st : glimana::statements("OUTPUT")) output = st;
  void* out = output != nullptr ? stmtslot::data_set(output, 1) : nullptr;
  if (!table && out == nullptr) return;
  if (a.pr == nullptr) {
    multinomial_obstats(a, table, pred || all, cl, output, out);
    return;
  }
  const size_t q = static_cast<size_t>(a.p);
  const bool events = m->responseForm == 3;
  // After REPEATED: the statistics at the GEE estimates with their
  // empirical covariance; the residuals are the raw ones (observed less
  // predicted proportion for events/trials) and the Pearson ones.
  const bool gee = static_cast<bool>(a.geeScore);
  const bool nb = m->distCode == kDistNegBin || m->distCode == kDistGeometric;
  const double missing = qor_missing_value('.');
  const double z = zprobit(1 - m->alpha / 2);
  // The dispersion of one observation at unit weight.
  const double phi = nb ? 1.0 : m->disp.variance;
  double values[kSlots];
  int32_t obsNo = 0;
  double yCell = 0, nCell = 0, wCell = 0, fCell = 0;
  // A two-level response is shown by its formatted value.
  int textWidth = 1;
  for (const std::string& l : m->data.levelTexts) textWidth = std::max(textWidth, static_cast<int>(l.size()));
  std::vector<char> yText(static_cast<size_t>(textWidth), ' ');
  // XVARS: the offset, the continuous and the classification variables.
  const LevModel* lev = m->lev;
  const bool xvars = all || flag(md, 33);
  double offsetCell = 0;
  std::vector<double> contCells(static_cast<size_t>(lev->n_cont));
  std::vector<std::vector<char>> classCells(static_cast<size_t>(lev->n_class), std::vector<char>(16, ' '));
  IdColumn id(m);
  void* t = nullptr;
  if (table) {
    t = glimotb::create(m->manager, "data", "ObStats", otbmsg(kGlimSet, 303));
    glimotb::column(t, kOtbInt, "Observation", &obsNo);
    id.columns(t);
    if (all || pred) {
      if (m->levelResponse)
        glimotb::column(t, kOtbCharRef, name_of(m->response).c_str(), yText.data(), textWidth, nullptr, "Yclass");
      else
        glimotb::column(t, kOtbDouble, name_of(m->response).c_str(), &yCell, 0, nullptr, "Y");
      if (events) glimotb::column(t, kOtbDouble, name_of(m->trialsVar).c_str(), &nCell, 0, nullptr, "Y");
      if (m->freqVar != nullptr) glimotb::column(t, kOtbDouble, name_of(m->freqVar).c_str(), &fCell, 0, nullptr, "Numeric");
      if (m->weightVar != nullptr)
        glimotb::column(t, kOtbDouble, name_of(m->weightVar).c_str(), &wCell, 0, nullptr, "Numeric");
    }
    if (xvars) {
      if (m->offsetVar != nullptr)
        glimotb::column(t, kOtbDouble, name_of(m->offsetVar).c_str(), &offsetCell, 0, nullptr, "Numeric");
      for (int k = 0; k < lev->n_cont; ++k)
        glimotb::column(t, kOtbDouble, name_of(lev->cont_vars[k].desc).c_str(), &contCells[static_cast<size_t>(k)], 0,
                        nullptr, "Numeric");
      for (int k = 0; k < m->nClassShown; ++k)
        if (k != m->respClass)
          glimotb::column(t, kOtbCharRef, name_of(lev->class_vars[k].desc).c_str(), classCells[static_cast<size_t>(k)].data(),
                          16, nullptr, "Character");
    }
    if (all || pred) {
      glimotb::column(t, kOtbDouble, "Pred", &values[kPred]);
      glimotb::column(t, kOtbDouble, "Xbeta", &values[kXbeta]);
      glimotb::column(t, kOtbDouble, "Std", &values[kStd]);
      if (!gee) glimotb::column(t, kOtbDouble, "Hesswgt", &values[kHesswgt]);
    }
    if (cl) {
      glimotb::column(t, kOtbDouble, "Lower", &values[kLower]);
      glimotb::column(t, kOtbDouble, "Upper", &values[kUpper]);
    }
    if (res) {
      glimotb::column(t, kOtbDouble, "Resraw", &values[kResraw]);
      glimotb::column(t, kOtbDouble, "Reschi", &values[kReschi]);
      if (!gee) {
        glimotb::column(t, kOtbDouble, "Resdev", &values[kResdev]);
        glimotb::column(t, kOtbDouble, "Stresdev", &values[kStresdev]);
        glimotb::column(t, kOtbDouble, "Streschi", &values[kStreschi]);
        glimotb::column(t, kOtbDouble, "Reslik", &values[kReslik]);
      }
    }
  }
  void* opened = t != nullptr ? glimotb::open(m->manager, t, "Zoru.Famlin.Obstats") : nullptr;
  void* writeList = out != nullptr ? out_setup(m, output, out, values, nullptr) : nullptr;
  // The group again, from its first observation.
  LevRegistry* reg = m->registry;
  const int yAt = m->levelResponse ? -1 : 0, offsetAt = m->offsetAt;
  std::vector<double> row(q + 1), x(q, 0.0);
  std::vector<double> yv(static_cast<size_t>(std::max(reg->n_resp, 1)));
  reg->get_init(reg);
  while (reg->get_next(reg) != 0) {
    ++obsNo;
    id.read();
    for (double& v : values) v = missing;
    double w = 1, f = 1;
    std::fill(yv.begin(), yv.end(), missing);
    const int status = zlevrgd(reg, yv.data(), &w, &f);
    if (m->weightVar == nullptr) w = 1;
    // The fit counts each observation by the whole part of its frequency
    // (and leaves out one whose whole part is 0): the leverage and the
    // standardized residuals take the same count, so that they belong to
    // the fitted model. The FREQ column keeps the value as read.
    const double fRead = m->freqVar == nullptr ? 1.0 : f;
    f = m->freqVar == nullptr ? 1.0 : std::floor(f);
    bool xok = design_usable(m, status) && a.estimates;
    double o = 0;
    if (m->offsetVar != nullptr) {
      o = yv[offsetAt];
      if (qor_is_missing(o)) xok = false;
    }
    // Response: y (events r), trials n.
    double y = yAt >= 0 ? yv[yAt] : missing, n = events ? yv[1] : 1;
    bool rok = (status & (kLevObsWeight | kLevObsResponse)) == 0;
    if (m->levelResponse) {
      const int32_t l = reg->cur_level[m->respClass];
      const int32_t mapped = l >= 0 && static_cast<size_t>(l) < m->data.levelMap.size() ? m->data.levelMap[static_cast<size_t>(l)] : -1;
      if (mapped < 0) {
        rok = false;
        y = missing;
      } else {
        y = mapped == 0 ? 1.0 : 0.0;
      }
      glimotb::field(yText.data(), textWidth, mapped >= 0 ? m->data.levelTexts[static_cast<size_t>(mapped)] : "");
    }
    if (rok && events) rok = y >= 0 && n > 0 && y <= n;
    if (rok && !events && !m->levelResponse) {
      if ((m->distCode == kDistGamma || m->distCode == kDistInvGauss) && !(y > 0)) rok = false;
      if ((m->distCode == kDistPoisson || nb) && y < 0) rok = false;
    }
    rok = rok && w > 0 && f > 0 && !qor_is_missing(y);
    offsetCell = m->offsetVar != nullptr ? o : missing;
    for (int k = 0; k < lev->n_cont; ++k) contCells[static_cast<size_t>(k)] = reg->cur_cont[k];
    for (int k = 0; k < lev->n_class; ++k) {
      const int32_t lv = reg->cur_level[k];
      glimotb::field(classCells[static_cast<size_t>(k)].data(), 16,
                     lv >= 0 && lv < lev->class_vars[k].n_levels ? std::string(lev->class_vars[k].levels + 16 * lv, 16) : "");
    }
    yCell = y;
    nCell = n;
    wCell = w;
    fCell = events && rok ? f * n : fRead;
    if (xok) {
      std::fill(row.begin(), row.end(), 0.0);
      zlevrgx(reg, nullptr, nullptr, row.data());
      double eta = o;
      for (size_t j = 0; j < q; ++j) {
        x[j] = a.aliased[j] == 0 ? row[j] : 0.0;
        eta += x[j] * a.b[j];
      }
      values[kXbeta] = eta;
      // The user programs see this observation's variables.
      if (m->userFns.context != nullptr)
        glim_user_observation(m, yv.data() + m->inputAt, events ? y / n : y, eta);
      double v = 0;
      values[kStd] = xbeta_se(a, x, missing, &v);
      double mu = 0;
      auto in_range = [&](double lim) {
        switch (m->distCode) {
          case kDistBinomial: return lim >= 0 && lim <= 1;
          case kDistPoisson: return lim >= 0;
          case kDistGamma:
          case kDistInvGauss: return lim > 0;
          default: return true;
        }
      };
      if (v > 0) {
        const double s = values[kStd];
        if (inverse_link(m, eta + z * s, &mu) && in_range(mu)) values[kUpper] = mu;
        if (inverse_link(m, eta - z * s, &mu) && in_range(mu)) values[kLower] = mu;
      }
      if (inverse_link(m, eta, &mu)) values[kPred] = mu;
      const double P = values[kPred], Lo = values[kLower], Up = values[kUpper];
      if (!qor_is_missing(P) && ((!qor_is_missing(Up) && P > Up) || (!qor_is_missing(Lo) && P < Lo)))
        std::swap(values[kLower], values[kUpper]);
      if (rok && !qor_is_missing(P)) {
        const double ff = (m->freqVar != nullptr || events) ? f * (events ? n : 1) : 1.0;
        const double yy = events ? y / n : y;
        double d = 0, V = 0;
        const bool dv = deviance_variance(m, mu, yy, a.scale, w, &d, &V);
        double resraw = events ? y - n * mu : y - mu;
        values[kResraw] = gee && events ? y / n - mu : resraw;
        // A variance function free of units (binomial, Poisson, negative
        // binomial) that vanishes gives no Pearson residual; one in the
        // response's units (gamma, inverse Gaussian; a user's) need only be
        // positive.
        const bool unitless = m->distCode == kDistBinomial || m->distCode == kDistPoisson || nb;
        if (dv && (unitless ? V > kEps : V > 0 && std::isfinite(1 / V))) {
          if (events) values[kReschi] = (y - n * mu) * std::sqrt(w / (n * V));
          else values[kReschi] = nb ? (y - mu) / std::sqrt(V) : std::sqrt(w / V) * (y - mu);
        }
        if (dv && !gee) {
          if (events) d *= n;
          const double dd = nb ? d : d * w;
          values[kResdev] = dd <= 0 ? 0.0 : (resraw > 0 ? std::sqrt(dd) : -std::sqrt(dd));
        }
        // Weights: (d mu/d eta)^2 / V per unit weight (the expected
        // information's), times the count, over the observation's dispersion.
        const double g = gee ? missing : dmu_deta(m, mu, eta);
        if (dv && !qor_is_missing(g) && V > 0) {
          const double W = g * g / V * ff;
          const double phiI = nb ? 1.0 : phi / w;
          if (phiI >= (nb ? kEps : m->dispersionFloor)) values[kHesswgt] = W / phiI;
          const double vu = v / (phi > 0 ? phi : 1.0);
          const double h = nb ? vu * W : w * W * vu;
          const double qq = (nb ? 1.0 : phi) * (1 - h);
          // phi (1 - h) against the size of a dispersion (the squared
          // units of a normal response's residual).
          if (qq > (nb ? kEps : m->dispersionFloor)) {
            if (!qor_is_missing(values[kReschi])) values[kStreschi] = values[kReschi] / std::sqrt(qq);
            if (!qor_is_missing(values[kResdev])) values[kStresdev] = values[kResdev] / std::sqrt(qq);
            if (!qor_is_missing(values[kStreschi]) && !qor_is_missing(values[kStresdev])) {
              const double rl = std::sqrt((1 - h) * values[kStresdev] * values[kStresdev] +
                                          h * values[kStreschi] * values[kStreschi]);
              values[kReslik] = resraw > 0 ? rl : -rl;
            }
          }
        }
      }
    }
    if (t != nullptr) glimotb::row(t);
    if (writeList != nullptr) {
      const int rc = xyvput(writeList, 0);
      if (rc != 0) xpmlog(kGlimSet, 617);
    }
  }
  if (t != nullptr) glimotb::close(m->manager, t, opened);
}
