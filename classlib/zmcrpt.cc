// The report of a simulated adjustment (REPORT option): the settings and
// accuracy of the simulation and, for the simulated critical value and those
// of six other adjustments, the tail probability each achieves. With an
// output-table manager it is the factoid SimDetails and the table SimResults;
// without one the same facts go to the log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/zmcint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zprobit.h"

namespace {

// Keys of the output-table requests used here.
enum : uint16_t {
  kKeyName = 138,
  kKeyClass = 143,
  kKeyObject = 144,
  kKeyKind = 146,
  kKeyPosition = 148,
  kKeyColumnType = 103,
  kKeySecondLabel = 267,
  kKeyDecimals = 270,
  kKeyWidth = 272,
  kKeyCell = 285,
  kKeyCharWidth = 289,
  kKeyValue = 287,
  kKeyLabel = 296,
  kKeyVarName = 311,
  kKeyTemplate = 339,
  kKeyFormat = 340,
};

// Where each line of the report finds its value among the simulation rows
// (offset after the comparison rows), its table name and its log format.
struct MethodLine {
  int offset;
  int message;
  const char* log;
};
// Table order: Bonferroni, Sidak, maximum modulus, Scheffe, t (the
// simulated line and the default method come first).
constexpr MethodLine kMethodLines[] = {
    {2, 169, "   Bonferroni   %s (%s)"}, {3, 170, "   Sidak        %s (%s)"},
    {4, 171, "   GT-2         %s (%s)"}, {5, 172, "   Scheffe      %s (%s)"},
    {1, 173, "   T            %s (%s)"},
};

void* Text(const char* s) { return otbtxt(s, -1); }

// The template path of a report table of the calling procedure.
std::string TemplatePath(const LsmCompare* r, const char* table) {
  return std::string(r->templates != nullptr ? r->templates : "Zoru.LMF") + "." + table;
}
void* Msg(int number) { return otbmsg(kMcMessages, number); }

// A number at a fixed width and decimals, "." when missing.
std::string Fixed(double x, int width, int decimals) {
  char buffer[64];
  if (qor_is_missing(x)) {
    std::snprintf(buffer, sizeof buffer, "%*s", width, ".");
  } else {
    std::snprintf(buffer, sizeof buffer, "%*.*f", width, decimals, x);
  }
  return buffer;
}

double Clip01(double x) { return std::fmin(1.0, std::fmax(0.0, x)); }

// One line of the results: a method's critical value, the probability it
// achieves and that probability's variance.
struct Line {
  int message;
  double value;
  double probability;
  double variance;
};

int DefaultMessage(const LsmCompare* r) {
  if (r->kind == kMcAll) return r->exact ? 162 : 163;
  if (r->kind == kMcAnom) return 179;
  if (r->side == 'B') return r->exact ? 164 : 166;
  return r->exact ? 165 : 167;
}

const char* TestLabel(const LsmCompare* r) {
  if (r->kind == kMcAll) return "MCA";
  if (r->kind == kMcAnom) return "AOM";
  return r->side == 'B' ? "MCC2" : "MCC1";
}

void SetMethodLabel(LsmCompare* r) {
  const char* label;
  if (r->kind == kMcAll) {
    label = r->exact ? "Tukey" : "Tukey-Kramer";
  } else if (r->kind == kMcAnom) {
    label = "Whatever";
  } else if (r->side == 'B') {
    label = r->exact ? "Dunnett 2" : "Hsu 2";
  } else {
    label = r->exact ? "Dunnett 1" : "Hsu 1";
  }
  std::memset(r->methodLabel, ' ', sizeof r->methodLabel);
  std::memcpy(r->methodLabel, label, std::strlen(label));
}

void Factoid(const LsmCompare* r, const SimRequest* s, double accuracy) {
  void* manager = r->otbManager;
  void* factoid = nullptr;
  OtbArgument create[] = {
      otb_string(kKeyClass, "otb", 3),
      otb_string(kKeyKind, "factoid", 7),
      otb_address(kKeyObject, kOtbObject, nullptr),
      otb_address(kKeyTemplate, kOtbHandle, Text(TemplatePath(r, "Factoid").c_str())),
      otb_int(kKeyPosition, -1),
      otb_address(kKeySecondLabel, kOtbHandle, Msg(146)),
      otb_address(kKeyName, kOtbHandle, Text("SimDetails")),
      otb_address(kKeyLabel, kOtbHandle, Msg(146)),
  };
  qor_otb_call(manager, kOtbCreate, 8, create);
  factoid = create[2].value.address;

  auto number = [&](int label, double value, int width) {
    OtbArgument line[] = {otb_address(kKeyLabel, kOtbHandle, Msg(label)), otb_double(kKeyValue, value),
                          otb_int(kKeyWidth, width), otb_int(kKeyDecimals, 99)};
    qor_otb_call(factoid, kOtbAddFactoid, 4, line);
  };
  {
    OtbArgument line[] = {otb_address(kKeyLabel, kOtbHandle, Msg(147)), otb_int(kKeyValue, s->startSeed),
                          otb_int(kKeyWidth, 12), otb_int(kKeyDecimals, 99)};
    qor_otb_call(factoid, kOtbAddFactoid, 4, line);
  }
  {
    int kindText = 150;
    if (r->kind == kMcAnom) kindText = 149;
    else if (r->kind == kMcControl) kindText = r->side == 'B' ? 151 : 152;
    OtbArgument line[] = {otb_address(kKeyLabel, kOtbHandle, Msg(148)),
                          otb_address(kKeyValue, kOtbHandle, Msg(kindText))};
    qor_otb_call(factoid, kOtbAddFactoid, 2, line);
  }
  number(153, r->nSimulated, 12);
  number(154, r->alpha, 6);
  if (r->cvAdjust) {
    number(156, r->acc, 6);
    number(157, accuracy, 6);
  } else {
    number(155, accuracy, 6);
  }
  {
    OtbArgument line[] = {otb_address(kKeyLabel, kOtbHandle, Msg(158)), otb_double(kKeyValue, 1 - r->eps),
                          otb_address(kKeyFormat, kOtbHandle, Text("percent6."))};
    qor_otb_call(factoid, kOtbAddFactoid, 3, line);
  }
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);
}

void Table(const LsmCompare* r, const Line* lines, int count) {
  const double missing = qor_missing_value();
  void* manager = r->otbManager;
  OtbArgument create[] = {
      otb_string(kKeyClass, "otb", 3),
      otb_string(kKeyKind, "data", 4),
      otb_address(kKeyObject, kOtbObject, nullptr),
      otb_int(kKeyPosition, -1),
      otb_address(kKeyName, kOtbHandle, Text("SimResults")),
      otb_address(kKeyLabel, kOtbHandle, Msg(159)),
  };
  qor_otb_call(manager, kOtbCreate, 6, create);
  void* table = create[2].value.address;

  auto variable = [&](const char* name, OtbArgument value) {
    OtbArgument args[] = {otb_address(kKeyVarName, kOtbHandle, Text(name)), value};
    qor_otb_call(table, kOtbTemplateVars, 2, args);
  };
  variable("alphaval", otb_double(kKeyValue, 100 * (1 - r->alpha)));
  variable("acc", otb_double(kKeyValue, 100 * (1 - r->eps)));

  // Cells the columns show when a row is emitted.
  void* method = nullptr;
  double quantile = 0, alphaCell = 0, lower = 0, upper = 0;
  auto column = [&](const char* name, uint16_t type, const void* cell) {
    OtbArgument args[] = {otb_int(kKeyColumnType, type), otb_address(kKeyName, kOtbHandle, Text(name)),
                          otb_address(kKeyCell, kOtbCell, cell)};
    qor_otb_call(table, kOtbColumn, 3, args);
  };
  // The Method column is as wide as the longest method name.
  int width = 0;
  for (int number : {168, lines[1].message, 169, 170, 171, 172, 173}) {
    const char* text = nullptr;
    int length = 0;
    if (wkread(kMcMessages, number, &text, &length) == 0) width = std::max(width, length);
  }
  {
    OtbArgument args[] = {otb_int(kKeyColumnType, kOtbHandle), otb_address(kKeyName, kOtbHandle, Text("Method")),
                          otb_address(kKeyCell, kOtbCell, &method), otb_int(kKeyCharWidth, width)};
    qor_otb_call(table, kOtbColumn, width > 0 ? 4 : 3, args);
  }
  column("Quantile", kOtbDouble, &quantile);
  column("Alpha", kOtbDouble, &alphaCell);
  if (!r->exact) {
    variable("halpha", otb_address(kKeyValue, kOtbHandle, Msg(161)));
    column("LowerCL", kOtbDouble, &lower);
    column("UpperCL", kOtbDouble, &upper);
  } else {
    variable("halpha", otb_address(kKeyValue, kOtbHandle, Msg(160)));
  }
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  OtbArgument open[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                        otb_address(kKeyTemplate, kOtbHandle, Text(TemplatePath(r, "SimResults").c_str()))};
  qor_otb_call(manager, kOtbOpen, 3, open);
  void* handle = open[0].value.address;

  const double z = zprobit(1 - r->eps / 2);
  for (int i = 0; i < count; ++i) {
    const Line& line = lines[i];
    method = Msg(line.message);
    quantile = line.value;
    alphaCell = qor_is_missing(line.probability) ? missing : 1 - line.probability;
    lower = upper = missing;
    if (!qor_is_missing(line.probability) && !qor_is_missing(line.variance)) {
      const double half = z * std::sqrt(line.variance);
      lower = Clip01(alphaCell - half);
      upper = Clip01(alphaCell + half);
    }
    qor_otb_call(table, kOtbRow, 0, nullptr);
  }
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument close[] = {otb_address(0, kOtbObject, handle)};
  qor_otb_call(manager, kOtbClose, 1, close);
}

void Log(const LsmCompare* r, const SimRequest* s, const Line* lines, double accuracy) {
  const char* test = TestLabel(r);
  if (!r->cvAdjust) {
    McTrace("Test=%s, Simulated p = %6g +- %6g (%4g %%)", test, 1 - r->alpha, r->acc,
            100 * (1 - r->eps));
  } else {
    McTrace("Test=%s, CV simulated p = %6g +- %6g (%4g %%)", test, 1 - r->alpha, accuracy,
            100 * (1 - r->eps));
    // The sample size that would reach the same accuracy without the
    // control variate; unbounded when the control variate is the statistic.
    if (s->variance > 0) {
      const double e = r->alpha * (1 - r->alpha) / s->variance - 2;
      if (e < 2147483647.0) {
        McTrace("Equivalent unCV sample size = %d = %8g * %g", static_cast<int>(e),
                e / r->nSimulated, r->nSimulated);
      } else {
        McTrace("Equivalent unCV sample size = %.0f = %8g * %g", std::trunc(e), e / r->nSimulated,
                r->nSimulated);
      }
    } else {
      McTrace("%s", "Equivalent unCV sample size is unbounded (the control variate is exact)");
    }
  }
  static const char* const kClass[] = {"Means are uncorrelated and balanced.",
                                       "Means are uncorrelated but unbalanced.",
                                       "Means are correlated."};
  if (r->corrClass >= 0 && r->corrClass <= 2) McTrace("%s", kClass[r->corrClass]);
  McTrace("%s", r->exact ? "                            Exact" : "                          Simulated");
  McTrace("%s", "                    Q         P");
  McTrace("   Simulated    %s (%s)", Fixed(lines[0].value, 9, 4).c_str(),
          Fixed(lines[0].probability, 7, 4).c_str());
  McTrace("   %.12s %s (%s)", r->methodLabel, Fixed(lines[1].value, 9, 4).c_str(),
          Fixed(lines[1].probability, 7, 4).c_str());
  // lines[2..6] are Bonferroni, Sidak, GT-2, Scheffe and t.
  for (int i = 0; i < 5; ++i) {
    McTrace(kMethodLines[i].log, Fixed(lines[2 + i].value, 9, 4).c_str(),
            Fixed(lines[2 + i].probability, 7, 4).c_str());
  }
}

}  // namespace

void McSimReport(LsmCompare* r, const SimRequest* s) {
  SetMethodLabel(r);
  const int n = r->nComp;
  const SimRow* method = s->rows + n;
  // Lines in table order: simulated, default, Bonferroni, Sidak, GT-2,
  // Scheffe, t.
  Line lines[7];
  lines[0] = {168, s->quantile, s->coverage, s->variance};
  lines[1] = {DefaultMessage(r), method[0].value, method[0].probability, method[0].variance};
  for (int i = 0; i < 5; ++i) {
    const SimRow& row = method[kMethodLines[i].offset];
    lines[2 + i] = {kMethodLines[i].message, row.value, row.probability, row.variance};
  }
  if (r->exact) {
    // The default method is exact: every probability is computed exactly.
    for (Line& line : lines) {
      line.probability = ComputeP(r, line.value, kMcAdjDefault);
      line.variance = qor_missing_value();
    }
  } else if (r->debug) {
    // Simulated, default, t, Bonferroni, Sidak, GT-2, Scheffe.
    static const int kOrder[] = {0, 1, 6, 2, 3, 4, 5};
    static const char* const kNames[] = {"s", "c", "t", "b", "d", "m", "f"};
    for (int i = 0; i < 7; ++i) {
      const Line& line = lines[kOrder[i]];
      McTrace("ComputeP(q%s) = %8g, sim.p%s = %8g", kNames[i],
              ComputeP(r, line.value, kMcAdjSimulate), kNames[i], line.probability);
    }
  }
  const double accuracy = zprobit(1 - r->eps / 2) * std::sqrt(s->variance);
  if (r->otbManager != nullptr) {
    Factoid(r, s, accuracy);
    Table(r, lines, 7);
  } else {
    Log(r, s, lines, accuracy);
  }
}
