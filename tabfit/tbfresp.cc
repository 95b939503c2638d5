// How the tables name the effects that involve _RESPONSE_ when a REPEATED,
// FACTORS or LOGLIN statement gives the response design: "_RESPONSE_" in the
// effect's name stands for each effect of the statement's _RESPONSE_= list
// in turn (or for its single factor); otherwise a footnote lists them.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "frame/services.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"
#include "frame/strings.h"

using namespace tbfs;

namespace {

// Names lie end to end in fields of one width; a slot without a width counts as 32 bytes. With
// that width factor 2 starts at byte 64. The caller must keep k below the slot count, as nothing
// here tests it.
std::string factor_name(const ParsedStatement* d, int k) {
  const int w = d->slots[kDesignNames].width > 0 ? d->slots[kDesignNames].width : 32;
  return ::qor::field_text(slot_list<const char>(d, kDesignNames) + static_cast<size_t>(k) * w, w);
}

}  // namespace

// The search runs on an upper-cased copy of equal length, so the offset also fits the caller's own
// spelling; npos when the text is absent.
size_t tbf_response_position(const std::string& name) {
  std::string up = name;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t under = up.find('_');
  return under == std::string::npos ? std::string::npos : up.find("_RESPONSE_", under);
}

int tbf_list_df(const TbfProc* t, const ParsedEffect* e) {
  const ParsedStatement* d = t->design;
  const double* levels = d != nullptr ? slot_list<const double>(d, kDesignLevels) : nullptr;
  const int nlevels = d != nullptr ? slot_count(d->slots[kDesignLevels]) : 0;
  // A negative index is a factor position, -1 for factor 0 and -3 for factor 2; any other index is
  // an effect variable, found through its record.
  auto count = [&](int16_t index) {
    if (index < 0) {
      const int f = -index - 1;
      int n = f < nlevels ? static_cast<int>(levels[f]) : 0;
      // A single factor given without a level count spans all q functions.
      if (nlevels == 1 && n == 0) n = t->m.q;
      return n;
    }
    const int rec = index < t->effectVarCount ? t->effectRecords[index] : 0;
    return static_cast<int>(t->vars[rec].levelCount);
  };
  int df = 1;
  // Crossed members give levels minus one, nested ones all their levels: 3 and 4 levels crossed
  // within 2 give 2 * 3 * 2 = 12.
  for (int i = 0; i < e->crossed_count; ++i) df *= std::max(count(e->crossed_list[i]) - 1, 0);
  for (int i = 0; i < e->nested_count; ++i) df *= count(e->nested_list[i]);
  return df;
}

// True with no groups means there is nothing to replace; false means the name cannot be expanded,
// and groups is then empty too.
bool tbf_substitute(const TbfProc* t, const ParsedEffect* e, std::vector<std::pair<std::string, int>>* groups) {
  groups->clear();
  const ParsedStatement* d = t->design;
  if (d == nullptr || !e->response) return true;
  const int listCount = slot_count(d->slots[kDesignEffects]);
  const int factors = slot_count(d->slots[kDesignNames]);
  if (listCount == 0 && factors != 1) return false;
  const std::string name(e->name_text, static_cast<size_t>(e->name_length));
  const size_t at = tbf_response_position(name);
  if (at == std::string::npos) return false;
  // A nested effect is expanded only when a single name can take the place of _RESPONSE_.
  if (e->nested_count > 0 && !(factors == 1 || listCount == 1)) return false;
  const int limit = t->nameLen > 0 ? t->nameLen : 24;
  if (listCount == 0) {
    std::string n = name;
    n.replace(at, 10, factor_name(d, 0));
    if (static_cast<int>(n.size()) > limit) return false;
    groups->emplace_back(n, t->m.responseDf);
    return true;
  }
  auto** list = slot_list<ParsedEffect*>(d, kDesignEffects);
  for (int k = 0; k < listCount; ++k) {
    std::string n = name;
    n.replace(at, 10, std::string(list[k]->name_text, static_cast<size_t>(list[k]->name_length)));
    // One name over the limit drops the names already built, so a caller gets the full set or
    // none.
    if (static_cast<int>(n.size()) > limit) {
      groups->clear();
      return false;
    }
    groups->emplace_back(n, tbf_list_df(t, list[k]));
  }
  return true;
}

void* tbf_response_footnote_text(const TbfProc* t) {
  const ParsedStatement* d = t->design;
  if (d == nullptr) return nullptr;
  std::string names;
  const int listCount = slot_count(d->slots[kDesignEffects]);
  if (listCount > 0) {
    auto** list = slot_list<ParsedEffect*>(d, kDesignEffects);
    for (int k = 0; k < listCount; ++k)
      names += (k ? " " : "") + std::string(list[k]->name_text, static_cast<size_t>(list[k]->name_length));
  } else {
    for (int k = 0; k < slot_count(d->slots[kDesignNames]); ++k) names += (k ? " | " : "") + factor_name(d, k);
  }
  return otbmsgs(232, 236, names.c_str());
}
