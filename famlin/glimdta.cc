// The data pass of a BY group: every observation is read once through the
// level registry, checked, and kept with its design row when usable; the
// counts feed the model-information, class-level and response-profile
// tables that end the pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "famlin/gee.h"
#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/hugemem.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/strings.h"

namespace {

// An absolute tolerance, not scaled by the value tested: it absorbs rounding noise around a whole
// number and nothing more.
constexpr double kIntTol = 1.110223024625157e-12;

// Adding the tolerance before the floor lets a value just under a whole number count as that
// number. 2.9999999999999 floors to 3 and differs by about 1e-13, so it passes; 3.5 floors to 3
// and differs by 0.5, so it fails.
bool is_integer(double v) { return std::fabs(v - std::floor(v + kIntTol)) <= kIntTol; }

// The text is taken by its stored length, and a null descriptor gives an empty string, so callers
// may pass an optional variable without testing it.
std::string name_of(const HostVarDescriptor* d) {
  return d != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : std::string();
}
std::string label_of(const HostVarDescriptor* d) {
  return d != nullptr && d->label_length > 0 ? std::string(d->label, static_cast<size_t>(d->label_length))
                                             : std::string();
}
bool is_count(int dist) { return dist == kDistPoisson || dist == kDistNegBin || dist == kDistGeometric; }

// The ModelInfo factoid.
void PrintModel(GlimModel* m) {
  // Runs after the data pass, since the counts and totals it prints are those gathered in m->data.
  const GlimData& d = m->data;
  char library[8];
  // Blanks first, because the field is later trimmed as fixed-width text and has no length of its
  // own.
  std::memset(library, ' ', sizeof library);
  DataSetCountedText member{};
  DataSetDescription desc{};
  xoinfo(m->source->ds, kDsItemLibrary, library);
  xoinfo(m->source->ds, kDsItemMember, &member);
  xoinfo(m->source->ds, kDsItemDescription, &desc);
  const std::string dsLabel = ::qor::field_text_trimmed(desc.label, desc.label_length);
  const bool events = m->responseForm == 3;
  // One label anywhere, on the data set or on a variable in use, switches the whole table to the
  // template with a label column. Variables not in use are null here and add nothing.
  bool labels = !dsLabel.empty();
  for (const HostVarDescriptor* v : {m->response, events ? m->trialsVar : nullptr, m->weightVar, m->freqVar, m->offsetVar})
    labels |= !label_of(v).empty();
  void* f = glimotb::create(m->manager, "factoid", "ModelInfo", otbmsg(kGlimSet, 269),
                            labels ? "Zoru.Famlin.ModelInfoLabel" : "Zoru.Famlin.ModelInfo");
  // With the label column every entry has its companion there: its label,
  // or a blank.
  auto companion = [&](const std::string& label) {
    if (labels) glimotb::factoid_companion(f, label);
  };
  auto entry = [&](int number, const std::string& value, const std::string& label) {
    glimotb::factoid_text(f, otbmsg(0, number), value);
    companion(label);
  };
  auto number = [&](int label, double value, int decimals) {
    glimotb::factoid_number(f, otbmsg(0, label), value, decimals);
    companion("");
  };
  entry(274, ::qor::field_text_trimmed(library, sizeof library) + "." + ::qor::field_text_trimmed(member.text, member.length), dsLabel);
  entry(275, m->distName, "");
  std::string link = m->linkName;
  // The power link is the one whose name alone does not fix the function, so its exponent is added
  // in parentheses: an exponent of 0.5 shows as Power(0.5).
  if (link == "Power") link += "(" + glim_format(m->linkPower) + ")";
  entry(276, link, "");
  entry(events ? 270 : 277, name_of(m->response), label_of(m->response));
  if (events) entry(271, name_of(m->trialsVar), label_of(m->trialsVar));
  if (m->weightVar != nullptr) entry(278, name_of(m->weightVar), label_of(m->weightVar));
  if (m->freqVar != nullptr) entry(279, name_of(m->freqVar), label_of(m->freqVar));
  if (m->offsetVar != nullptr) entry(280, name_of(m->offsetVar), label_of(m->offsetVar));
  number(281, static_cast<double>(d.nUsed), 0);
  if (m->freqVar != nullptr) number(282, d.freqSum, 0);
  if (events) {
    // Whole totals print without decimals; once a fractional count has been kept, both totals show
    // four.
    number(283, d.eventsTotal, d.nonInteger ? 4 : 0);
    number(284, d.trialsTotal, d.nonInteger ? 4 : 0);
  }
  // At most one of the two counters is above zero: the pass raises nInvalidTrials for
  // events/trials responses and nInvalid for the other forms.
  const int64_t invalid = d.nInvalid + d.nInvalidTrials;
  if (invalid > 0) number(285, static_cast<double>(invalid), 0);
  if (d.nMissing > 0) number(286, static_cast<double>(d.nMissing), 0);
  qor_otb_call(f, kOtbEndRows, 0, nullptr);
}

// The ClassLevels table.
void classtbl(GlimModel* m) {
  const LevModel* lev = m->lev;
  std::vector<std::string> names, values;
  int nameWidth = 1, valuesWidth = 0;
  bool overflow = false;
  for (int k = 0; k < m->nClassShown; ++k) {
    const LevVar& v = lev->class_vars[k];
    std::string name = name_of(v.desc);
    if (static_cast<int>(name.size()) > m->nameLen) name.resize(static_cast<size_t>(m->nameLen));
    std::string text;
    for (int l = 0; l < v.n_levels; ++l) {
      const std::string level = ::qor::field_text_trimmed(v.levels + 16 * l, 16);
      // The separating blank counts towards the limit of 253. With 249 characters held, a
      // 3-character level makes 253 and fits; with 250 held it would make 254, so the dots go in
      // and the list stops. The Levels column still shows the full number of levels.
      if (text.size() + (text.empty() ? 0 : 1) + level.size() > 253) {
        text += text.empty() ? "..." : " ...";
        overflow = true;
        break;
      }
      if (!text.empty()) text += ' ';
      text += level;
    }
    nameWidth = std::max(nameWidth, static_cast<int>(name.size()));
    valuesWidth = std::max(valuesWidth, static_cast<int>(text.size()));
    names.push_back(name);
    values.push_back(text);
  }
  // Logged once for the table, however many variables had their list cut.
  if (overflow) xpmlog(kGlimSet, 528);
  char nameCell[200];
  int32_t levels = 0;
  // At least one byte, so the buffer exists even when no variable has a level to list; the Values
  // column is then left out altogether.
  std::vector<char> valuesCell(static_cast<size_t>(std::max(valuesWidth, 1)));
  void* t = glimotb::create(m->manager, "data", "ClassLevels", otbmsg(0, 264));
  glimotb::column(t, kOtbCharRef, "Class", nameCell, nameWidth, otbmsg(0, 266));
  glimotb::column(t, kOtbInt, "Levels", &levels, 0, otbmsg(0, 267));
  if (valuesWidth > 0) glimotb::column(t, kOtbCharRef, "Values", valuesCell.data(), valuesWidth, otbmsg(0, 268));
  void* open = glimotb::open(m->manager, t, "Zoru.Famlin.Classlevels");
  // The columns were declared on nameCell, levels and valuesCell, so these are refilled before
  // each row call and must outlive the table.
  for (int k = 0; k < m->nClassShown; ++k) {
    glimotb::field(nameCell, nameWidth, names[static_cast<size_t>(k)]);
    levels = lev->class_vars[k].n_levels;
    if (valuesWidth > 0) glimotb::field(valuesCell.data(), valuesWidth, values[static_cast<size_t>(k)]);
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
}

// The ResponseProfile table of a two-level response and the note on the
// modelled probability.
void rprofile(GlimModel* m) {
  const GlimData& d = m->data;
  const std::vector<std::string>& outcomes = d.levelTexts;
  const size_t L = outcomes.size();
  int width = 1;
  for (const std::string& o : outcomes) width = std::max(width, static_cast<int>(o.size()));
  int32_t ordered = 0;
  char outcome[64];
  double count = 0;
  width = std::min(width, static_cast<int>(sizeof outcome));
  void* t = glimotb::create(m->manager, "data", "ResponseProfile", otbmsg(0, 272));
  glimotb::column(t, kOtbInt, "OrderedValue", &ordered, 0, otbmsg(0, 632));
  const std::string rname = name_of(m->response);
  glimotb::column(t, kOtbCharRef, "Outcome", outcome, width, otbtxt(rname.c_str(), static_cast<int>(rname.size())));
  glimotb::column(t, kOtbDouble, "Count", &count, 0, otbmsg(0, 633));
  void* open = glimotb::open(m->manager, t, "Zoru.Famlin.ResponseProfiles");
  for (size_t i = 0; i < L; ++i) {
    ordered = static_cast<int32_t>(i + 1);
    glimotb::field(outcome, width, outcomes[i]);
    // A sum of frequency times weight, not a number of observations, hence the double column: a
    // frequency of 4 with weight 0.5 adds 2.
    count = d.levelCounts[i];
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
  // The log says which probability is modelled, and a note line under the
  // table says it again: against the second ordered value in the default
  // order, else (DESCENDING or RORDER=) the first ordered value alone.
  const int n = static_cast<int>(rname.size());
  const bool reordered = m->descending || glimstmt::given(m->proc, glimstmt::kProcROrder) ||
                         glimstmt::given(m->model, glimstmt::kModelROrder);
  void* note = nullptr;
  if (m->multinomial) {
    xpmlog(kGlimSet, reordered ? 596 : 595, n, rname.c_str());
    note = otbmsgs(kGlimSet, reordered ? 598 : 900, n, rname.c_str());
  } else if (!reordered) {
    // A binomial response with a single level still gets here after its error message, so the
    // second outcome may not exist.
    const char* second = L > 1 ? outcomes[1].c_str() : "";
    xpmlog(kGlimSet, 593, n, rname.c_str(), outcomes[0].c_str(), second);
    note = otbmsgs(kGlimSet, 910, n, rname.c_str(), outcomes[0].c_str(), second);
  } else {
    xpmlog(kGlimSet, 594, n, rname.c_str(), outcomes[0].c_str());
    note = otbmsgs(kGlimSet, 599, n, rname.c_str(), outcomes[0].c_str());
  }
  OtbArgument line[] = {otb_int(371, 1), otb_char(273, 'l'), otb_address(577, kOtbHandle, note)};
  qor_otb_call(m->manager, kOtbNote, 3, line);
}

}  // namespace

// Returns false when the group cannot be modelled. The order matters: the registry is set up by
// zlevrgi, then restarted with get_init, then read to the end with get_next; level renumbering and
// the tables need the finished counts.
bool glimdta(GlimModel* m) {
  GlimData& d = m->data;
  // Counters and rows from the previous BY group must not carry over, as everything below adds to
  // them.
  d = GlimData{};
  LevRegistry* reg = m->registry;
  LevModel* lev = m->lev;
  for (int k = 0; k < m->nClassShown; ++k) lev->class_vars[k].order = m->orderLetter;
  // Done after the loop above, so that the response keeps its own order even if that loop covered
  // its class variable.
  if (m->levelResponse) {
    lev->class_vars[m->respClass].order = m->responseOrder;
    lev->class_vars[m->respClass].descending = m->descending ? 1 : 0;
  }
  // The levels and ranges are found again in every group.
  if (lev->n_class > 0) lev->class_vars[0].n_levels = 0;
  if (lev->n_cont > 0) lev->cont_vars[0].n_levels = 0;
  const bool events = m->responseForm == 3;
  const int dist = m->distCode;
  if (zlevrgi(reg) != 0) {
    xpmlog(kGlimSet, 161);
    m->groupError = true;
    return false;
  }
  // The column count, the number of response values and the level counts are read only after
  // zlevrgi has succeeded.
  const int p = lev->n_columns;
  d.p = p;
  std::vector<double> row(static_cast<size_t>(p) + 1);
  // At least one element, so that the pointer handed to zlevrgd is valid even when the registry
  // has no response values.
  std::vector<double> yv(static_cast<size_t>(std::max(reg->n_resp, 1)), 0.0);
  double* y = yv.data();
  const size_t nInputs = m->progInputVars.size();
  // Positions in the registry's value list: response, trials, offset.
  const int yAt = m->levelResponse ? -1 : 0, offsetAt = m->offsetAt;
  std::vector<double> multiCounts;
  if (m->levelResponse) multiCounts.assign(static_cast<size_t>(lev->class_vars[m->respClass].n_levels), 0.0);
  reg->get_init(reg);
  // Room for every observation of the group, so that the records are laid
  // down once. Without full-rank coding an observation's design row is one
  // cell per effect: the effect's column of its level combination, with
  // the product of its continuous values (or 1), zero or not. The room is
  // in ordinary pages: where the system backs memory lazily (a virtual
  // machine whose host takes freed memory back), the first touch of a
  // fresh 2 MB page cost here three to five times that of the 512 small
  // pages it replaces (about 2 ms against 0.4 to 0.6 ms a megabyte), a
  // third of the step at 10^6 rows.
  const bool cellPerEffect = (lev->flags & kLevFullRank) == 0;
  const int nEffects = lev->n_effects;
  const int left = xybycols(m->source->ds, 0, nullptr, nullptr, 0);
  // The room is only an optimisation. When no positive count comes back, the vectors simply grow
  // as rows are appended.
  if (left > 0) {
    const size_t n = static_cast<size_t>(left);
    d.rowStart.reserve(n + 1);
    if (cellPerEffect) {
      d.cellCol.reserve(n * static_cast<size_t>(lev->n_effects));
      d.cellVal.reserve(n * static_cast<size_t>(lev->n_effects));
    }
    d.y.reserve(n);
    if (events) d.trials.reserve(n);
    if (m->offsetVar != nullptr) d.offset.reserve(n);
    if (m->levelResponse) d.level.reserve(n);
    if (m->weightVar != nullptr) d.weight.reserve(n);
    if (m->freqVar != nullptr) d.freq.reserve(n);
    // Laid down at once: the pass fills them.
    auto prefault = [](auto& v) { qor_prefault(v.data(), v.capacity() * sizeof(v[0])); };
    prefault(d.rowStart);
    prefault(d.cellCol);
    prefault(d.cellVal);
    prefault(d.y);
    prefault(d.trials);
    prefault(d.offset);
    prefault(d.level);
    prefault(d.weight);
    prefault(d.freq);
  }
  while (reg->get_next(reg) != 0) {
    ++d.nRead;
    double w = 1, f = 1;
    const int status = zlevrgd(reg, y, &w, &f);
    // Called before any check, so GEE sees each observation read, including those dropped below;
    // gee_kept later reports the ones that stay.
    if (m->gee != nullptr) gee_note(m, reg);
    if ((status & (kLevObsLevel | kLevObsResponse)) != 0) {
      ++d.nMissing;
      continue;
    }
    if ((status & kLevObsWeight) != 0) {
      // Only a missing weight or frequency counts as a missing value. An observation turned down
      // for any other weight status is dropped without being counted.
      if ((m->weightVar != nullptr && qor_is_missing(w)) || (m->freqVar != nullptr && qor_is_missing(f)))
        ++d.nMissing;
      continue;
    }
    if (m->freqVar != nullptr) {
      // Frequencies are cut to whole numbers: 2.9 counts as 2, while 0.7 becomes 0 and the
      // observation is skipped without entering any counter but nRead.
      f = std::trunc(f);
      if (f <= 0) continue;
    }
    const double r = yAt >= 0 ? y[yAt] : 0.0;
    double n = 1;
    if (events) {
      n = y[1];
      // Events must lie between 0 and the trials, and the trials must be positive: 0 of 5 is kept,
      // 3 of 2 is counted as invalid. Fractional values pass and only set the flag that leads to
      // the log message and the four decimals.
      if (r < 0 || n <= 0 || n < r) {
        ++d.nInvalidTrials;
        continue;
      }
      if (!is_integer(r) || !is_integer(n)) d.nonInteger = true;
    } else if (!m->ordered) {
      // Gamma and inverse Gaussian need a response above zero, so 0 is refused; the count
      // distributions refuse only negative values, so 0 is kept.
      if (((dist == kDistGamma || dist == kDistInvGauss) && !(r > 0)) || (is_count(dist) && r < 0)) {
        ++d.nInvalid;
        continue;
      }
      if (is_count(dist) && !is_integer(r)) d.nonInteger = true;
    }
    if (cellPerEffect) {
      const LevEffect* effects = lev->effects;
      const LevCurrent* current = lev->current;
      for (int e = 0; e < nEffects; ++e) {
        // An effect whose first column is 4 and whose current combination is 2 puts its cell in
        // column 6. Zeros are stored too, so each row has exactly nEffects cells.
        d.cellCol.push_back(effects[e].first_column + current[e].combo);
        d.cellVal.push_back(current[e].value);
      }
    } else {
      // The row buffer is reused, so it is cleared before each fill. Only non-zero columns are
      // kept, in ascending order, which makes the row lengths vary.
      std::fill(row.begin(), row.end(), 0.0);
      zlevrgx(reg, nullptr, nullptr, row.data());
      for (int c = 0; c < p; ++c)
        if (row[static_cast<size_t>(c)] != 0) {
          d.cellCol.push_back(c);
          d.cellVal.push_back(row[static_cast<size_t>(c)]);
        }
    }
    // Pushed after the cells, so the value is where this row's cells end and the next row's begin:
    // two rows of three cells push 3 and then 6.
    d.rowStart.push_back(d.cellCol.size());
    d.y.push_back(r);
    if (events) d.trials.push_back(n);
    if (m->offsetVar != nullptr) d.offset.push_back(y[offsetAt]);
    // Stored flat, nInputs values for each kept row, so the values of kept row i start at i *
    // nInputs. The aggregate keys below are laid out the same way, with one key per entry of
    // aggClass.
    if (nInputs > 0) d.progInput.insert(d.progInput.end(), y + m->inputAt, y + m->inputAt + nInputs);
    if (m->aggregate)
      for (int32_t k : m->aggClass) d.aggKey.push_back(reg->cur_level[k]);
    if (m->levelResponse) {
      // This is the registry's level number, which also counts levels that no kept row has; it is
      // renumbered once the pass is over.
      const int32_t l = reg->cur_level[m->respClass];
      d.level.push_back(l);
      multiCounts[static_cast<size_t>(l)] += f * w;
    }
    if (m->weightVar != nullptr) d.weight.push_back(w);
    if (m->freqVar != nullptr) d.freq.push_back(f);
    // Must come before the increment: nUsed is at this point the zero-based index of the row just
    // stored.
    if (m->gee != nullptr) gee_kept(m, d.nUsed);
    ++d.nUsed;
    d.freqSum += f;
    if (events) {
      // Only the frequency multiplies these totals; the weight is left out, unlike in the level
      // counts above.
      d.eventsTotal += f * r;
      d.trialsTotal += f * n;
    }
  }
  // Nothing usable in the group: leave before the tables, which would have no data to describe.
  if (d.nUsed == 0) {
    xpmlog(kGlimSet, 161);
    m->groupError = true;
    return false;
  }
  // A level response: the levels that occur, in the response order. A
  // binomial one needs two, the first being the event.
  if (m->levelResponse) {
    const LevVar& rv = lev->class_vars[m->respClass];
    // Maps registry levels to consecutive numbers, with -1 for a level without a positive total.
    // Totals of 5, 0 and 3 give 0, -1 and 1, so a row stored with level 2 becomes level 1.
    std::vector<int32_t> map(multiCounts.size(), -1);
    for (size_t l = 0; l < multiCounts.size(); ++l) {
      if (!(multiCounts[l] > 0)) continue;
      map[l] = static_cast<int32_t>(d.levelTexts.size());
      d.levelTexts.push_back(::qor::field_text_trimmed(rv.levels + 16 * l, 16));
      d.levelCounts.push_back(multiCounts[l]);
    }
    for (int32_t& l : d.level) l = map[static_cast<size_t>(l)];
    d.levelMap = map;
    const size_t L = d.levelTexts.size();
    const std::string rname = name_of(m->response);
    if (m->multinomial && L < 2) {
      xpmlog(kGlimSet, 580, static_cast<int>(rname.size()), rname.c_str());
      m->groupError = true;
    } else if (!m->multinomial && L != 2) {
      // One level and more than two get different messages. The error is only recorded here, so
      // the tables still print before the function returns false.
      xpmlog(kGlimSet, L == 1 ? 559 : 511, static_cast<int>(rname.size()), rname.c_str(), static_cast<int>(L));
      m->groupError = true;
    } else if (!m->multinomial) {
      // Replaces the placeholder zeros with the binary response: 1 for the first ordered level, 0
      // for the second. Testing against 0 relies on the renumbering just done.
      for (size_t i = 0; i < d.y.size(); ++i) d.y[i] = d.level[i] == 0 ? 1.0 : 0.0;
    }
  }
  if (d.nInvalid > 0) xpmlog(kGlimSet, 183);
  if (d.nInvalidTrials > 0) xpmlog(kGlimSet, 49);
  // All events or none at all: the totals are compared after the whole pass, so this speaks of the
  // group and not of single observations.
  if (events && (d.eventsTotal == 0 || d.eventsTotal == d.trialsTotal)) xpmlog(kGlimSet, 50);
  if (d.nonInteger) xpmlog(kGlimSet, 308, static_cast<int>(m->distName.size()), m->distName.c_str());
  PrintModel(m);
  if (m->nClassShown > 0 && !m->noPrintCl) classtbl(m);
  if (m->levelResponse && !d.levelTexts.empty()) rprofile(m);
  // False also when the level check above failed, although the tables have been printed.
  return !m->groupError;
}
