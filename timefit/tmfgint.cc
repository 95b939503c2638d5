// Helpers of the plot graph layer (see tmfgint.h).
#include "timefit/tmfgint.h"

#include <algorithm>
#include <cstdlib>

#include "frame/xinit.h"

namespace tmfg {

// Works without copying: on success *text points into the slot's own storage, so it lives only as
// long as the statement does. The early false returns leave both outputs untouched, and k is not
// range-checked.
bool slot_text(const ParsedStatement* s, int k, const char** text, int* length) {
  if (s == nullptr) return false;
  const OptionSlot& slot = s->slots[k];
  // A text list carries no presence mark: it is given when it holds a text.
  if (slot.kind == kSlotTexts) {
    // The length is the width of one entry, so callers see only the first text of the list, with
    // its padding blanks.
    if (slot_count(slot) <= 0 || slot.list == nullptr) return false;
    *text = static_cast<const char*>(slot.list);
    *length = std::max<int>(0, slot.width);
    return true;
  }
  if (!given(s, k)) return false;
  *text = static_cast<const char*>(slot.list);
  *length = *text == nullptr ? 0 : std::max<int>(0, slot_count(slot));
  return *text != nullptr;
}

namespace {

// The text needs no terminator, since strnlen stops at width; a text of blanks alone gives "".
std::string trimmed(const char* text, int width) {
  std::string t(text, strnlen(text, static_cast<size_t>(width)));
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

// The value of a text that is a whole number.
bool number_text(const std::string& t, double* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(t.c_str(), &end);
  // The parse must consume the whole text, so "5x" is not a number.
  return end == t.c_str() + t.size();
}

}  // namespace

// The model is kept by reference and must outlive the cursor. Cells held in memory take precedence
// over the file and need no buffer.
RecordCursor::RecordCursor(const TmfPlotModel& m) : m_(m) {
  block_ = std::max(1, m.block_records);
  if (m.record_cells == nullptr && m.record_file != nullptr) {
    buffer_.resize(static_cast<size_t>(block_) * static_cast<size_t>(std::max(1, m.cells)));
    xcpoint(m.record_file, 0);
  }
}

const TmfCell* RecordCursor::next() {
  if (index_ >= m_.records) return nullptr;
  const size_t cells = static_cast<size_t>(std::max(1, m_.cells));
  if (m_.record_cells != nullptr) return m_.record_cells + static_cast<size_t>(index_++) * cells;
  if (m_.record_file == nullptr) return nullptr;
  // Both counters start at 0, so the first call reads a block. With 10 records and blocks of 4,
  // the reads load 4, 4 and 2 records. Each refill overwrites the buffer, so cells returned
  // earlier are then lost.
  if (in_block_ == loaded_) {
    loaded_ = std::min(block_, m_.records - index_);
    const int bytes = static_cast<int>(static_cast<size_t>(loaded_) * cells * sizeof(TmfCell));
    if (xcread(m_.record_file, buffer_.data(), bytes) != 0) {
      // Moving to the end makes later calls return null at once instead of reading again.
      index_ = m_.records;
      return nullptr;
    }
    in_block_ = 0;
  }
  ++index_;
  return buffer_.data() + static_cast<size_t>(in_block_++) * cells;
}

bool level_named(const char* wanted, int w, const char* level) {
  const std::string a = trimmed(wanted, w), b = trimmed(level, 16);
  if (a == b) return true;
  double x, y;
  return number_text(a, &x) && number_text(b, &y) && x == y;
}

bool slot_name8(const ParsedStatement* s, int k, char out[8]) {
  const char* t = nullptr;
  int n = 0;
  if (!slot_text(s, k, &t, &n)) return false;
  std::memset(out, ' ', 8);
  int i = 0;
  while (i < n && t[i] == ' ') ++i;  // a name has no leading blanks
  // "  red" becomes "RED" and five blanks. The cast keeps negative char values away from toupper,
  // where they are undefined.
  for (int j = 0; j < 8 && i < n && t[i] != '\0'; ++j, ++i) out[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
  return true;
}

int slot_colour(const ParsedStatement* s, int k, char out[8]) {
  if (!slot_name8(s, k, out)) return 0;
  return ggcnum(0, out);
}

std::string message_text(int number) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(kSet, number, &text, &len) != 0 || text == nullptr || len <= 0) return "";
  return std::string(text, static_cast<size_t>(len));
}

std::string message_format(int number, std::initializer_list<std::string_view> inserts) {
  const std::string t = message_text(number);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // "%2s" takes the second insert; a number with no matching insert is dropped from the output.
    // Inserted text is not scanned again for placeholders.
    if (t[i] == '%' && i + 2 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
      const size_t k = static_cast<size_t>(t[i + 1] - '1');
      if (k < inserts.size()) out += *(inserts.begin() + k);
      i += 2;  // the number and the type letter
      continue;
    }
    // Skips the first of two percent signs, so "%%" yields "%".
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') ++i;
    out += t[i];
  }
  return out;
}

Quantile::Quantile(const TmfPlotModel& m) : m_(m) {
  if (m.has_shape && m.dist.prepare != nullptr && m.estimates != nullptr)
    m.dist.prepare(m.estimates + m.regression + 1, context_);
}

bool Quantile::at(double p, double* q) {
  if (m_.dist.quantile == nullptr) return false;
  // An infinite quantile counts as not defined, even when the call itself succeeds.
  return m_.dist.quantile(q, p, context_) == 0 && std::isfinite(*q);
}

double Quantile::operator()(double p) {
  double q;
  return at(p, &q) ? q : NAN;
}

void set_line_width(const TmfPlot& p, int width) {
  // The graph state's environment wins over the model's, so p.model must be set whenever the state
  // has none.
  GraphEnvironment* env = p.gs != nullptr && p.gs->environment != nullptr ? p.gs->environment : p.model->environment;
  if (env == nullptr || env->device == nullptr) return;
  env->device->line_width = width;
  env->device->line_width16 = static_cast<int16_t>(width);
}

GraphTextBlock text_block(int colour, const char font[8], double height, int placement) {
  GraphTextBlock t;
  // Must come before the assignments, which would otherwise be cleared.
  ggstri(&t);
  t.colour = colour;
  std::memcpy(t.font, font, 8);
  t.height = height;
  t.placement = placement;
  return t;
}

double measure(GraphTextBlock& t, const char* text, int length) {
  t.text = text;
  // The length field has 16 bits; clamping prevents wraparound.
  t.length = static_cast<int16_t>(std::clamp(length, 0, 32767));
  ggstrl(0, &t);
  return t.width;
}

void draw(GraphTextBlock& t, const char* text, int length, double x, double y) {
  t.text = text;
  t.length = static_cast<int16_t>(std::clamp(length, 0, 32767));
  t.x = x;
  t.y = y;
  ggstr(0, &t);
}

int line_type(const ParsedStatement* s, int slot, int dflt) {
  if (!given(s, slot)) return dflt;
  const double v = number(s, slot, dflt);
  if (!(v > 1)) return 1;  // NaN and everything below 2 are type 1
  // Testing the limit before the cast keeps huge values out of the int conversion: 2.9 gives 2, 60
  // gives 46.
  return v >= 46 ? 46 : static_cast<int>(v);
}

int line_width(const ParsedStatement* s, int slot, int dflt) {
  if (!given(s, slot)) return dflt;
  const double v = number(s, slot, dflt);
  // The negated test sends NaN as well as negative widths to the default.
  if (!(v >= 0)) return dflt;
  return v > 100 ? 100 : static_cast<int>(v);
}

// Rp and Tp reuse the left and bottom offsets, making the margins symmetric. With frameLeft 10,
// frameWidth 80, offsetLeft 2 and offsetRight 5, L is 8, R is 95 and Rp is 92.
Frame frame_of(const TmfGraphState& g) {
  Frame f;
  f.L = g.frameLeft - g.offsetLeft;
  f.B = g.frameBottom - g.offsetBottom;
  f.R = g.frameLeft + g.frameWidth + g.offsetRight;
  f.T = g.frameBottom + g.frameHeight + g.offsetTop;
  f.Rp = g.frameLeft + g.frameWidth + g.offsetLeft;
  f.Tp = g.frameBottom + g.frameHeight + g.offsetBottom;
  return f;
}

// Returns null when there is no model or no pool, so callers must check.
void* pool_alloc(const TmfPlot& p, size_t bytes) {
  HostMemHandler* pool = p.model != nullptr ? p.model->pool : nullptr;
  if (pool == nullptr) return nullptr;
  return vmalcp_handler(pool, bytes, 6);
}

}  // namespace tmfg
