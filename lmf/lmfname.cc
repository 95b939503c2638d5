// Labels of the design columns (13 characters each) for the matrices LMF
// prints, and the MatrixRepresentation table that tells which numbered
// label stands for which effect and level when some effect's label does not
// fit into 12 characters.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfint.h"
#include "frame/otbreq.h"
#include "lmf/lmfstmt.h"

namespace {

// Fills a caller's buffer with one fixed-width label per design column and, when names run long,
// prints a key to them. lmfname first measures the effects, because the width decides whether a
// column is labelled with the effect's name and level values or with a generated number. The
// widths it stores are reused by representation_table, which rebuilds the full text of the columns
// from the design and prints it beside the stored label. Labels carry no terminating NUL, so both
// functions step through them in strides of kLabel.
constexpr int kLabel = 13;

// Falls back when the read fails or yields a null or empty text. The copy goes by the returned
// length and does not count on a terminating NUL.
std::string catalogue(int number, const char* fallback) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(172, number, &text, &len) == 0 && text != nullptr && len > 0)
    return std::string(text, static_cast<size_t>(len));
  return fallback;
}

int class_count(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }

// A numbered label: value right-justified in 8 characters, its first
// characters overwritten by the prefix.
void numbered(char* label, long value, const std::string& prefix) {
  char digits[32];
  // With the prefix Col, 10001 gets three leading blanks and the label reads Col10001. 100001 gets
  // only two, so the prefix also covers its first digit and the label reads Col00001. Bytes past
  // the eighth keep the blanks set by lmfname.
  std::snprintf(digits, sizeof digits, "%8ld", value);
  std::memcpy(label, digits, std::min<size_t>(8, std::strlen(digits)));
  std::memcpy(label, prefix.data(), std::min<size_t>(prefix.size(), 8));
}

void put(char* label, size_t at, const std::string& text) {
  // This test has to come first: with at beyond kLabel the unsigned difference below would wrap to
  // a huge length. Text that runs past the label is cut.
  if (at >= static_cast<size_t>(kLabel)) return;
  std::memcpy(label + at, text.data(), std::min(text.size(), kLabel - at));
}

void representation_table(LmfState* s, const char* labels, const int16_t* widths) {
  GmDesign& d = s->design;
  void* mgr = s->otbManager;
  int longest = s->effectNameWidth;
  int classPart = 0;
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    longest = std::max(longest, e->name_length);
    // The width less the name leaves a blank plus the value width of each classification variable.
    // With longest 8 and one variable of width 4, classPart is 5 and effectWidth is 5 + 8 + 3 =
    // 16.
    classPart = std::max(classPart, widths[k - 1] - e->name_length);
  }
  const int effectWidth = classPart + longest + 3;

  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("MatrixRepresentation", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 344))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  // The create call hands the new table back through its third argument, so the address can be
  // read only after that call.
  void* table = mk[2].value.address;
  void* hdep = nullptr;
  const int m = static_cast<int>(d.patternYCount);
  if (m == 1) {
    hdep = otbmsgs(172, 135, d.yEffects[d.patternYs[0]]->name_text);
  } else {
    std::string h = catalogue(247, "");
    for (int j = 0; j < m; ++j) h += std::string(" ") + d.yEffects[d.patternYs[j]]->name_text;
    hdep = otbtxt(h.c_str(), static_cast<int>(h.size()));
  }
  OtbArgument vars[] = {otb_address(311, kOtbHandle, otbtxt("hdep", -1)), otb_address(287, kOtbHandle, hdep)};
  qor_otb_call(table, kOtbTemplateVars, 2, vars);
  // The columns take the addresses of effect, representation and control, and emit refills these
  // same buffers for each row. They must not be reallocated while the table is open.
  std::vector<char> effect(static_cast<size_t>(effectWidth) + 1, ' ');
  char representation[kLabel + 1];
  char control = ' ';
  OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Effect", -1)),
                      otb_address(285, kOtbCell, effect.data()), otb_int(289, effectWidth)};
  OtbArgument c2[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Representation", -1)),
                      otb_address(285, kOtbCell, representation), otb_int(289, kLabel)};
  OtbArgument c3[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Control", -1)),
                      otb_address(285, kOtbCell, &control), otb_int(289, 1)};
  qor_otb_call(table, kOtbColumn, 4, c1);
  qor_otb_call(table, kOtbColumn, 4, c2);
  qor_otb_call(table, kOtbColumn, 4, c3);
  void* opened = lmfotb::open_table(mgr, table, "ZORU.LMF.MatrixRepresentation");
  auto emit = [&](const std::string& text, const char* label, char ctl) {
    std::fill(effect.begin(), effect.end(), ' ');
    std::memcpy(effect.data(), text.data(), std::min(text.size(), static_cast<size_t>(effectWidth)));
    std::memcpy(representation, label, kLabel);
    control = ctl;
    lmfotb::emit_row(table);
  };
  if (d.firstEffect == 0) {
    std::string text(labels, kLabel);
    text.erase(text.find_last_not_of(' ') + 1);
    emit(text, labels, ' ');
  }
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (ed->firstColumn < 0) continue;
    for (int c = 0; c < ed->columnCount; ++c) {
      std::string text(e->name_text, static_cast<size_t>(e->name_length));
      // Padding to the longest name plus three makes the level values of different effects start
      // at the same position.
      text.resize(static_cast<size_t>(longest + 3), ' ');
      for (int i = 0; i < class_count(e); ++i) text += " " + lmf_level_text(&d, k, c, i, true);
      emit(text, labels + static_cast<size_t>(kLabel) * (ed->firstColumn + c), c == 0 ? '1' : ' ');
    }
  }
  lmfotb::close_table(mgr, table, opened);
}

}  // namespace

// labels must have room for 13 * xColumnCount characters; when it is null nothing is done and
// widths stays unset. widths, if given, receives effectCount entries, including those of effects
// without columns.
void lmfname(char* labels, int16_t* widths) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  if (labels == nullptr) return;
  std::memset(labels, ' ', static_cast<size_t>(kLabel) * d.xColumnCount);
  const std::string prefix = catalogue(225, "Col");
  int widest = s->effectNameWidth;
  std::vector<int16_t> own(static_cast<size_t>(std::max(d.effectCount, 0)) + 1);
  if (widths == nullptr) widths = own.data();
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    int w = e->name_length;
    // var_list holds the continuous variables first, so the classification variables start at
    // cont_count. A name of 3 characters with value widths 3 and 4 gives 3 + 4 + 5 = 12, which
    // still fits.
    for (int i = 0; i < class_count(e); ++i) w += d.classVars[e->var_list[e->cont_count + i]].valueWidth + 1;
    widths[k - 1] = static_cast<int16_t>(w);
    widest = std::max(widest, w);
  }
  if (d.firstEffect == 0 && d.xColumnCount > 0) put(labels, 0, catalogue(121, "Intercept"));
  // Both numbered forms below draw on this one counter, so a continuous and a classification
  // column do not share a sequence number.
  long number = 1;
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (ed->firstColumn < 0) continue;
    const std::string name(e->name_text, static_cast<size_t>(e->name_length));
    for (int c = 0; c < ed->columnCount; ++c) {
      char* label = labels + static_cast<size_t>(kLabel) * (ed->firstColumn + c);
      if (class_count(e) == 0) {
        if (e->name_length < kLabel) {
          put(label, 0, name);
        } else {
          numbered(label, 10000 + number++, prefix);
        }
      } else if (widths[k - 1] < kLabel) {
        put(label, 0, name);
        size_t at = name.size() + 1;
        for (int i = 0; i < class_count(e); ++i) {
          put(label, at, lmf_level_text(&d, k, c, i, true));
          at += d.classVars[e->var_list[e->cont_count + i]].valueWidth + 1;
        }
      } else {
        numbered(label, 100000 + number++, prefix);
      }
    }
  }
  // widest starts from effectNameWidth, so a large value there can bring the table even if the
  // effects themselves are short.
  if (widest > 12 && s->otbManager != nullptr && !(s->flags & 0x08)) representation_table(s, labels, widths);
}
