// Model set-up of a BY group: the group's pools, the levels of the MODEL,
// RANDOM, REPEATED and LOCAL= effects, the subjects and groups, the
// covariance blocks, the option checks that need them, and the ModelInfo
// and ClassLevels tables.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/dsname.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "remla/rmlcov.h"
#include "remla/rmlstate.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"
#include "frame/strings.h"

using qor::lev::alloc_array;

namespace {

// ---- ModelInfo ----

constexpr int kDescrWidth = 40, kValueWidth = 100, kLabelSize = 200;


// One ModelInfo row: Descr is message `descr` of set 337, Value the text.
void info_row(RmlState* s, int descr, const std::string& value) {
  char* b = s->labelBuffer;
  std::memset(b, ' ', kLabelSize);
  const std::string d = message_text(descr);
  std::memcpy(b, d.data(), std::min<size_t>(d.size(), kDescrWidth));
  std::memcpy(b + kDescrWidth, value.data(), std::min<size_t>(value.size(), kValueWidth));
  table_row(s);
}

std::string var_name(const LevVar* v) {
  return v != nullptr && v->desc != nullptr ? std::string(v->desc->name, static_cast<size_t>(v->desc->name_length))
                                            : std::string();
}

void model_info_first(RmlState* s) {
  table_begin(s, "ModelInfo", 188);
  text_column(s, "Descr", 12, s->labelBuffer, kDescrWidth);
  text_column(s, "Value", 13, s->labelBuffer + kDescrWidth, kValueWidth);
  table_open(s, "Zoru.Remla.ModelInfo");
  std::string name = ::qor::data_set_name(s->dataSet->ds);
  if (name.size() > kDescrWidth) name.resize(kDescrWidth);
  info_row(s, 700, name);
  info_row(s, 701, var_name(&s->responseVars[0]));
  if (s->weightCount != 0) info_row(s, 702, var_name(s->weightVar));
}

std::string join_effect_names(const LevModel* m, const RmlSubjectList* l, int* n) {
  std::string out;
  for (int i = 0; l != nullptr && m != nullptr && i < l->count; ++i) {
    if (!out.empty()) out += ", ";
    out += m->effects[l->effectIndex[i]].name;
    ++*n;
  }
  return out;
}

void model_info_second(RmlState* s) {
  // Covariance structures, each distinct code once, in block order.
  std::string structures;
  std::vector<int> seen;
  for (int i = 0; i < s->blockCount; ++i) {
    const RmlCovBlock& b = s->covBlocks[i];
    if (std::find(seen.begin(), seen.end(), b.type) != seen.end()) continue;
    seen.push_back(b.type);
    if (!structures.empty()) structures += ", ";
    structures += TypeLoad(b);
  }
  if (seen.empty())
    info_row(s, 705, message_text(703));
  else
    info_row(s, seen.size() >= 2 ? 704 : 705, structures);
  int n = 0;
  std::string subjects = join_effect_names(s->randomModel, s->randomSubjects, &n);
  const std::string rs = join_effect_names(s->repeatedModel, s->repeatedSubjects, &n);
  if (!rs.empty()) subjects += (subjects.empty() ? "" : ", ") + rs;
  if (n > 0) info_row(s, n >= 2 ? 706 : 707, subjects);
  n = 0;
  std::string groups = join_effect_names(s->randomModel, s->randomGroups, &n);
  const std::string rg = join_effect_names(s->repeatedModel, s->repeatedGroups, &n);
  if (!rg.empty()) groups += (groups.empty() ? "" : ", ") + rg;
  if (n > 0) info_row(s, n >= 2 ? 708 : 709, groups);
  const char* method = s->sscp            ? "SSCP"
                       : s->method == 3   ? "Type 1"
                       : s->method == 4   ? "Type 2"
                       : s->method == 5   ? "Type 3"
                       : s->method == 0   ? (s->mivque0 ? "MIVQUE0" : "REML")
                                          : "ML";
  info_row(s, 710, method);
  info_row(s, 711, message_text(s->profileMode == 2 ? 712 : s->profileMode == 1 ? 713 : s->profileMode == 3 ? 714 : 715));
  info_row(s, 716, message_text(s->ddfm == 4 ? 719 : s->empirical ? 717 : 718));
  info_row(s, 720, message_text(s->ddfm == 4   ? 724
                                : s->ddfm == 0 ? 723
                                : s->ddfm == 2 ? 722
                                : s->ddfm == 1 ? 721
                                               : 277));
  table_close(s);
}

// ---- ClassLevels ----

void class_levels(RmlState* s) {
  const ParsedStatement* proc = static_cast<const ParsedStatement*>(qor_module_context()->stmt_list);
  long limit = 2147483647;
  if (rmlstmt::given(proc, rmlstmt::kProcNoClPrint))
    limit = static_cast<long>(rmlstmt::number(proc, rmlstmt::kProcNoClPrint, 0));
  const LevModel* m = s->fixedModel;
  if (limit == 0 || m->n_class == 0) return;
  std::vector<std::string> names, values;
  std::vector<bool> printed;
  size_t classWidth = 1, valuesWidth = 1;
  bool anyHidden = false;
  for (int v = 0; v < m->n_class; ++v) {
    const LevVar& var = m->class_vars[v];
    names.push_back(var_name(&var));
    classWidth = std::max(classWidth, names.back().size());
    std::string text;
    bool show = var.n_levels < limit;
    if (show) {
      for (int l = 0; l < var.n_levels; ++l) text += ::qor::field_text(var.levels + 16 * l, 16) + " ";
      if (text.size() > 32767) show = false;
    }
    if (!show) {
      xpmlog(337, 194, static_cast<int>(names.back().size()), names.back().c_str());
      text = "not printed";
      anyHidden = true;
    } else {
      valuesWidth = std::max(valuesWidth, text.size());
    }
    printed.push_back(show);
    values.push_back(text);
  }
  if (anyHidden) valuesWidth = std::max<size_t>(valuesWidth, 11);
  std::vector<char> classCell(classWidth + 1, ' '), valuesCell(valuesWidth + 1, ' ');
  double levels = 0;
  table_begin(s, "ClassLevels", 195);
  text_column(s, "Class", 196, classCell.data(), static_cast<int>(classWidth));
  double_column(s, "Levels", 197, &levels);
  text_column(s, "Values", 198, valuesCell.data(), static_cast<int>(valuesWidth));
  table_open(s, "Zoru.Remla.ClassLevels");
  for (int v = 0; v < m->n_class; ++v) {
    std::fill(classCell.begin(), classCell.end(), ' ');
    std::fill(valuesCell.begin(), valuesCell.end(), ' ');
    std::memcpy(classCell.data(), names[v].data(), names[v].size());
    std::memcpy(valuesCell.data(), values[v].data(), std::min(values[v].size(), valuesWidth));
    levels = m->class_vars[v].n_levels;
    table_row(s);
  }
  table_close(s);
}

// Makes the level pass count again from this BY group's data.
void recount(LevModel* m) {
  if (m == nullptr) return;
  if (m->n_class > 0) m->class_vars[0].n_levels = 0;
  if (m->n_cont > 0) m->cont_vars[0].n_levels = 0;
}

// Updates the counts of SUBJECT= and GROUP= entries whose effect holds a
// continuous variable, for the registry's current observation: a subject is
// a run of equal values (level combination and continuous value) in data
// order.
void LevContSG(LevRegistry* reg, bool first, RmlSubjectList* lists[2], std::vector<double>* last) {
  for (int l = 0; l < 2; ++l) {
    RmlSubjectList* list = lists[l];
    for (int i = 0; i < list->count; ++i) {
      if (!list->workHalf[i]) continue;
      const LevCurrent& cur = reg->model->current[list->effectIndex[i]];
      const double v = cur.combo * 0.98723 + cur.value;
      if (first)
        list->workBlock[i] = 1;
      else if (v != last[l][i])
        ++list->workBlock[i];
      last[l][i] = v;
    }
  }
}

}  // namespace

int LevelR(RmlState* s, LevModel* side, RmlSubjectList* subjects, RmlSubjectList* groups) {
  LevRegistry* reg = &s->levRegistry;
  reg->model = side;
  if (!s->noFullZ) side->flags |= kLevLevelsOnly;
  if (zlevrgi(reg) != 0) {
    reg->model = s->fixedModel;
    xpmlog(337, 191);
    return -1;
  }
  RmlSubjectList* lists[2] = {subjects, groups};
  bool anyMarked = false;
  for (RmlSubjectList* list : lists)
    for (int i = 0; i < list->count; ++i) {
      list->workHalf[i] = side->effects[list->effectIndex[i]].n_cont > 0 ? 1 : 0;
      anyMarked |= list->workHalf[i] != 0;
    }
  if (anyMarked) {
    std::vector<double> last[2] = {std::vector<double>(static_cast<size_t>(subjects->count)),
                                   std::vector<double>(static_cast<size_t>(groups->count))};
    bool first = true;
    reg->get_init(reg);
    while (reg->get_next(reg) != 0) {
      if (zlevrgd(reg, nullptr, nullptr, nullptr) != 0) continue;
      LevContSG(reg, first, lists, last);
      first = false;
    }
    if (first) {
      reg->model = s->fixedModel;
      xpmlog(337, 191);
      return -1;
    }
  }
  for (RmlSubjectList* list : lists)
    for (int i = 0; i < list->count; ++i)
      if (!list->workHalf[i]) list->workBlock[i] = side->effects[list->effectIndex[i]].n_columns;
  reg->model = s->fixedModel;
  int blocks = 0, gEntry = 0;
  for (int si = 0; si < groups->statements; ++si) {
    int ngroups = 1;
    if (gEntry < groups->count && groups->statementIndex[gEntry] == si) ngroups = groups->workBlock[gEntry++];
    blocks += ngroups * groups->blockCounts[si];
  }
  return blocks;
}

int rmllev(RmlState* s) {
  // 1-2: the group's pools and the per-group settings.
  if (s->groupPool != nullptr) xmpoold(s->groupPool);
  if (s->fitPool != nullptr) xmpoold(s->fitPool);
  s->groupPool = xmpoolc(0, 1024, 4096);
  s->fitPool = xmpoolc(0, 1024, 4096);
  if (s->groupPool == nullptr || s->fitPool == nullptr) xexit(kExitMemory, 0);
  s->rmlTable->groupPool = s->groupPool;
  // The subjects' cross-products kept in memory and the G read from GDATA=
  // lived in the old pool; each group reads its own G.
  s->rawBlocks = nullptr;
  s->gdataMatrix = nullptr;
  // The registry's read list and record buffer lived in the old pool.
  s->dataSet->pool = s->groupPool;
  s->dataSet->readlist = nullptr;
  s->dataSet->buffer = nullptr;
  s->profileMode = s->profileModeParsed;
  s->localAdd = s->localAddParsed;
  if (s->momentType != 0) s->method = s->momentType + 2;
  s->covBlocks = nullptr;
  s->blockCount = s->randomBlocks = s->repeatedBlocks = 0;
  s->gSecondDerivs = s->rSecondDerivs = 0;
  // 4: label buffers.
  s->labelBuffer = alloc_array<char>(s->groupPool, kLabelSize);
  const bool anySubjects = s->randomSubjects->count > 0 || s->repeatedSubjects->count > 0;
  const bool anyGroups = s->randomGroups->count > 0 || s->repeatedGroups->count > 0;
  s->subjectCells = anySubjects ? alloc_array<char>(s->groupPool, kLabelSize) : nullptr;
  s->groupCells = anyGroups ? alloc_array<char>(s->groupPool, kLabelSize) : nullptr;
  // 5: ModelInfo, first rows.
  if (s->infoTable) model_info_first(s);
  auto fail = [&]() {
    if (s->infoTable) table_close(s);
    return 1;
  };
  // 6-8: the levels of the MODEL effects.
  const char order = s->orderOption == 1 ? 'D' : s->orderOption == 2 ? 'M' : s->orderOption == 3 ? 'F' : 'I';
  // The side models read the same CLASS variables in the same level order.
  for (LevModel* m : {s->fixedModel, s->randomModel, s->repeatedModel, s->localAddModel, s->localExpModel,
                      s->localQuadModel})
    for (int v = 0; m != nullptr && v < m->n_class; ++v) m->class_vars[v].order = order;
  if (s->logNote) xpmlog(337, 190);
  // The levels of every model in one pass over the group (the models read
  // the same variables).
  LevModel* const models[] = {s->fixedModel,   s->randomModel,   s->repeatedModel,
                              s->localAddModel, s->localExpModel, s->localQuadModel};
  for (LevModel* m : models) recount(m);
  s->levRegistry.model = s->fixedModel;
  {
    LevModel* present[std::size(models)];
    int n = 0;
    for (LevModel* m : models)
      if (m != nullptr) present[n++] = m;
    zlevrgc(&s->levRegistry, present, n);
  }
  s->fixedModel->flags = static_cast<uint8_t>(s->fullX ? s->fixedModel->flags | kLevLevelsOnly
                                                       : s->fixedModel->flags & ~kLevLevelsOnly);
  s->levRegistry.model = s->fixedModel;
  if (zlevrgi(&s->levRegistry) != 0) {
    xpmlog(337, 191);
    return fail();
  }
  s->nFixedCols = s->fixedModel->n_columns;
  // 3: the observations of the group (every observation read counts).
  s->observationCount = zlevrgn(&s->levRegistry);
  // 9: the levels of the RANDOM and REPEATED effects, subjects and groups.
  if (s->randomModel != nullptr) {
    s->randomBlocks = LevelR(s, s->randomModel, s->randomSubjects, s->randomGroups);
    if (s->randomBlocks < 0) return fail();
  }
  if (s->repeatedModel != nullptr) {
    s->repeatedBlocks = LevelR(s, s->repeatedModel, s->repeatedSubjects, s->repeatedGroups);
    if (s->repeatedBlocks < 0) return fail();
  }
  // 10: EMPIRICAL needs subjects.
  if (s->empirical && !anySubjects) {
    xpmlog(337, 193);
    xexit(kExitSetup, 0);
  }
  // 11: the levels of the LOCAL= models.
  for (LevModel* m : {s->localAddModel, s->localExpModel, s->localQuadModel}) {
    if (m == nullptr) continue;
    s->levRegistry.model = m;
    m->flags |= kLevLevelsOnly | kLevFullRank;
    const int rc = zlevrgi(&s->levRegistry);
    s->levRegistry.model = s->fixedModel;
    if (rc != 0) {
      xpmlog(337, 191);
      return fail();
    }
  }
  // 12-13: the covariance blocks.
  s->blockCount = s->randomBlocks + s->repeatedBlocks + (s->localAddModel ? s->localAddModel->n_columns : 0) +
                  (s->localExpModel ? 1 : 0) + (s->localQuadModel ? 1 : 0);
  s->gDiagonal = 1;
  s->nullModelTest = 1;
  s->covBlocks = s->blockCount > 0 ? alloc_array<RmlCovBlock>(s->groupPool, static_cast<size_t>(s->blockCount))
                                   : nullptr;
  int nb = 0;
  if (s->randomBlocks != 0)
    nb += RandLoad(s, s->randomModel, "RANDOM", nb, s->randomSubjects, s->randomGroups);
  if (s->repeatedBlocks != 0)
    nb += RandLoad(s, s->repeatedModel, "REPEAT", nb, s->repeatedSubjects, s->repeatedGroups);
  // 14-16: one full unstructured block; HLM and HLPS need one.
  const bool oneFullUn = s->blockCount == 1 && !s->anyHeld && s->covBlocks[0].order >= s->covBlocks[0].dimension &&
                         (s->covBlocks[0].type == kCovUN || s->covBlocks[0].type == kCovUNR);
  if (s->vTableWanted || s->vcTableWanted || s->vciTableWanted || s->vcorrTableWanted || s->viTableWanted)
    s->obsFileNeeded = 1;
  if ((s->hlm || s->hlps) && !oneFullUn) {
    xpmlog(337, 189);
    s->hlm = s->hlps = 0;
  }
  // 17: SSCP needs a single REPEATED UN block.
  if (s->sscp && (s->randomBlocks != 0 || (s->blockCount > 0 && s->covBlocks[0].type != kCovUN) ||
                  s->localExpModel != nullptr || s->localQuadModel != nullptr)) {
    xpmlog(337, 192);
    xexit(kExitSetup, 0);
  }
  // 18: the LOCAL= blocks.
  if (s->localAddModel != nullptr) nb += LocALoad(s, nb);
  if (s->localExpModel != nullptr) nb += LocEQLoad(s, nb, 0);
  if (s->localQuadModel != nullptr) nb += LocEQLoad(s, nb, 1);
  // G given as ratios to the residual variance needs that variance profiled
  // out; a REPEATED or LOCAL structure that makes the residual variance a
  // parameter (or has variances of its own) leaves G as given.
  if (s->gdataSet != nullptr && s->randomRatios && s->profileMode <= 1) {
    xpmlog(337, 141);
    s->randomRatios = 0;
  }
  // 19: the method of moments takes RANDOM VC blocks without SUBJECT= only.
  if (s->method >= 3 && s->method <= 5) {
    bool ok = s->randomSubjects->count == 0;
    for (int i = 0; i < s->blockCount && ok; ++i) ok = !s->covBlocks[i].rSide && s->covBlocks[i].type == kCovVC;
    if (!ok) {
      xpmlog(337, 761, s->method == 3 ? 1 : 3);
      xexit(kExitSetup, 0);
    }
    // GROUP= gives a component per group, which the moment equations (one
    // per effect) cannot give; refused before the sweep lays out its columns.
    if (s->randomGroups != nullptr && s->randomGroups->count != 0) {
      xpmlog(337, 765);
      xexit(kExitSetup, 0);
    }
    s->profileMode = 3;
  }
  // The REPEATED residual effect takes its dimension in the data pass.
  RandSet(s, false);
  // 20: ModelInfo, the remaining rows.
  if (s->infoTable) model_info_second(s);
  // 21-26: ClassLevels.
  class_levels(s);
  return 0;
}
