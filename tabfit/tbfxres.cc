// The response design of the _RESPONSE_ effect: one row per response
// function (per factor cell with function groups; per response profile in
// the log-linear formulation while it is built) and one column per degree of
// freedom. The columns come from the REPEATED or FACTORS statement (the full
// factorial of its factors, or its _RESPONSE_= effects), from the LOGLIN
// effects over the response profiles, or from a deviation coding of the
// functions themselves.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

// Deviation coding of level l (0-based) of n levels: n - 1 values.
std::vector<double> deviation(int l, int n) {
  std::vector<double> v(static_cast<size_t>(std::max(n - 1, 0)), 0.0);
  if (n <= 1) return v;
  if (l < n - 1)
    v[static_cast<size_t>(l)] = 1;
  else
    std::fill(v.begin(), v.end(), -1.0);
  return v;
}

// A number written as text: true and its value when the whole text reads as one.
bool read_number(const std::string& text, double* x) {
  if (text.empty()) return false;
  char* end = nullptr;
  *x = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

std::vector<double> product(const std::vector<double>& slow, const std::vector<double>& fast) {
  std::vector<double> out(slow.size() * fast.size());
  tbfdirp(out.data(), slow.data(), fast.data(), static_cast<int>(slow.size()), static_cast<int>(fast.size()));
  return out;
}

// The value of one row for a variable of an effect: a factor's level (from
// 0) or a response variable's level in the row's profile.
struct Row {
  std::vector<int> factorLevels;       // per factor, 0-based
  const int16_t* profileLevels = nullptr;
  std::vector<std::string> profileTexts;  // PROFILE= values of the row, per factor
};

}  // namespace

int tbfxres(TbfProc* t) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int cols = m.responseDf;
  double* X = m.responseDesign;
  if (X == nullptr || cols <= 0) return 0;
  const ParsedStatement* d = t->design;
  std::memset(X, 0, sizeof(double) * static_cast<size_t>(cols) * (q + 2));
  // 1. No statement, no generalized logits: deviation coding of the functions.
  if (d == nullptr && !m.defaultLogits) {
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < cols; ++j) X[i * cols + j] = i < q - 1 ? (i == j ? 1.0 : 0.0) : -1.0;
    m.responseRows = q;
    return 0;
  }
  // Factors: names, types, level counts.
  std::vector<std::string> names;
  std::vector<int> types;
  std::vector<int> levels;
  if (d != nullptr) {
    const int n = slot_count(d->slots[kDesignNames]);
    const char* text = slot_list<const char>(d, kDesignNames);
    const int w = d->slots[kDesignNames].width > 0 ? d->slots[kDesignNames].width : 32;
    const double* lv = slot_list<const double>(d, kDesignLevels);
    const double* ty = slot_list<const double>(d, kDesignTypes);
    for (int k = 0; k < n; ++k) {
      std::string s(text + static_cast<size_t>(k) * w, static_cast<size_t>(w));
      s.erase(s.find_last_not_of(' ') + 1);
      names.push_back(s);
      types.push_back(k < slot_count(d->slots[kDesignTypes]) ? static_cast<int>(ty[k]) : 1);
      levels.push_back(k < slot_count(d->slots[kDesignLevels]) ? static_cast<int>(lv[k]) : 0);
    }
    if (levels.size() == 1 && levels[0] == 0 && !m.loglinear) levels[0] = q;
  }
  const bool counts = std::any_of(levels.begin(), levels.end(), [](int x) { return x > 0; });
  // The rows.
  std::vector<Row> rows;
  if (counts) {
    const int nf = static_cast<int>(levels.size());
    const int nvalues = slot_count(d->slots[kDesignProfile]);
    if (nvalues > 0) {
      const char* values = slot_list<const char>(d, kDesignProfile);
      const int w = d->slots[kDesignProfile].width > 0 ? d->slots[kDesignProfile].width : 16;
      const int16_t* ends = slot_list<const int16_t>(d, kDesignProfileEnds);
      std::vector<std::vector<std::string>> distinct(static_cast<size_t>(nf));
      int prev = 0;
      for (int rrow = 0; rrow < slot_count(d->slots[kDesignProfileEnds]); ++rrow) {
        if (ends[rrow] - prev != nf) {
          xpmlog(232, 161, nf);
          return kExitSetup;
        }
        Row row;
        for (int k = 0; k < nf; ++k) {
          std::string v(values + static_cast<size_t>(prev + k) * w, static_cast<size_t>(std::min(w, 16)));
          v.erase(v.find_last_not_of(' ') + 1);
          if (types[static_cast<size_t>(k)] == 1) {
            double x = 0;
            if (!read_number(v, &x)) {
              xpmlog(232, 170, static_cast<int>(names[static_cast<size_t>(k)].size()), names[static_cast<size_t>(k)].c_str());
              return kExitSetup;
            }
          }
          auto& seen = distinct[static_cast<size_t>(k)];
          auto it = std::find(seen.begin(), seen.end(), v);
          if (it == seen.end()) {
            if (static_cast<int>(seen.size()) >= levels[static_cast<size_t>(k)]) {
              xpmlog(232, 162, static_cast<int>(names[static_cast<size_t>(k)].size()), names[static_cast<size_t>(k)].c_str(),
                     levels[static_cast<size_t>(k)]);
              return kExitSetup;
            }
            seen.push_back(v);
            it = seen.end() - 1;
          }
          row.factorLevels.push_back(static_cast<int>(it - seen.begin()));
          row.profileTexts.push_back(v);
        }
        rows.push_back(std::move(row));
        prev = ends[rrow];
      }
      for (int k = 0; k < nf; ++k)
        if (static_cast<int>(distinct[static_cast<size_t>(k)].size()) != levels[static_cast<size_t>(k)]) {
          xpmlog(232, 172, k + 1, static_cast<int>(distinct[static_cast<size_t>(k)].size()),
                 levels[static_cast<size_t>(k)]);
          return kExitSetup;
        }
    } else {
      std::vector<int> at(static_cast<size_t>(nf), 0);
      for (;;) {
        Row row;
        row.factorLevels = at;
        rows.push_back(row);
        int k = nf - 1;
        for (; k >= 0; --k) {
          if (++at[static_cast<size_t>(k)] < levels[static_cast<size_t>(k)]) break;
          at[static_cast<size_t>(k)] = 0;
        }
        if (k < 0) break;
      }
    }
  } else {
    // The response profiles (all of them in the log-linear formulation).
    for (auto* p = static_cast<const TbfResponseProfile*>(t->profiles); p != nullptr; p = next_of(p)) {
      Row row;
      row.profileLevels = p->levels;
      rows.push_back(row);
    }
    if (!m.loglinear && !rows.empty()) rows.pop_back();
  }
  const int nrows = static_cast<int>(rows.size());
  // Level of a variable index in a row: factor positions are negative.
  auto level_of = [&](const Row& row, int16_t index, int* count) {
    if (index < 0) {
      const size_t f = static_cast<size_t>(-index - 1);
      *count = f < levels.size() ? levels[f] : 0;
      return f < row.factorLevels.size() ? row.factorLevels[f] : 0;
    }
    const int rec = index < t->effectVarCount ? t->effectRecords[index] : 0;
    *count = t->vars[rec].levelCount;
    return row.profileLevels != nullptr ? row.profileLevels[rec] : 0;
  };
  // A factor of a statement without level counts names a response variable.
  auto response_of_factor = [&](size_t f) {
    for (int k = 0; k < t->r; ++k) {
      std::string n(t->vars[k].name, static_cast<size_t>(t->vars[k].nameLength));
      std::string a = n, b = names[f];
      for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (a == b) return k;
    }
    return static_cast<int>(f < static_cast<size_t>(t->r) ? f : 0);
  };
  const int listCount = d != nullptr ? slot_count(d->slots[kDesignEffects]) : 0;
  for (int i = 0; i < nrows; ++i) {
    const Row& row = rows[static_cast<size_t>(i)];
    std::vector<double> out;
    if (listCount == 0) {
      if (names.empty()) {
        // The row number coded as a single factor.
        out = deviation(i, nrows);
      } else {
        for (size_t f = 0; f < names.size(); ++f) {
          int n = 0, l = 0;
          if (counts) {
            n = levels[f];
            l = row.factorLevels[f];
          } else {
            const int rec = response_of_factor(f);
            n = t->vars[rec].levelCount;
            l = row.profileLevels != nullptr ? row.profileLevels[rec] : 0;
          }
          const std::vector<double> dev = deviation(l, n);
          const std::vector<double> cross = product(out, dev);
          out.insert(out.end(), dev.begin(), dev.end());
          out.insert(out.end(), cross.begin(), cross.end());
        }
      }
    } else {
      auto** e = slot_list<ParsedEffect*>(d, kDesignEffects);
      for (int k = 0; k < listCount; ++k) {
        // The effect's columns, zero when a condition fails.
        std::vector<double> v{1.0};
        int width = 1;
        bool holds = true;
        for (int c = 0; c < e[k]->valued_count; ++c) {
          const EffectValue& ev = e[k]->valued_list[c];
          int n = 0;
          const int l = level_of(row, ev.variable, &n);
          if (ev.variable < 0) {
            // The factor's value: its PROFILE= value, or without PROFILE=
            // the level number from 1.
            const size_t f = static_cast<size_t>(-ev.variable - 1);
            const std::string value = f < row.profileTexts.size() ? row.profileTexts[f] : std::to_string(l + 1);
            std::string want(ev.text, 16);
            want.erase(want.find_last_not_of(' ') + 1);
            double a = 0, b = 0;
            if (f < types.size() && types[f] == 1)
              holds &= read_number(value, &a) && read_number(want, &b) && a == b;
            else
              holds &= value == want;
          } else {
            const int rec = ev.variable < t->effectVarCount ? t->effectRecords[ev.variable] : 0;
            const TbfVariable& var = t->vars[rec];
            holds &= std::memcmp(var.levelTexts + 16 * l, ev.text, 16) == 0;
          }
        }
        for (int c = 0; c < e[k]->crossed_count; ++c) {
          int n = 0;
          const int l = level_of(row, e[k]->crossed_list[c], &n);
          std::vector<double> dev = n > 1 ? deviation(l, n) : std::vector<double>{0.0};
          v = product(v, dev);
        }
        for (int c = 0; c < e[k]->nested_count; ++c) {
          int n = 0;
          const int l = level_of(row, e[k]->nested_list[c], &n);
          std::vector<double> ind(static_cast<size_t>(std::max(n, 1)), 0.0);
          if (l >= 0 && l < n) ind[static_cast<size_t>(l)] = 1;
          v = product(ind, v);
        }
        width = static_cast<int>(v.size());
        if (!holds) std::fill(v.begin(), v.end(), 0.0);
        (void)width;
        out.insert(out.end(), v.begin(), v.end());
      }
    }
    for (int j = 0; j < cols && j < static_cast<int>(out.size()); ++j) X[static_cast<size_t>(i) * cols + j] = out[static_cast<size_t>(j)];
  }
  m.responseRows = nrows;
  // The log-linear design: printed, then turned into the design of the logits.
  if (m.loglinear && !counts) {
    if (!stmt_flag(t->model, kNoresponse) && t->printing && t->manager != nullptr) {
      std::vector<OtbArgument> a = {otb_address(144, kOtbObject, nullptr),
                                    otb_address(138, kOtbHandle, otbtxt("ResponseMatrix", -1)),
                                    otb_address(296, kOtbHandle, otbmsg(0, 199)),
                                    otb_address(339, kOtbHandle, otbtxt("Zoru.Tabfit.ResponseMatrix", -1)),
                                    otb_int(366, 1), otb_int(280, 0), otb_int(278, 3),
                                    otb_address(389, kOtbDoubles, X), otb_int(390, nrows), otb_int(391, cols),
                                    otb_string(105, "ru", 2)};
      if (m.labels != nullptr && m.labelCount >= std::max(nrows, cols))
        for (int key : {409, 399}) {
          a.push_back(otb_address(static_cast<uint16_t>(key), kOtbCharRef, m.labels));
          a.push_back(otb_int(static_cast<uint16_t>(key + 1), m.labelWidth));
          a.push_back(otb_int(static_cast<uint16_t>(key + 2), 5));
        }
      tbf_call(t->manager, kOtbMatrix, static_cast<int>(a.size()), a.data());
    }
    for (int i = 0; i + 1 < nrows; ++i)
      for (int j = 0; j < cols; ++j) X[static_cast<size_t>(i) * cols + j] -= X[static_cast<size_t>(nrows - 1) * cols + j];
    m.responseRows = nrows - 1;
  }
  return 0;
}
