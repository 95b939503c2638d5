// The tables that describe the data of a BY group: the data summary and the
// one-way frequencies (written at the end of the data pass), the population
// and response profiles, and the response frequencies and probabilities of
// each population (written by the run sequence right after the pass).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/wzstcat.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/dsserv.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfread.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

// The added count: ADDCELL= when WLS uses it.
double added_count(const TbfProc* t) { return t->addcell != 0 && !t->nogls ? t->addcell : 0; }

// The variables of the profile tables.
int profile_vars(const TbfProc* t) { return t->popCount > 0 ? t->popCount : t->s; }

// Builds one label and value pair of the summary. The value's key is overwritten with 287, so
// callers pass 0 for it; a width of 0 or decimals of -1 leave that argument out. The array has
// room for exactly two fixed and three optional arguments, so a further option needs a larger one.
void factoid_entry(void* factoid, int label, OtbArgument value, int width, int decimals, bool key376) {
  OtbArgument e[5] = {tbfotb::handle(296, otbmsg(0, label)), value};
  e[1].key = 287;
  int n = 2;
  if (width > 0) e[n++] = otb_int(272, width);
  if (decimals >= 0) e[n++] = otb_int(270, decimals);
  if (key376) e[n++] = otb_int(376, 2);
  tbf_call(factoid, kOtbAddFactoid, n, e);
}

void data_summary(TbfProc* t) {
  void* f = tbfotb::create(t->manager, "factoid", "DataSummary", otbmsg(0, 193), "Zoru.Tabfit.Factoid");
  const int w = t->numericWidth;
  const ParsedStatement* model = t->model;
  // Shown as the response when the functions are read from the data or the model lists no response
  // effect; otherwise the first listed effect gives its name.
  const char* response = "_F_";
  int responseLength = 3;
  if (!t->readF && slot_count(model->slots[kModelResponse]) > 0) {
    const ParsedEffect* e = slot_list<ParsedEffect*>(model, kModelResponse)[0];
    response = e->name_text;
    responseLength = e->name_length;
  }
  factoid_entry(f, 141, tbfotb::handle(0, otbtxt(response, responseLength)), 0, -1, false);
  factoid_entry(f, 142, otb_int(0, t->profileCount), w, 0, true);
  // This default text remains when there is no weight variable or its descriptor comes back null.
  void* weight = otbmsg(0, 145);
  if (t->weightCount) {
    const int number = slot_list<int16_t>(tbf_proc_statement(), kProcWeight)[0];
    void* p = nullptr;
    xvname(t->input, number, &p);
    if (const auto* d = static_cast<const HostVarDescriptor*>(p); d != nullptr) weight = otbtxt(d->name, d->name_length);
  }
  factoid_entry(f, 143, tbfotb::handle(0, weight), 0, -1, false);
  factoid_entry(f, 144, otb_int(0, t->populationCount), w, 0, true);
  DataSetCountedText member{};
  xoinfo(t->input, kDsItemMember, &member);
  factoid_entry(f, 146, tbfotb::handle(0, otbtxt(member.text, std::min<int>(member.length, 256))), 0, -1, false);
  factoid_entry(f, 147, otb_double(0, t->totalWeight), w, 99, true);
  factoid_entry(f, 180, otb_double(0, t->missingWeight), w, 99, false);
  factoid_entry(f, 188, otb_double(0, t->obsUsed), w, 99, true);
  tbf_call(f, kOtbEndRows, 0, nullptr);
  qor_otb_release(f);
}

// Writes one row per level of each variable. The two text widths are the largest over the
// variables, so that one pair of columns can hold them all.
void oneway(TbfProc* t) {
  int N = 1, V = 1;
  for (int k = 0; k < t->varCount; ++k) {
    N = std::max<int>(N, t->vars[k].nameLength);
    V = std::max<int>(V, t->vars[k].displayWidth);
  }
  void* table = tbfotb::create(t->manager, "data", "OneWayFreqs", otbmsg(0, 149));
  tbfotb::column(table, Column{kOtbCharRef, "Variable", nullptr, nullptr, nullptr, N});
  tbfotb::column(table, Column{kOtbCharRef, "Value", nullptr, nullptr, nullptr, V});
  tbfotb::column(table, Column{kOtbDouble, "Frequency"});
  tbfotb::column(table, Column{kOtbChar, "Control"});
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.OneWayFreqs",
                              {tbfotb::var_int("need", t->vars[0].levelCount)});
  std::vector<char> name(static_cast<size_t>(N));
  char value[16];
  double frequency = 0;
  char control = ' ';
  tbfotb::bind(table, 1, name.data());
  tbfotb::bind(table, 2, value);
  tbfotb::bind(table, 3, &frequency);
  tbfotb::bind(table, 4, &control);
  for (int k = 0; k < t->varCount; ++k) {
    const TbfVariable& v = t->vars[k];
    bool first = true;
    for (auto* l = static_cast<const TbfLevel*>(v.levels); l != nullptr; l = next_of(l)) {
      tbf_field(name.data(), N, v.name, v.nameLength);
      // A copy is made because the justification below works on the cell itself and the level must
      // keep its own text.
      std::memcpy(value, l->text, 16);
      // A variable's values are right-justified to its own width, which no
      // other variable's values change.
      if (v.rightJustify) wzstjls(value, std::max<int>(v.displayWidth, 1), 'r', nullptr, nullptr);
      frequency = l->weight;
      // Marks the first row of each variable from the second on.
      control = first && k > 0 ? '1' : ' ';
      first = false;
      tbfotb::row(table);
    }
  }
  tbfotb::close(t->manager, table, opened);
}

void population_profiles(TbfProc* t, double a) {
  const int p = profile_vars(t);
  void* table = tbfotb::create(t->manager, "data", "PopProfiles", otbmsg(0, 87));
  tbfotb::column(table, Column{kOtbInt, "Sample"});
  for (int i = 0; i < p; ++i) {
    const TbfVariable& v = t->vars[t->r + i];
    Column c{kOtbCharRef, nullptr, otbtxt(v.name, v.nameLength), nullptr, "Variable", v.displayWidth};
    tbfotb::column(table, c);
  }
  tbfotb::column(table, Column{kOtbDouble, "SampleSize"});
  const int header = a != 0 ? 89 : (p < 4 ? 194 : 88);
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.PopProfiles",
                              {tbfotb::var_bool("pheader", p > 0), tbfotb::var_int("need", t->populationCount),
                               tbfotb::var_text("ssheader", otbmsg(0, header))});
  int32_t sample = 0;
  double size = 0;
  std::vector<char> texts(16 * static_cast<size_t>(std::max(p, 1)));
  tbfotb::bind(table, 1, &sample);
  // The sample is column 1, the variables take 2 to p + 1 and the size p + 2; with p = 0 the size
  // is column 2.
  for (int i = 0; i < p; ++i) tbfotb::bind(table, i + 2, texts.data() + 16 * i);
  tbfotb::bind(table, p + 2, &size);
  // Samples are numbered by their place in this list, as they are in response_table and tbfpred.
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++sample;
    for (int i = 0; i < p; ++i)
      std::memcpy(texts.data() + 16 * i, t->vars[t->r + i].levelTexts + 16 * pop->levels[i], 16);
    size = pop->weight + t->profileCount * a;
    tbfotb::row(table);
  }
  tbfotb::close(t->manager, table, opened);
}

// Numbers the response profiles from 1 in list order, the order tbfpred follows for labels such as
// P1 and P2.
void response_profiles(TbfProc* t) {
  void* table = tbfotb::create(t->manager, "data", "ResponseProfiles", otbmsg(0, 91));
  tbfotb::column(table, Column{kOtbInt, "Response"});
  for (int i = 0; i < t->r; ++i) {
    const TbfVariable& v = t->vars[i];
    tbfotb::column(table, Column{kOtbCharRef, nullptr, otbtxt(v.name, v.nameLength), nullptr, "Variable", v.displayWidth});
  }
  void* opened =
      tbfotb::open(t->manager, table, "Zoru.Tabfit.RespProfiles", {tbfotb::var_int("need", t->profileCount)});
  int32_t number = 0;
  std::vector<char> texts(16 * static_cast<size_t>(std::max(t->r, 1)));
  tbfotb::bind(table, 1, &number);
  for (int i = 0; i < t->r; ++i) tbfotb::bind(table, i + 2, texts.data() + 16 * i);
  for (auto* q = static_cast<const TbfResponseProfile*>(t->profiles); q != nullptr; q = next_of(q)) {
    ++number;
    for (int i = 0; i < t->r; ++i) std::memcpy(texts.data() + 16 * i, t->vars[i].levelTexts + 16 * q->levels[i], 16);
    tbfotb::row(table);
  }
  tbfotb::close(t->manager, table, opened);
}

// ResponseFreqs (probabilities false) or ResponseProbs (true).
void response_table(TbfProc* t, double a, bool probabilities) {
  const int n = t->profileCount;
  // Five characters per column number; the spare one keeps the vector non-empty when n is 0.
  std::vector<char> numbers(5 * static_cast<size_t>(n) + 1);
  for (int j = 0; j < n; ++j) {
    // snprintf adds a terminator, so the number is formatted aside and just its 5 characters are
    // copied: 12 becomes 12 and three blanks.
    char field[16];
    std::snprintf(field, sizeof field, "%-5d", j + 1);
    std::memcpy(numbers.data() + 5 * j, field, 5);
  }
  auto number_text = [&](int j) {
    return otbtxt(numbers.data() + 5 * j, wzstrip(numbers.data() + 5 * j, 5));
  };
  void* table = tbfotb::create(t->manager, "data", probabilities ? "ResponseProbs" : "ResponseFreqs",
                               otbmsg(0, probabilities ? 96 : 94));
  tbfotb::column(table, Column{kOtbInt, "Sample"});
  const char* columnTemplate = probabilities ? "ResponseProb" : "ResponseFreq";
  // Owns the span text whose pointer the first column is given, so the text outlasts the loop that
  // defines the columns.
  std::vector<std::string> spans(1);
  for (int j = 0; j < n; ++j) {
    Column c{kOtbDouble, nullptr, number_text(j), number_text(j), columnTemplate};
    std::string first(numbers.data(), static_cast<size_t>(wzstrip(numbers.data(), 5)));
    if (j == 0) {
      spans[0] = first;
      c.spans = spans[0].c_str();
    }
    tbfotb::column(table, c);
  }
  const int header = probabilities ? (a != 0 ? 95 : 96) : (a != 0 ? 93 : 94);
  void* opened = tbfotb::open(t->manager, table, probabilities ? "Zoru.Tabfit.ResponseProbs" : "Zoru.Tabfit.ResponseFreqs",
                              {tbfotb::var_int("need", t->populationCount),
                               tbfotb::var_text("rfheader", otbmsg(0, header)),
                               tbfotb::var_int("sp", probabilities ? 4 : 2)});
  int32_t sample = 0;
  // Filled in place for each population; resizing it after the binds would leave them with stale
  // addresses.
  std::vector<double> values(static_cast<size_t>(std::max(n, 1)));
  tbfotb::bind(table, 1, &sample);
  for (int j = 0; j < n; ++j) tbfotb::bind(table, j + 2, &values[static_cast<size_t>(j)]);
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++sample;
    // The added count of each of the n cells belongs in the divisor too: weight 10, n = 4 and a =
    // 0.5 give 12, and a cell of weight 3 then shows 3.5 / 12 = 0.2917.
    const double total = pop->weight + n * a;
    std::fill(values.begin(), values.end(), 0.0);
    // Profiles without a cell in this list keep the 0 set above. A number outside 0 to n - 1 is
    // passed over, which keeps the writes inside `values`.
    for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c))
      if (c->number >= 0 && c->number < n)
        values[static_cast<size_t>(c->number)] = probabilities ? (a + c->weight) / total : a + c->weight;
    // A profile still at 0 takes the bare added count: 0.5, or 0.5 / 12 = 0.0417 as a probability
    // in the same example. With a = 0 the zeros stand.
    if (a != 0)
      for (double& v : values)
        if (v == 0) v = probabilities ? a / total : a;
    tbfotb::row(table);
  }
  tbfotb::close(t->manager, table, opened);
}

}  // namespace

// Does nothing unless printing is on and there is a manager. The one-way table also needs its
// option and at least one variable, since oneway reads vars[0].
void tbfprl0(TbfProc* t) {
  if (!t->printing || t->manager == nullptr) return;
  data_summary(t);
  if (t->oneway && t->varCount > 0) oneway(t);
}

// The added count is worked out once and passed on, so that the sample sizes and the response
// tables agree. NOPROFILE drops the two profile tables and leaves the response tables to their own
// options.
void tbfprl1(TbfProc* t) {
  if (!t->printing || t->manager == nullptr) return;
  const double a = added_count(t);
  if (!stmt_flag(t->model, kNoprofile)) {
    population_profiles(t, a);
    response_profiles(t);
  }
  if (t->freq) response_table(t, a, false);
  if (t->prob) response_table(t, a, true);
}
