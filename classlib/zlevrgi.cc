// Level registries: data callbacks, the level and combination passes,
// design columns, observation status and design rows.
#include "classlib/zlevrgi.h"

#include <cstdarg>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "classlib/zlevcnt.h"
#include "classlib/zlevint.h"
#include "classlib/zlevnam.h"
#include "classlib/ztrebdf.h"
#include "frame/grpcols.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"

namespace {

using qor::lev::alloc_array;
using qor::lev::BitsIndex;

bool is_character(const LevVar& v) { return v.desc != nullptr && v.desc->type == 2; }

// ---- default data callbacks ----

DataSetRequest* fresh_request(LevRegistry* reg, uint32_t code) {
  DataSetRequest* rq = &reg->source->request;
  std::memset(rq, 0, sizeof *rq);
  rq->handle = static_cast<HostDataSet*>(reg->source->ds);
  rq->flags = 0x40;
  rq->code = code;
  return rq;
}

int GetInit(LevRegistry* reg) { return xbyrwnd(reg->source->ds, 'B'); }

int GetNext(LevRegistry* reg) {
  DataSetRequest* rq = fresh_request(reg, kDsNext);
  const int rc = xybyget(rq);
  if (rc != 0 && qor_status(rc) != kStatusEndOfFile && rq->present == 0) xofprc(rq, rc, 1);
  return rq->present;
}

int GetInitAcrossBy(LevRegistry* reg) {
  DataSetRequest* rq = fresh_request(reg, kDsFirst);
  return xopnt(rq);
}

int GetNextAcrossBy(LevRegistry* reg) {
  DataSetRequest* rq = fresh_request(reg, kDsNext);
  xoget(rq);
  return rq->present;
}

// Layout of the read list's record buffer.
struct BufferLayout {
  size_t cont, resp, fmt, weight, freq, internal;
};

BufferLayout layout_of(const LevRegistry* reg) {
  const LevModel* m = reg->model;
  BufferLayout b{};
  b.cont = 0;
  b.resp = b.cont + 8 * static_cast<size_t>(m->n_cont);
  b.fmt = b.resp + 8 * static_cast<size_t>(reg->n_resp);
  b.weight = b.fmt + 16 * static_cast<size_t>(m->n_class);
  b.freq = b.weight + 8;
  b.internal = b.freq + 8;
  return b;
}

size_t internal_size(const LevVar& v) { return is_character(v) ? static_cast<size_t>(v.desc->length) : 8; }

}  // namespace

// What a registry keeps with its read list.
//
// Level indices of numeric CLASS values by the bits of the value, per CLASS
// variable record: each distinct value is formatted and looked up among
// the levels once per read list. An entry holds while the variable's level
// table is the one it was found in.
//
// The BY group's columns: when every variable of the read list is numeric
// and read unformatted, an observation's values come from the group's
// columns in place (xybycolp) rather than through the read list. `row` is
// the current observation's index in the group (-1: none, read through the
// read list). A pass of the registry's own (the level counts, the level
// combinations) runs over the columns without moving the host's cursor
// (`detached`); the cursor is brought to the observation where a value's
// formatted text is fetched and to the group's end when the pass ends, so
// that it and the host's count of observations read end as the reads one
// by one leave them.
// What a pass over the columns reads of each observation for one model,
// settled when the pass first reads with that model (see read_planned):
// the column of each value, how each continuous value is scaled, each
// CLASS variable's value index. It holds for the pass it was made in: the
// columns, the level tables and the ranges stay put within a pass.
// Its head (LevPlanHead): the model (null: the slot is free) and the read
// compiled for the model's shape (see read_fn).
struct LevReadPlan : LevPlanHead {
  uint32_t pass;             // the pass it was made for (LevReadState::pass)
  const int32_t* row;        // the pass's current observation (LevReadState::row)
  int32_t n_cont, n_resp, n_class;
  int32_t capacity;          // entries each array below has room for
  // Per continuous variable: its column, and how its value is scaled.
  enum Scale : int32_t { kAsRead, kCentred, kZero };
  struct Cont {
    const double* col;
    double centre, half_range;
    Scale scale;
  } * cont;
  const double** resp;       // per response its column
  const double* weight;      // the weight's column, or null
  const double* freq;        // the frequency's column, or null
  // Per CLASS variable: its column and value index (null: none, every
  // value is looked up by its formatted value).
  struct Class {
    const double* col;
    qor::lev::BitsIndex* index;
  } * cls;
  // Per effect (without full-rank coding; see planned_effects): its
  // continuous variables, and how its level combination is found.
  enum Combo : int32_t {
    kNoClass,                // no CLASS variable: combination 0
    kByLevel,                // one CLASS variable whose table lists its levels in order: the level
    kSearch,                 // combo_of
  };
  // An effect's shape: no CLASS variable and no continuous one
  // (kConstant) or one (kValue), kByLevel without continuous variables
  // (kLevel), any other (kAnyShape).
  enum Shape : int32_t { kConstant, kValue, kLevel, kAnyShape };
  struct Effect {
    const LevEffect* eff;
    LevCurrent* current;
    const int32_t* cont;
    int32_t n_cont;
    Combo combo;
    int32_t var;             // kByLevel: the CLASS variable
    int32_t n_combos;        // kByLevel: its combinations
    Shape shape;
  } * effects;
  // Reads the effects of the observation (see planned_effects), compiled
  // for the effects' shapes; returns status with the effects' bits.
  typedef int (*Effects)(LevRegistry* reg, const LevReadPlan& p, int status);
  Effects read_effects;
  int32_t n_effects;         // 0 with full-rank coding (zlevrgd's own loop)
  int32_t effect_capacity;
  bool full_rank;            // the model's full-rank coding
};

struct LevReadState {
  static constexpr int kVars = 16;
  static constexpr int kPlans = 4;
  // Per CLASS variable of the read list: the number of a numeric variable,
  // whose formatted value is fetched only when asked for; 0 for a
  // character variable, whose formatted value the read list fetches.
  int32_t* format_var;
  int32_t n;
  struct Entry {
    const LevVar* var;
    const char* levels;
    int32_t n_levels;
    BitsIndex index;
  } at[kVars];
  Entry** entry_of;          // per CLASS variable of the read list: its entry when last looked up
  // The group's columns: per value of the read list's record buffer, the
  // variable, its offset in the buffer and its column (n_cols of them;
  // n_cols -1 when some value cannot come from a column).
  int32_t n_cols;
  int32_t* col_var;
  uint32_t* col_offset;
  const double** col;
  int32_t start;             // the group's first observation (0-based), or -1 when the columns are not bound
  int32_t count;             // the group's observations
  int32_t row;               // current observation in the group, -1 none
  bool detached;             // a pass over the columns: the host's cursor does not follow
  int32_t host_row;          // in such a pass, observations the host's cursor has passed
  uint32_t pass;             // passes over the columns begun: a read plan holds for one
  LevReadPlan plans[kPlans]; // read plans of the models read (reused pass after pass)
  LevReadPlan* last_plan;    // the plan used last
};

namespace {

// The read state made with the current read list, or null. A caller that
// frees the pool of its read list (a new BY group) drops the read list; what
// was made with it (the read state, the plans) went with the pool.
LevReadState* live_read_state(const LevDataSource* src) {
  return src->readlist != nullptr ? src->read_state : nullptr;
}

// Variables a and b are the same numeric variable of the data set, and
// the level table of a's index entry o (still a's table) is alike b's.
bool same_levels(const LevVar& a, const LevReadState::Entry& o, const LevVar& b) {
  if (a.desc == nullptr || b.desc == nullptr || a.desc->number != b.desc->number || is_character(a) ||
      is_character(b))
    return false;
  if (o.levels != a.levels || o.n_levels != a.n_levels || o.n_levels != b.n_levels || o.n_levels <= 0) return false;
  return o.levels == b.levels || std::memcmp(o.levels, b.levels, 16 * static_cast<size_t>(o.n_levels)) == 0;
}

// The value index of var (emptied when its level table changed), or null
// when there is no room for one more variable.
LevReadState::Entry* value_index_of(LevDataSource* src, const LevVar& var) {
  LevReadState* x = src->read_state;
  if (x == nullptr) return nullptr;
  LevReadState::Entry* e = nullptr;
  for (int i = 0; i < x->n && e == nullptr; ++i)
    if (x->at[i].var == &var) e = &x->at[i];
  if (e == nullptr) {
    if (x->n == LevReadState::kVars) return nullptr;
    e = &x->at[x->n++];
    e->var = &var;
    e->levels = nullptr;
    e->n_levels = -1;
  }
  if (e->levels != var.levels || e->n_levels != var.n_levels) {
    qor::lev::bits_clear(e->index);
    e->levels = var.levels;
    e->n_levels = var.n_levels;
    // Many more raw values than levels: formatting groups them, keep a bounded table.
    e->index.limit = static_cast<uint32_t>(std::min<int64_t>(4 * static_cast<int64_t>(var.n_levels) + 1024, 1 << 22));
    // The same data-set variable in another model (its own record) with a
    // level table alike: a value has the same formatted text and so the
    // same level, the levels found there hold here.
    for (int i = 0; i < x->n; ++i)
      if (const LevReadState::Entry& o = x->at[i]; &o != e && o.index.used > 0 && same_levels(*o.var, o, var)) {
        qor::lev::bits_copy(src->pool, e->index, o.index);
        break;
      }
  }
  return e;
}

// Binds the group's columns of the read list's values (the current BY
// group of the data set); false when some value cannot come from a column.
bool bind_columns(LevRegistry* reg) {
  LevReadState* st = reg->source->read_state;
  st->start = -1;
  st->row = -1;
  if (st->n_cols < 0) return false;
  int32_t start = -1, count = -1;
  for (int i = 0; i < st->n_cols; ++i) {
    int32_t s = -1;
    const int n = xybycolp(reg->source->ds, st->col_var[i], &st->col[i], &s);
    if (n < 0 || (i > 0 && (s != start || n != count))) {
      st->n_cols = -1;
      return false;
    }
    start = s;
    count = n;
  }
  if (st->n_cols == 0) return false;
  st->start = start;
  st->count = count;
  return true;
}

// Builds the read list on the first call of a data pass.
void build_readlist(LevRegistry* reg) {
  LevDataSource* src = reg->source;
  LevModel* m = reg->model;
  const BufferLayout b = layout_of(reg);
  size_t size = b.internal;
  for (int k = 0; k < m->n_class; ++k) size += internal_size(m->class_vars[k]);
  src->buffer = alloc_array<char>(src->pool, size + 16);
  xvgeti(src->ds, m->n_cont + 2 * m->n_class + reg->n_resp + 2, &src->readlist);
  for (int k = 0; k < m->n_cont; ++k)
    xvgetd(src->readlist, m->cont_vars[k].desc->number, src->buffer + b.cont + 8 * k, 0, 8, 8, 0, 0);
  for (int k = 0; k < reg->n_resp; ++k)
    xvgetd(src->readlist, reg->resp[k].desc->number, src->buffer + b.resp + 8 * k, 0, 8, 8, 0, 0);
  for (int k = 0; k < m->n_class; ++k) {
    LevVar& v = m->class_vars[k];
    const int16_t number = static_cast<int16_t>(v.desc->number);
    xffile(src->ds, 'F', &number, 1);
    // Formatted values are kept to 16 characters: wider values that differ
    // only after the 16th character fall into one level, so say so.
    if (v.width_noted == 0 && ((v.desc->format[0] == '\0' && v.desc->length > 16) || v.desc->width > 16)) {
      const bool own = v.width_note_set != 0 && v.width_note_number != 0;
      xpmlog(own ? v.width_note_set : 172, own ? v.width_note_number : 14, static_cast<int>(v.desc->name_length),
             v.desc->name);
      v.width_noted = 1;
    }
    // A numeric value's formatted text is fetched when its level is not
    // known by its value (formatted_value).
    if (is_character(v)) xvgetd(src->readlist, v.desc->number, src->buffer + b.fmt + 16 * k, 0, 16, 4, 0, 0);
  }
  if (reg->weight != nullptr) xvgetd(src->readlist, reg->weight->desc->number, src->buffer + b.weight, 0, 8, 8, 0, 0);
  if (reg->freq != nullptr) xvgetd(src->readlist, reg->freq->desc->number, src->buffer + b.freq, 0, 8, 8, 0, 0);
  size_t off = b.internal;
  for (int k = 0; k < m->n_class; ++k) {
    const LevVar& v = m->class_vars[k];
    xvgetd(src->readlist, v.desc->number, src->buffer + off, 0, static_cast<int>(internal_size(v)), 8, 0, 0);
    off += internal_size(v);
  }
  xvgete(src->readlist);
  LevReadState* st = alloc_array<LevReadState>(src->pool, 1);
  src->read_state = st;
  src->active[0] = src->active[1] = nullptr;
  st->format_var = alloc_array<int32_t>(src->pool, m->n_class);
  st->entry_of = alloc_array<LevReadState::Entry*>(src->pool, m->n_class);
  for (int k = 0; k < m->n_class; ++k)
    if (!is_character(m->class_vars[k])) st->format_var[k] = m->class_vars[k].desc->number;
  // The values of the record buffer that a column can give: every one
  // unless a CLASS variable is character (read formatted).
  const int most = m->n_cont + reg->n_resp + 2 + m->n_class;
  st->col_var = alloc_array<int32_t>(src->pool, most);
  st->col_offset = alloc_array<uint32_t>(src->pool, most);
  st->col = alloc_array<const double*>(src->pool, most);
  auto column = [&](const LevVar* v, size_t offset) {
    st->col_var[st->n_cols] = v->desc->number;
    st->col_offset[st->n_cols++] = static_cast<uint32_t>(offset);
  };
  for (int k = 0; k < m->n_cont; ++k) column(&m->cont_vars[k], b.cont + 8 * k);
  for (int k = 0; k < reg->n_resp; ++k) column(&reg->resp[k], b.resp + 8 * k);
  if (reg->weight != nullptr) column(reg->weight, b.weight);
  if (reg->freq != nullptr) column(reg->freq, b.freq);
  off = b.internal;
  for (int k = 0; k < m->n_class && st->n_cols >= 0; ++k) {
    const LevVar& v = m->class_vars[k];
    if (is_character(v)) st->n_cols = -1;
    else column(&v, off);
    off += internal_size(v);
  }
  bind_columns(reg);
}

// The current observation's row among the group's columns, or -1 when its
// values come through the read list. The default GetNext leaves the
// observation's position in the request (the columns are bound again when
// it is not in the group they were bound for); a pass over the columns sets
// the row itself.
[[gnu::noinline]] int32_t row_of_position(LevRegistry* reg) {
  LevDataSource* src = reg->source;
  LevReadState* st = src->read_state;
  bind_columns(reg);
  const int64_t row = static_cast<int64_t>(src->request.position) - 1 - st->start;
  st->row = st->start >= 0 && row >= 0 && row < st->count ? static_cast<int32_t>(row) : -1;
  return st->row;
}

[[gnu::always_inline]] inline int32_t current_row(LevRegistry* reg) {
  LevDataSource* src = reg->source;
  LevReadState* st = src->read_state;
  if (st->detached) return st->row;
  st->row = -1;
  if (st->n_cols > 0 && reg->get_next == GetNext && src->request.present != 0) {
    const int64_t row = static_cast<int64_t>(src->request.position) - 1 - st->start;
    if (st->start < 0 || row < 0 || row >= st->count) return row_of_position(reg);
    st->row = static_cast<int32_t>(row);
  }
  return st->row;
}

// The current observation's values of the read list into its buffer.
[[gnu::always_inline]] inline void fetch_values(LevRegistry* reg) {
  LevDataSource* src = reg->source;
  const LevReadState* st = src->read_state;
  if (const int32_t row = current_row(reg); row >= 0) {
    char* buf = src->buffer;
    for (int i = 0; i < st->n_cols; ++i) std::memcpy(buf + st->col_offset[i], st->col[i] + row, 8);
  } else {
    xyvget(src->readlist, 0);
  }
}

// The formatted value of CLASS variable k of the read list for the current
// observation (16 bytes).
void formatted_value(LevRegistry* reg, int k, char* dest) {
  LevDataSource* src = reg->source;
  LevReadState* st = src->read_state;
  const int32_t var = st->format_var[k];
  if (var != 0) {
    if (st->detached && st->host_row < st->row + 1) {
      qor_advance_group(src->ds, st->row + 1 - st->host_row);
      st->host_row = st->row + 1;
    }
    xvget1v(src->ds, var, dest);
  } else
    std::memcpy(dest, src->buffer + layout_of(reg).fmt + 16 * k, 16);
}

int GetVals(LevRegistry* reg, const char* format, ...) {
  LevDataSource* src = reg->source;
  LevModel* m = reg->model;
  if (src->readlist == nullptr) build_readlist(reg);
  fetch_values(reg);
  const BufferLayout b = layout_of(reg);
  va_list args;
  va_start(args, format);
  for (const char* f = format; *f != '\0'; ++f) {
    switch (*f) {
      case 'z':
        std::memcpy(va_arg(args, double*), src->buffer + b.cont, 8 * static_cast<size_t>(m->n_cont));
        break;
      case 'c': {
        char* d = va_arg(args, char*);
        for (int k = 0; k < m->n_class; ++k) formatted_value(reg, k, d + 16 * k);
        break;
      }
      case 'y':
        std::memcpy(va_arg(args, double*), src->buffer + b.resp, 8 * static_cast<size_t>(reg->n_resp));
        break;
      case 'w': {
        double* d = va_arg(args, double*);
        if (reg->weight != nullptr) std::memcpy(d, src->buffer + b.weight, 8);
        break;
      }
      case 'f': {
        double* d = va_arg(args, double*);
        if (reg->freq != nullptr) std::memcpy(d, src->buffer + b.freq, 8);
        break;
      }
      case 'u': {
        double* d = va_arg(args, double*);
        size_t off = b.internal;
        for (int k = 0; k < m->n_class; ++k) {
          if (!is_character(m->class_vars[k])) std::memcpy(d++, src->buffer + off, 8);
          off += internal_size(m->class_vars[k]);
        }
        break;
      }
      case 'b': {
        LevText* t = va_arg(args, LevText*);
        size_t off = b.internal;
        for (int k = 0; k < m->n_class; ++k) {
          const LevVar& v = m->class_vars[k];
          if (is_character(v)) {
            std::memcpy(t->text, src->buffer + off, static_cast<size_t>(t->length));
            ++t;
          }
          off += internal_size(v);
        }
        break;
      }
      default:
        break;
    }
  }
  va_end(args);
  return 1;
}

// The current observation's values: from the group's columns at its row
// (row >= 0), or from the read list's buffer after one fetch. The accessors
// give value i of the read list, whose place in the buffer is offset (see
// read_levels_at).
struct ColumnsAt {
  static constexpr bool kAllNumeric = true;  // a character value keeps the group off its columns
  const double* const* col;
  int32_t row;
  const void* operator()(int i, size_t) const { return col[i] + row; }
};
struct BufferAt {
  static constexpr bool kAllNumeric = false;
  const char* buf;
  const void* operator()(int, size_t offset) const { return buf + offset; }
};
struct ObsValues {
  const double* const* col;
  int32_t row;
  const char* buf;
  ColumnsAt from_columns() const { return ColumnsAt{col, row}; }
  BufferAt from_buffer() const { return BufferAt{buf}; }
};

[[gnu::always_inline]] inline ObsValues observation(LevRegistry* reg) {
  LevDataSource* src = reg->source;
  if (src->readlist == nullptr) build_readlist(reg);
  const int32_t row = current_row(reg);
  if (row < 0) xyvget(src->readlist, 0);
  return ObsValues{src->read_state->col, row, src->buffer};
}

// The level of CLASS variable k of the read list for the current
// observation into cur_level (its formatted value, left-justified, into
// cur_fmt when it is looked up by that value; see zlevrgf); false when the
// value is not a level. A numeric value (bits, its internal value) seen
// before takes its level from the value index.
// class_level of a value not in the value index: by its formatted value,
// then entered in the index (when there is one).
[[gnu::noinline]] bool class_level_formatted(LevRegistry* reg, int k, BitsIndex* index, const uint64_t* bits) {
  LevDataSource* src = reg->source;
  const LevVar& v = reg->model->class_vars[k];
  char* fmt = reg->cur_fmt + 16 * k;
  formatted_value(reg, k, fmt);
  const int level = zlevlwh(src, &v, fmt);
  reg->cur_level[k] = level;
  if (level < 0) return false;
  if (index != nullptr) qor::lev::bits_add(src->pool, *index, *bits, level);
  return true;
}

// The value index of CLASS variable k (var) of the read list: the one it
// used last while that still holds, or value_index_of.
inline LevReadState::Entry* entry_for(LevDataSource* src, LevReadState* st, const LevVar& v, int k) {
  LevReadState::Entry* e = st->entry_of[k];
  if (e == nullptr || e->var != &v || e->levels != v.levels || e->n_levels != v.n_levels)
    st->entry_of[k] = e = value_index_of(src, v);
  return e;
}

[[gnu::always_inline]] inline bool class_level(LevRegistry* reg, int k, const uint64_t* bits) {
  LevDataSource* src = reg->source;
  LevReadState* st = src->read_state;
  const LevVar& v = reg->model->class_vars[k];
  BitsIndex* index = nullptr;
  if (bits != nullptr) {
    LevReadState::Entry* e = entry_for(src, st, v, k);
    if (e != nullptr) {
      index = &e->index;
      const intptr_t known = qor::lev::bits_find(*index, *bits);
      if (known >= 0) {
        // The formatted value is the level's text (zlevrgf): not copied.
        reg->cur_level[k] = static_cast<int32_t>(known);
        return true;
      }
    }
  }
  return class_level_formatted(reg, k, index, bits);
}

// Continuous value k of the observation into cur_cont (scaled unless the
// model is raw); kLevObsLevel when it is missing.
[[gnu::always_inline]] inline int cont_value(LevRegistry* reg, const LevModel* m, int k, double x) {
  if (qor_is_missing(x)) {
    reg->cur_cont[k] = x;
    return kLevObsLevel;
  }
  if ((m->flags & kLevRaw) == 0) {
    const LevVar& v = m->cont_vars[k];
    x = v.half_range > 0 ? (x - v.centre) / v.half_range : 0.0;
  }
  reg->cur_cont[k] = x;
  return 0;
}

// Response k of the observation into y[k]; kLevObsResponse when missing.
[[gnu::always_inline]] inline int response_value(double* y, int k, double v) {
  y[k] = v;
  return qor_is_missing(v) ? kLevObsResponse : 0;
}

// What GetVals (reg, "zcywf", ...) and the level lookup of every CLASS
// variable give, from one fetch of the observation, read and checked in
// one go: the continuous values (cont_value), the responses into y (unless
// null; response_value), weight and frequency, and each CLASS variable's
// level (class_level; kLevObsLevel when a value is not a level). Returns
// the status bits found.
// An observation's values through at(i, offset): value i of the read list
// (the continuous values, the responses, weight, frequency, then the CLASS
// variables' internal values, as the columns were bound), offset being its
// place in the record buffer of layout b. One accessor reads the group's
// columns (which need no layout: b is empty), the other the buffer.
template <class At>
[[gnu::always_inline]] inline int read_levels_at(LevRegistry* reg, double* y, double* wv, double* fv, const BufferLayout& b, At at) {
  const LevModel* m = reg->model;
  int status = 0;
  int i = 0;
  for (int k = 0; k < m->n_cont; ++k) {
    double x;
    std::memcpy(&x, at(i++, b.cont + 8 * k), 8);
    status |= cont_value(reg, m, k, x);
  }
  if (y != nullptr)
    for (int k = 0; k < reg->n_resp; ++k) {
      double v;
      std::memcpy(&v, at(i + k, b.resp + 8 * k), 8);
      status |= response_value(y, k, v);
    }
  i += reg->n_resp;
  if (reg->weight != nullptr) std::memcpy(wv, at(i++, b.weight), 8);
  if (reg->freq != nullptr) std::memcpy(fv, at(i++, b.freq), 8);
  bool unknown = false;
  size_t off = b.internal;
  for (int k = 0; k < m->n_class; ++k) {
    const LevVar& v = m->class_vars[k];
    if (!At::kAllNumeric && is_character(v)) {
      if (!class_level(reg, k, nullptr)) unknown = true;
    } else {
      uint64_t bits;
      std::memcpy(&bits, at(i, off), 8);
      if (!class_level(reg, k, &bits)) unknown = true;
    }
    ++i;
    if (!At::kAllNumeric) off += internal_size(v);
  }
  return unknown ? status | kLevObsLevel : status;
}

[[gnu::noinline]] int read_levels_buffered(LevRegistry* reg, double* y, double* wv, double* fv, const ObsValues& o) {
  return read_levels_at(reg, y, wv, fv, layout_of(reg), o.from_buffer());
}

[[gnu::always_inline]] inline int read_levels(LevRegistry* reg, double* y, double* wv, double* fv) {
  const ObsValues o = observation(reg);
  if (o.row >= 0) return read_levels_at(reg, y, wv, fv, BufferLayout{}, o.from_columns());
  return read_levels_buffered(reg, y, wv, fv, o);
}

// The weight wv and frequency fv read of an observation into *w and *f
// (each unless null); returns status with kLevObsWeight added when one
// asked for is of a variable (has_weight, has_freq) and missing or not
// positive.
[[gnu::always_inline]] inline int weight_status(int status, double wv, double fv, bool has_weight, bool has_freq,
                                                double* w, double* f) {
  if (w != nullptr) {
    *w = wv;
    if (has_weight && (qor_is_missing(wv) || !(wv > 0))) status |= kLevObsWeight;
  }
  if (f != nullptr) {
    *f = fv;
    if (has_freq && (qor_is_missing(fv) || !(fv > 0))) status |= kLevObsWeight;
  }
  return status;
}

// ---- read plans of a pass over the columns ----

// zlevwel: where every combination up to the levels' place value is in
// the table, the combination is found at its place value at once.
[[gnu::always_inline]] inline int combo_of(const LevEffect& eff, const int32_t* levels) {
  if (eff.n_class == 0) return 0;
  if (eff.combos != nullptr && eff.n_combos > 0) {
    long place = 0;
    bool unknown = false;
    for (int i = 0; i < eff.n_class; ++i) {
      const int32_t l = levels[eff.class_vars[i]];
      unknown |= l < 0;
      place += static_cast<long>(eff.place[i]) * l;
    }
    if (!unknown && place < eff.n_combos) {
      const int32_t* row = eff.combos + place * eff.n_class;
      bool same = true;
      for (int i = 0; i < eff.n_class; ++i) same &= row[i] == levels[eff.class_vars[i]];
      if (same) return static_cast<int>(place);
    }
  }
  return zlevwel(&eff, levels);
}

// Every effect's value (the product of its continuous values, missing when
// one is) and, without full-rank coding, its level combination into
// m->current; kLevObsLevel when a combination is not in its effect's table.
int effect_values(LevRegistry* reg) {
  LevModel* m = reg->model;
  int status = 0;
  for (int e = 0; e < m->n_effects; ++e) {
    const LevEffect& eff = m->effects[e];
    double v = 1.0;
    for (int i = 0; i < eff.n_cont; ++i) {
      const double x = reg->cur_cont[eff.cont[i]];
      if (qor_is_missing(x)) {
        v = qor_missing_value('.');
        break;
      }
      v *= x;
    }
    m->current[e].value = v;
    if ((m->flags & kLevFullRank) == 0) {
      const int combo = combo_of(eff, reg->cur_level);
      m->current[e].combo = combo;
      if (combo >= eff.n_combos && eff.n_combos > 0) status |= kLevObsLevel;
    }
  }
  return status;
}

LevPlanRead read_fn(const LevReadPlan& p);
LevReadPlan::Effects effects_fn(const LevReadPlan& p);


// The plan of reg->model for the current pass over the columns: made in a
// free slot (or the slot the model had) when the pass first reads with the
// model; null when every slot is taken by other models.
[[gnu::noinline]] LevReadPlan* make_plan(LevRegistry* reg, LevReadState* st) {
  LevDataSource* src = reg->source;
  const LevModel* m = reg->model;
  LevReadPlan* p = nullptr;
  for (int j = 0; j < LevReadState::kPlans && p == nullptr; ++j)
    if (st->plans[j].model == m) p = &st->plans[j];
  if (p != nullptr && p->pass == st->pass) return p;
  for (int j = 0; j < LevReadState::kPlans && p == nullptr; ++j)
    if (st->plans[j].model == nullptr || st->plans[j].pass != st->pass) p = &st->plans[j];
  if (p == nullptr) return nullptr;
  const int32_t need = std::max({m->n_cont, reg->n_resp, m->n_class, 1});
  if (p->capacity < need) {
    // Slots keep their arrays from pass to pass; a larger model gets new ones.
    p->cont = alloc_array<LevReadPlan::Cont>(src->pool, static_cast<size_t>(need));
    p->resp = alloc_array<const double*>(src->pool, static_cast<size_t>(need));
    p->cls = alloc_array<LevReadPlan::Class>(src->pool, static_cast<size_t>(need));
    p->capacity = need;
  }
  p->model = m;
  p->pass = st->pass;
  p->row = &st->row;
  p->n_cont = m->n_cont;
  p->n_resp = reg->n_resp;
  p->n_class = m->n_class;
  // The columns in the order of the read list's values (see read_levels_at).
  int i = 0;
  for (int k = 0; k < m->n_cont; ++k) {
    const LevVar& v = m->cont_vars[k];
    LevReadPlan::Cont& c = p->cont[k];
    c.col = st->col[i++];
    c.centre = v.centre;
    c.half_range = v.half_range;
    c.scale = (m->flags & kLevRaw) != 0 ? LevReadPlan::kAsRead
              : v.half_range > 0         ? LevReadPlan::kCentred
                                         : LevReadPlan::kZero;
  }
  for (int k = 0; k < reg->n_resp; ++k) p->resp[k] = st->col[i++];
  p->weight = reg->weight != nullptr ? st->col[i++] : nullptr;
  p->freq = reg->freq != nullptr ? st->col[i++] : nullptr;
  for (int k = 0; k < m->n_class; ++k) {
    LevReadState::Entry* e = entry_for(src, st, m->class_vars[k], k);
    p->cls[k].col = st->col[i++];
    p->cls[k].index = e != nullptr ? &e->index : nullptr;
  }
  p->full_rank = (m->flags & kLevFullRank) != 0;
  p->n_effects = p->full_rank ? 0 : m->n_effects;
  if (p->effect_capacity < p->n_effects) {
    p->effects = alloc_array<LevReadPlan::Effect>(src->pool, static_cast<size_t>(p->n_effects));
    p->effect_capacity = p->n_effects;
  }
  for (int e = 0; e < p->n_effects; ++e) {
    const LevEffect& eff = m->effects[e];
    LevReadPlan::Effect& x = p->effects[e];
    x.eff = &eff;
    x.current = &m->current[e];
    x.cont = eff.cont;
    x.n_cont = eff.n_cont;
    x.combo = eff.n_class == 0 ? LevReadPlan::kNoClass : LevReadPlan::kSearch;
    // A table of one variable's levels in order (row r holds level r, at
    // place value 1): combo_of finds level l at row l, and no row for a
    // level outside the table.
    bool by_level = eff.n_class == 1 && eff.combos != nullptr && eff.n_combos > 0 && eff.place[0] == 1;
    for (int r = 0; by_level && r < eff.n_combos; ++r) by_level = eff.combos[r] == r;
    if (by_level) {
      x.combo = LevReadPlan::kByLevel;
      x.var = eff.class_vars[0];
      x.n_combos = eff.n_combos;
    }
    x.shape = x.combo == LevReadPlan::kNoClass && x.n_cont <= 1 ? (x.n_cont == 0 ? LevReadPlan::kConstant : LevReadPlan::kValue)
              : x.combo == LevReadPlan::kByLevel && x.n_cont == 0 ? LevReadPlan::kLevel
                                                                  : LevReadPlan::kAnyShape;
  }
  p->read_effects = effects_fn(*p);
  p->read = read_fn(*p);
  return p;
}

// Effect x's value and level combination of the observation read by a
// plan, as zlevrgd's own loop finds them; kLevObsLevel when the
// combination is not in the effect's table. Shape (LevReadPlan::Shape)
// fixes at compile time what x's plan says (kAnyShape: as x says).
template <int Shape>
[[gnu::always_inline]] inline int planned_effect(const LevReadPlan::Effect& x, const double* cur_cont,
                                                 const int32_t* cur_level) {
  double v = 1.0;
  const int n_cont = Shape == LevReadPlan::kConstant || Shape == LevReadPlan::kLevel ? 0
                     : Shape == LevReadPlan::kValue                                  ? 1
                                                                                     : x.n_cont;
  for (int i = 0; i < n_cont; ++i) {
    const double c = cur_cont[x.cont[i]];
    if (qor_is_missing(c)) {
      v = qor_missing_value('.');
      break;
    }
    v *= c;
  }
  x.current->value = v;
  const LevReadPlan::Combo combo = Shape == LevReadPlan::kConstant || Shape == LevReadPlan::kValue ? LevReadPlan::kNoClass
                                   : Shape == LevReadPlan::kLevel                                  ? LevReadPlan::kByLevel
                                                                                                   : x.combo;
  switch (combo) {
    case LevReadPlan::kNoClass:
      x.current->combo = 0;
      return 0;
    case LevReadPlan::kByLevel: {
      const int32_t l = cur_level[x.var];
      const bool in = static_cast<uint32_t>(l) < static_cast<uint32_t>(x.n_combos);
      x.current->combo = in ? l : x.n_combos;
      return in ? 0 : kLevObsLevel;
    }
    case LevReadPlan::kSearch: {
      const int c = combo_of(*x.eff, cur_level);
      x.current->combo = c;
      return c >= x.eff->n_combos && x.eff->n_combos > 0 ? kLevObsLevel : 0;
    }
  }
  return 0;
}

// Every effect of plan p by planned_effect, their bits added to status.
int planned_effects(LevRegistry* reg, const LevReadPlan& p, int status) {
  for (int e = 0; e < p.n_effects; ++e)
    status |= planned_effect<LevReadPlan::kAnyShape>(p.effects[e], reg->cur_cont, reg->cur_level);
  return status;
}

// The same for E0, E1 the shapes of p's first two effects (-1: no such
// effect), p having no more effects than these.
template <int E0, int E1>
int effects_by_shape(LevRegistry* reg, const LevReadPlan& p, int status) {
  if constexpr (E0 >= 0) status |= planned_effect<E0>(p.effects[0], reg->cur_cont, reg->cur_level);
  if constexpr (E1 >= 0) status |= planned_effect<E1>(p.effects[1], reg->cur_cont, reg->cur_level);
  return status;
}

// The effects' read for plan p: compiled for up to two effects of the
// shapes kConstant, kValue and kLevel, else planned_effects.
LevReadPlan::Effects effects_fn(const LevReadPlan& p) {
  using P = LevReadPlan;
  static constexpr P::Effects kTwo[3][3] = {
      {effects_by_shape<P::kConstant, P::kConstant>, effects_by_shape<P::kConstant, P::kValue>,
       effects_by_shape<P::kConstant, P::kLevel>},
      {effects_by_shape<P::kValue, P::kConstant>, effects_by_shape<P::kValue, P::kValue>,
       effects_by_shape<P::kValue, P::kLevel>},
      {effects_by_shape<P::kLevel, P::kConstant>, effects_by_shape<P::kLevel, P::kValue>,
       effects_by_shape<P::kLevel, P::kLevel>},
  };
  static constexpr P::Effects kOne[3] = {effects_by_shape<P::kConstant, -1>, effects_by_shape<P::kValue, -1>,
                                         effects_by_shape<P::kLevel, -1>};
  if (p.n_effects == 0) return effects_by_shape<-1, -1>;
  if (p.n_effects > 2 || p.effects[0].shape == P::kAnyShape) return planned_effects;
  if (p.n_effects == 1) return kOne[p.effects[0].shape];
  if (p.effects[1].shape == P::kAnyShape) return planned_effects;
  return kTwo[p.effects[0].shape][p.effects[1].shape];
}

// The continuous values and responses of the observation at row by plan p
// into cur_cont and y (unless null), as read_levels_at reads them; returns
// their status bits. NX, NR: see read_planned.
template <int NX, int NR>
[[gnu::always_inline]] inline int planned_values(const LevReadPlan& p, int32_t row, double* cur_cont, double* y) {
  int status = 0;
  const int n_cont = NX >= 0 ? NX : p.n_cont;
  const int n_resp = NR >= 0 ? NR : p.n_resp;
  for (int k = 0; k < n_cont; ++k) {
    const LevReadPlan::Cont& c = p.cont[k];
    double x = c.col[row];
    if (qor_is_missing(x)) status |= kLevObsLevel;
    else if (c.scale != LevReadPlan::kAsRead) x = c.scale == LevReadPlan::kCentred ? (x - c.centre) / c.half_range : 0.0;
    cur_cont[k] = x;
  }
  if (y != nullptr)
    for (int k = 0; k < n_resp; ++k) status |= response_value(y, k, p.resp[k][row]);
  return status;
}

// read_levels_at over the group's columns at row by plan p: the same values
// into the same places, the same status.
[[gnu::always_inline]] inline int read_planned(LevRegistry* reg, const LevReadPlan& p, int32_t row, double* y, double* wv,
                                               double* fv) {
  int status = planned_values<-1, -1>(p, row, reg->cur_cont, y);
  if (p.weight != nullptr) *wv = p.weight[row];
  if (p.freq != nullptr) *fv = p.freq[row];
  bool unknown = false;
  int32_t* cur_level = reg->cur_level;
  for (int k = 0; k < p.n_class; ++k) {
    uint64_t bits;
    std::memcpy(&bits, p.cls[k].col + row, 8);
    BitsIndex* index = p.cls[k].index;
    const intptr_t known = index != nullptr ? qor::lev::bits_find(*index, bits) : -1;
    if (known >= 0) cur_level[k] = static_cast<int32_t>(known);
    else if (!class_level_formatted(reg, k, index, &bits)) unknown = true;
  }
  return unknown ? status | kLevObsLevel : status;
}

// zlevrgr's read of the observation at the pass's row by plan p: the
// values, the status, the weight and frequency and the effects' values and
// combinations. Of any shape, and where a CLASS value is not in its value
// index (it is looked up by its formatted value).
[[gnu::noinline]] int read_by_plan_any(LevRegistry* reg, const LevPlanHead* head, double* y, double* w, double* f) {
  const LevReadPlan& p = static_cast<const LevReadPlan&>(*head);
  double wv = 1.0, fv = 1.0;
  int status = read_planned(reg, p, *p.row, y, &wv, &fv);
  status = weight_status(status, wv, fv, p.weight != nullptr, p.freq != nullptr, w, f);
  // Full-rank coding: the effects' values alone.
  if (p.full_rank) return status | effect_values(reg);
  return p.read_effects(reg, p, status);
}

// read_by_plan_any compiled for NC CLASS variables, NX continuous ones and
// NR responses, without full-rank coding: the levels of values found in the
// value index, else (a value not seen yet, one that is no level) the
// observation is read by read_by_plan_any. The levels are looked up first,
// so that the read here calls nothing else.
template <int NC, int NX, int NR>
int read_by_plan(LevRegistry* reg, const LevPlanHead* head, double* y, double* w, double* f) {
  const LevReadPlan& p = static_cast<const LevReadPlan&>(*head);
  const int32_t row = *p.row;
  int32_t level[NC > 0 ? NC : 1];
  for (int k = 0; k < NC; ++k) {
    uint64_t bits;
    std::memcpy(&bits, p.cls[k].col + row, 8);
    const BitsIndex* index = p.cls[k].index;
    const intptr_t known = index != nullptr ? qor::lev::bits_find(*index, bits) : -1;
    if (known < 0) return read_by_plan_any(reg, head, y, w, f);
    level[k] = static_cast<int32_t>(known);
  }
  int status = planned_values<NX, NR>(p, row, reg->cur_cont, y);
  if (p.weight == nullptr && p.freq == nullptr) {
    if (w != nullptr) *w = 1.0;
    if (f != nullptr) *f = 1.0;
  } else {
    status = weight_status(status, p.weight != nullptr ? p.weight[row] : 1.0, p.freq != nullptr ? p.freq[row] : 1.0,
                           p.weight != nullptr, p.freq != nullptr, w, f);
  }
  for (int k = 0; k < NC; ++k) reg->cur_level[k] = level[k];
  return p.read_effects(reg, p, status);
}

// The read for plan p's shape: compiled for up to 2 CLASS and 2 continuous
// variables and up to 1 response without full-rank coding, else of any shape.
LevPlanRead read_fn(const LevReadPlan& p) {
  static constexpr LevPlanRead kFixed[3][3][2] = {
      {{read_by_plan<0, 0, 0>, read_by_plan<0, 0, 1>},
       {read_by_plan<0, 1, 0>, read_by_plan<0, 1, 1>},
       {read_by_plan<0, 2, 0>, read_by_plan<0, 2, 1>}},
      {{read_by_plan<1, 0, 0>, read_by_plan<1, 0, 1>},
       {read_by_plan<1, 1, 0>, read_by_plan<1, 1, 1>},
       {read_by_plan<1, 2, 0>, read_by_plan<1, 2, 1>}},
      {{read_by_plan<2, 0, 0>, read_by_plan<2, 0, 1>},
       {read_by_plan<2, 1, 0>, read_by_plan<2, 1, 1>},
       {read_by_plan<2, 2, 0>, read_by_plan<2, 2, 1>}},
  };
  if (p.full_rank || p.n_class > 2 || p.n_cont > 2 || p.n_resp > 1) return read_by_plan_any;
  return kFixed[p.n_class][p.n_cont][p.n_resp];
}

// The plan of reg->model for the pass over the columns st runs, made if
// need be, and made the active one; null when there is no slot for it.
[[gnu::always_inline]] inline LevReadPlan* detached_plan(LevRegistry* reg, LevReadState* st) {
  LevReadPlan* p = st->last_plan;
  if (p == nullptr || p->model != reg->model || p->pass != st->pass) st->last_plan = p = make_plan(reg, st);
  // zlevrgd reads through it directly from now on in this pass.
  if (p != nullptr) {
    LevDataSource* src = reg->source;
    if (src->active[0] != p) {
      src->active[1] = src->active[0];
      src->active[0] = p;
    }
  }
  return p;
}

// The plan of reg->model in a pass over the columns at an observation,
// else null (the observation is read by read_levels).
[[gnu::always_inline]] inline LevReadPlan* pass_plan(LevRegistry* reg) {
  LevReadState* st = reg->source->read_state;
  if (st == nullptr || !st->detached || st->row < 0) return nullptr;
  return detached_plan(reg, st);
}

// ---- passes of the registry's own ----

// Starts a pass over the group. With the default callbacks and the group's
// columns bound, the pass runs over the columns (see LevReadState).
int pass_begin(LevRegistry* reg) {
  const int rc = reg->get_init(reg);
  // A pass left before its end does not leave the next one detached.
  if (LevReadState* st = live_read_state(reg->source); st != nullptr) st->detached = false;
  reg->source->active[0] = reg->source->active[1] = nullptr;
  if (reg->get_init != GetInit || reg->get_next != GetNext || reg->get_vals != GetVals) return rc;
  const int left = xybycols(reg->source->ds, 0, nullptr, nullptr, 0);
  if (left <= 0) return rc;
  if (reg->source->readlist == nullptr) build_readlist(reg);
  LevReadState* st = reg->source->read_state;
  if (bind_columns(reg) && st->count == left) {
    st->detached = true;
    ++st->pass;
    st->row = -1;
    st->host_row = 0;
  }
  return rc;
}

// The end of a pass over the columns: the host's cursor and count of
// observations read brought to where the reads one by one leave them.
[[gnu::noinline]] void pass_end(LevRegistry* reg) {
  LevReadState* st = reg->source->read_state;
  qor_advance_group(reg->source->ds, st->count - st->host_row);
  st->detached = false;
  st->row = -1;
  reg->source->active[0] = reg->source->active[1] = nullptr;
  GetNext(reg);
}

// The next observation of the pass: 1, or 0 at its end. In a pass over the
// columns the observation after the current one is reached without a call.
[[gnu::noinline]] int next_by_callback(LevRegistry* reg) { return reg->get_next(reg) != 0 ? 1 : 0; }
[[gnu::noinline]] int next_at_end(LevRegistry* reg) {
  pass_end(reg);
  return 0;
}
inline int pass_next(LevRegistry* reg) {
  LevReadState* st = live_read_state(reg->source);
  if (st == nullptr || !st->detached) return next_by_callback(reg);
  if (++st->row < st->count) return 1;
  return next_at_end(reg);
}

// The registry and the pass at the end of a bulk read of the observations
// start to end of a pass of count by plan p: the registry as after reading
// the last one by the plan (y its responses, unless null), the pass where
// a loop of zlevrgp and zlevrgd would leave it: at its end; where the
// caller's bound stopped the read (bound), at the next observation;
// otherwise at the last one read, for the next bulk read to go on.
void bulk_end(LevRegistry* reg, const LevReadPlan& p, int32_t* row, int32_t start, int32_t end, int32_t count,
              bool bound, double* y) {
  if (end > start) {
    *row = end - 1;
    double w, f;
    p.read(reg, &p, y, &w, &f);
  }
  if (end == count)
    pass_next(reg);
  else if (bound)
    *row = end;
}

// Plan p reads in bulk as far as its variables go: without full-rank
// coding, weight or frequency, at most LevReadState::kVars CLASS and
// continuous variables and effects (the bulk loops' arrays), and a value
// index for every CLASS variable.
bool bulk_readable(const LevReadPlan& p) {
  if (p.full_rank || p.weight != nullptr || p.freq != nullptr || p.n_class > LevReadState::kVars ||
      p.n_cont > LevReadState::kVars || p.n_effects > LevReadState::kVars)
    return false;
  for (int k = 0; k < p.n_class; ++k)
    if (p.cls[k].index == nullptr) return false;
  return true;
}

// The observations start to end of a pass read by plan p, in bulk, where
// p's effects are constants and continuous values at columns of their own
// (see zlevrgk): their status, responses and design rows. NC, NX: p's
// CLASS and continuous variables (-1: any number, at most
// LevReadState::kVars).
template <int NC, int NX>
void rows_bulk(LevRegistry* reg, const LevReadPlan& p, int32_t* row, int32_t start, int32_t end, int32_t* status,
               double* y, double* rows) {
  constexpr int kMax = LevReadState::kVars;
  const int n_class = NC >= 0 ? NC : p.n_class;
  const int n_cont = NX >= 0 ? NX : p.n_cont;
  const int n_resp = p.n_resp, n_eff = p.n_effects;
  const double* class_col[kMax];
  const qor::lev::BitsIndex* index[kMax];
  LevReadPlan::Cont cont[kMax];
  const double* resp[kMax];
  int32_t value_of[kMax];  // per effect its continuous variable, -1: the constant 1
  for (int k = 0; k < n_class; ++k) {
    class_col[k] = p.cls[k].col;
    index[k] = p.cls[k].index;
  }
  for (int k = 0; k < n_cont; ++k) cont[k] = p.cont[k];
  for (int k = 0; k < n_resp; ++k) resp[k] = p.resp[k];
  for (int x = 0; x < n_eff; ++x) value_of[x] = p.effects[x].shape == LevReadPlan::kValue ? p.effects[x].cont[0] : -1;
  const LevCurrent* current = reg->model->current;
  const double missing = qor_missing_value('.');
  for (int32_t r = start; r < end; ++r) {
    const size_t i = static_cast<size_t>(r - start);
    double* out = rows + i * static_cast<size_t>(n_eff);
    bool known = true;
    for (int k = 0; k < n_class; ++k) {
      uint64_t bits;
      std::memcpy(&bits, class_col[k] + r, 8);
      known = known && qor::lev::bits_find(*index[k], bits) >= 0;
    }
    if (!known) {
      // A value not in the value index: the observation is read one by one.
      *row = r;
      double w, f;
      status[i] = p.read(reg, &p, y + i * static_cast<size_t>(n_resp), &w, &f);
      for (int x = 0; x < n_eff; ++x) out[x] = current[x].value;
      continue;
    }
    // As planned_values and planned_effect read them.
    int st = 0;
    double value[kMax];
    for (int k = 0; k < n_cont; ++k) {
      const LevReadPlan::Cont& c = cont[k];
      double v = c.col[r];
      if (qor_is_missing(v)) {
        st |= kLevObsLevel;
        v = missing;
      } else if (c.scale != LevReadPlan::kAsRead) {
        v = c.scale == LevReadPlan::kCentred ? (v - c.centre) / c.half_range : 0.0;
      }
      value[k] = v;
    }
    for (int k = 0; k < n_resp; ++k) st |= response_value(y + i * static_cast<size_t>(n_resp), k, resp[k][r]);
    status[i] = st;
    for (int x = 0; x < n_eff; ++x) out[x] = value_of[x] < 0 ? 1.0 : value[value_of[x]];
  }
}

// The combinations of effect e of the rest of a pass read by plan p, in
// bulk, where p's read is a lookup of CLASS values and a check of the
// continuous ones (no weight or frequency; effects of a constant, a value
// or one CLASS variable by its level): see zlevrgl. An effect's value is
// missing only where a continuous variable of the model is, which makes
// the levels unknown already. What the loop reads is held in locals; NC,
// NX: p's CLASS and continuous variables (-1: any number, at most
// LevReadState::kVars).
template <int NC, int NX>
void levels_bulk(LevRegistry* reg, const LevReadPlan& p, int32_t* row, int32_t start, int32_t end, int e,
                 int32_t* out, uint8_t* flags, uint8_t unknown_bit) {
  constexpr int kMax = LevReadState::kVars;
  const int n_class = NC >= 0 ? NC : p.n_class;
  const int n_cont = NX >= 0 ? NX : p.n_cont;
  const double* class_col[kMax];
  const qor::lev::BitsIndex* index[kMax];
  const double* cont_col[kMax];
  for (int k = 0; k < n_class; ++k) {
    class_col[k] = p.cls[k].col;
    index[k] = p.cls[k].index;
  }
  for (int k = 0; k < n_cont; ++k) cont_col[k] = p.cont[k].col;
  // The effects by level: their variable and table size; effect e's variable.
  int32_t level_var[kMax], level_combos[kMax];
  int n_level = 0, e_var = -1;
  for (int x = 0; x < p.n_effects; ++x) {
    const LevReadPlan::Effect& f = p.effects[x];
    if (f.shape != LevReadPlan::kLevel) continue;
    if (x == e) e_var = f.var;
    // Two effects of one variable and size check the same thing.
    bool again = false;
    for (int k = 0; k < n_level; ++k) again = again || (level_var[k] == f.var && level_combos[k] == f.n_combos);
    if (!again) {
      level_var[n_level] = f.var;
      level_combos[n_level++] = f.n_combos;
    }
  }
  const LevCurrent* current = reg->model->current;
  for (int32_t r = start; r < end; ++r) {
    int32_t level[kMax];
    bool known = true;
    for (int k = 0; k < n_class; ++k) {
      uint64_t bits;
      std::memcpy(&bits, class_col[k] + r, 8);
      const intptr_t l = qor::lev::bits_find(*index[k], bits);
      known = known && l >= 0;
      level[k] = static_cast<int32_t>(l);
    }
    int32_t combo;
    bool absent = false;
    if (known) {
      // A missing continuous variable of the model, or a level outside an
      // effect's table, makes the observation's levels unknown, as
      // planned_values and planned_effect find.
      for (int k = 0; k < n_cont; ++k) absent = absent || qor_is_missing(cont_col[k][r]);
      for (int k = 0; k < n_level; ++k)
        absent = absent || static_cast<uint32_t>(level[level_var[k]]) >= static_cast<uint32_t>(level_combos[k]);
      combo = e_var >= 0 ? level[e_var] : 0;
    } else {
      // A value not in the value index: the observation is read one by one.
      *row = r;
      absent = (p.read(reg, &p, nullptr, nullptr, nullptr) & kLevObsLevel) != 0;
      combo = current[e].combo;
    }
    if (absent) {
      flags[r - start] |= unknown_bit;
      out[r - start] = -1;
    } else {
      out[r - start] = combo;
    }
  }
}

// zlevrgl's read by plan p of the pass at *row of count observations;
// -1 when p is of another kind (nothing is read).
int read_levels_bulk(LevRegistry* reg, const LevReadPlan& p, int32_t* row, int32_t count, int e, int32_t* out,
                     uint8_t* flags, uint8_t unknown_bit, int max) {
  if (!bulk_readable(p) || e < 0 || e >= p.n_effects) return -1;
  for (int x = 0; x < p.n_effects; ++x)
    if (p.effects[x].shape == LevReadPlan::kAnyShape) return -1;
  const int32_t start = *row + 1;
  const int32_t end = count - start < max ? count : start + max;
  if (p.n_class == 1 && p.n_cont == 0)
    levels_bulk<1, 0>(reg, p, row, start, end, e, out, flags, unknown_bit);
  else if (p.n_class == 1 && p.n_cont == 1)
    levels_bulk<1, 1>(reg, p, row, start, end, e, out, flags, unknown_bit);
  else
    levels_bulk<-1, -1>(reg, p, row, start, end, e, out, flags, unknown_bit);
  bulk_end(reg, p, row, start, end, count, true, nullptr);
  return end - start;
}

// zlevrgk's read by plan p of the pass at *row of count observations;
// -1 when p is of another kind (nothing is read).
int read_rows_bulk(LevRegistry* reg, const LevReadPlan& p, int32_t* row, int32_t count, int max, int left,
                   int32_t* status, double* y, double* rows) {
  const LevModel* m = reg->model;
  if (!bulk_readable(p) || p.n_resp > LevReadState::kVars || m->n_columns != p.n_effects ||
      p.n_effects != m->n_effects)
    return -1;
  // Effect x at column x alone, its value the row's (see zlevrgx).
  for (int x = 0; x < p.n_effects; ++x)
    if ((p.effects[x].shape != LevReadPlan::kConstant && p.effects[x].shape != LevReadPlan::kValue) ||
        m->effects[x].first_column != x)
      return -1;
  const int32_t start = *row + 1;
  const int want = max < left ? max : left;
  const int32_t end = count - start < want ? count : start + want;
  if (p.n_class == 1 && p.n_cont == 1)
    rows_bulk<1, 1>(reg, p, row, start, end, status, y, rows);
  else if (p.n_class == 0 && p.n_cont == 1)
    rows_bulk<0, 1>(reg, p, row, start, end, status, y, rows);
  else
    rows_bulk<-1, -1>(reg, p, row, start, end, status, y, rows);
  double last[LevReadState::kVars];
  bulk_end(reg, p, row, start, end, count, end - start == left, last);
  return end - start;
}

// ---- adapters of the level counter ----

int CounterInit(LevCounter* c, LevModel*) { return pass_begin(static_cast<LevRegistry*>(c->source)); }
int CounterNext(LevCounter* c, LevModel*) { return pass_next(static_cast<LevRegistry*>(c->source)); }
// What the level counter reads of an observation through at(i, offset)
// (see read_levels_at): the continuous values, the frequency and each
// CLASS variable's value. The count asks for a formatted value only where
// it needs it (CounterText).
template <class At>
[[gnu::always_inline]] inline void counter_vals_at(LevCounter* c, LevModel* m, LevRegistry* reg, const char* buf,
                                                       const BufferLayout& b, At at) {
  int i = 0;
  for (int k = 0; k < m->n_cont; ++k) std::memcpy(&c->cont[k], at(i++, b.cont + 8 * k), 8);
  i += reg->n_resp + (reg->weight != nullptr ? 1 : 0);
  if (reg->freq != nullptr) {
    if (m->freq != nullptr) std::memcpy(&m->freq_value, at(i, b.freq), 8);
    ++i;
  }
  size_t off = b.internal;
  for (int k = 0, num_i = 0, chr_i = 0; k < m->n_class; ++k) {
    const LevVar& v = m->class_vars[k];
    if (!At::kAllNumeric && is_character(v)) {
      LevText& t = c->character[chr_i++];
      std::memcpy(t.text, buf + off, static_cast<size_t>(t.length));
    } else {
      std::memcpy(&c->numeric[num_i++], at(i, off), 8);
    }
    ++i;
    if (!At::kAllNumeric) off += internal_size(v);
  }
}

// The counter's values of the current observation. fetch: the observation
// is read here; otherwise another counter of the same pass read it already
// and its values stand at the read state's row or in the record buffer.
inline int counter_vals(LevCounter* c, LevModel* m, bool fetch) {
  auto* reg = static_cast<LevRegistry*>(c->source);
  if (reg->get_vals == GetVals) {
    LevDataSource* src = reg->source;
    const ObsValues o = fetch ? observation(reg) : ObsValues{src->read_state->col, src->read_state->row, src->buffer};
    if (o.row >= 0)
      counter_vals_at(c, m, reg, o.buf, BufferLayout{}, o.from_columns());
    else
      counter_vals_at(c, m, reg, o.buf, layout_of(reg), o.from_buffer());
    return 1;
  }
  int ok = reg->get_vals(reg, "zcub", c->cont, c->formatted, c->numeric, c->character);
  if (ok != 0 && m->freq != nullptr) ok = reg->get_vals(reg, "f", &m->freq_value);
  return ok != 0 ? 1 : 0;
}

int CounterVals(LevCounter* c, LevModel* m) { return counter_vals(c, m, true); }
int CounterValsRead(LevCounter* c, LevModel* m) { return counter_vals(c, m, false); }
void CounterText(LevCounter* c, LevModel*, int k) {
  formatted_value(static_cast<LevRegistry*>(c->source), k, c->formatted + 16 * k);
}
// A pass over the group's columns: the observations after the current one
// as a run of the counter (the columns as bound, in the read list's order:
// continuous values, responses, weight, frequency, CLASS values).
void CounterRun(LevCounter* c, LevModel* m) {
  auto* reg = static_cast<LevRegistry*>(c->source);
  LevCountRun& run = c->run;
  run.rows = 0;
  const LevReadState* st = reg->source->read_state;
  if (st == nullptr || !st->detached || reg->get_vals != GetVals || c->n_character != 0) return;
  const int32_t first = st->row + 1;
  int i = 0;
  for (int k = 0; k < m->n_cont; ++k) run.cont[k] = st->col[i++] + first;
  i += reg->n_resp + (reg->weight != nullptr ? 1 : 0);
  run.freq = reg->freq != nullptr ? st->col[i++] + first : nullptr;
  for (int k = 0; k < m->n_class; ++k) run.numeric[k] = st->col[i++] + first;
  run.first = first;
  run.rows = st->count - first;
}
void CounterSeek(LevCounter* c, LevModel*, int row) {
  static_cast<LevRegistry*>(c->source)->source->read_state->row = c->run.first + row;
}

// ---- fit getters ----

int FitGetY(LevRegistry* reg, double* y, void*) { return zlevrgd(reg, y, nullptr, nullptr) == 0 ? 1 : 0; }

// The weight of an observation in the fit is its weight times its frequency.
int FitGetW(LevRegistry* reg, double* w, void*) {
  double weight = 1.0, freq = 1.0;
  if (zlevrgd(reg, nullptr, &weight, &freq) != 0) return 0;
  *w = (reg->weight != nullptr ? weight : 1.0) * (reg->freq != nullptr ? freq : 1.0);
  return 1;
}

// ---- level-combination trees ----

struct ComboNode {
  TreeNode header;
  int32_t key[1];  // nested level indices, then crossed; runs on
};

int CompareCombos(const void* a, const void* b, int length, int offset) {
  const auto* p = reinterpret_cast<const int32_t*>(static_cast<const char*>(a) + offset);
  const auto* q = reinterpret_cast<const int32_t*>(static_cast<const char*>(b) + offset);
  for (int i = 0; i < length / 4; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

int full_rank_columns(const LevModel* m, int e) {
  const LevEffect& eff = m->effects[e];
  const bool noint_first = e == 0 && (m->flags & kLevNoInt) != 0;
  int count = 1;
  for (int i = 0; i < eff.n_crossed; ++i) {
    const int n = m->class_vars[eff.crossed[i]].n_levels;
    count *= (i == 0 && noint_first) ? n : n - 1;
  }
  for (int i = 0; i < eff.n_nested; ++i) count *= m->class_vars[eff.nested[i]].n_levels;
  return count;
}

// The registry's data callbacks (defaults where the caller gave none), the
// numbers of its responses, weight and frequency in the data set, and the
// model's frequency variable.
void prepare(LevRegistry* reg, LevModel* m) {
  if (m->freq == nullptr) m->freq = reg->freq;
  if (reg->get_init == nullptr) reg->get_init = (m->flags & kLevAcrossBy) != 0 ? GetInitAcrossBy : GetInit;
  if (reg->get_next == nullptr) reg->get_next = (m->flags & kLevAcrossBy) != 0 ? GetNextAcrossBy : GetNext;
  if (reg->get_vals == nullptr) reg->get_vals = GetVals;
  void* ds = reg->source->ds;
  if (ds != nullptr) {
    auto find = [&](LevVar* v) {
      if (v == nullptr || v->desc == nullptr) return;
      int number = 0;
      if (xvfind(ds, v->desc->name, v->desc->name_length, &number, 0) == 0) v->desc->number = number;
    };
    for (int k = 0; k < reg->n_resp; ++k) find(&reg->resp[k]);
    find(reg->weight);
    find(reg->freq);
  }
}

// The model's levels and ranges are still to be counted.
bool to_count(const LevModel* m) {
  bool need = m->n_class > 0 && m->class_vars[0].n_levels == 0;
  for (int k = 0; k < m->n_cont; ++k) need |= m->cont_vars[k].n_levels == 0;
  return need;
}

int number_of(const LevVar* v) { return v != nullptr && v->desc != nullptr ? v->desc->number : 0; }

// The models list the same CLASS and continuous variables in the same order.
bool same_variables(const LevModel* a, const LevModel* b) {
  if (a->n_class != b->n_class || a->n_cont != b->n_cont) return false;
  for (int k = 0; k < a->n_class; ++k)
    if (number_of(&a->class_vars[k]) != number_of(&b->class_vars[k]) ||
        is_character(a->class_vars[k]) != is_character(b->class_vars[k]))
      return false;
  for (int k = 0; k < a->n_cont; ++k)
    if (number_of(&a->cont_vars[k]) != number_of(&b->cont_vars[k])) return false;
  return true;
}

// Models of the same variables keep the same observations and count them
// alike: the same values form levels and the same frequency counts them.
bool count_alike(const LevModel* a, const LevModel* b) {
  for (int k = 0; k < a->n_class; ++k)
    if ((a->class_vars[k].missing_level != 0) != (b->class_vars[k].missing_level != 0)) return false;
  return (a->freq == nullptr) == (b->freq == nullptr) && number_of(a->freq) == number_of(b->freq);
}

// No two levels of CLASS variable k of the model are alike in its level
// table, whose values are left-justified: distinct formatted values stay
// distinct unless one has a leading blank before other text.
bool distinct_when_justified(const LevCounter* c, const LevVar& v, int k) {
  bool moved = false;
  for (auto* p = static_cast<const LevLevelNode*>(c->roots[k]); p != nullptr && !moved;
       p = reinterpret_cast<const LevLevelNode*>(p->header.left))
    moved = p->formatted[0] == ' ' && vzatl(' ', p->formatted, 16) == 0;
  if (!moved) return true;
  std::unordered_set<std::string_view> texts;
  for (int i = 0; i < v.n_levels; ++i)
    if (!texts.insert(std::string_view(v.levels + 16 * i, 16)).second) return false;
  return true;
}

// A value the count met and its level (see value_index_from_count).
struct CountedValue {
  const LevVar* var;
  uint64_t bits;
  int32_t level;
};

// The values counter c met of each numeric CLASS variable of m, added to
// *out with their levels: each has the level of its formatted text (its
// node's key), as class_level_formatted would find it.
void counted_values(LevRegistry* reg, const LevCounter* c, const LevModel* m, std::vector<CountedValue>* out) {
  if (reg->source->read_state == nullptr) return;
  for (int k = 0; k < m->n_class; ++k) {
    const LevVar& v = m->class_vars[k];
    if (is_character(v)) continue;
    qor::lev::bits_for_each(c->value_nodes[k], [&](uint64_t bits, intptr_t node) {
      char text[16];
      std::memcpy(text, reinterpret_cast<const LevLevelNode*>(node)->formatted, 16);
      if (const int level = zlevlwh(reg->source, &v, text); level >= 0) out->push_back(CountedValue{&v, bits, level});
    });
  }
}

// The value index of each variable of values, while empty, entered from
// them, so that the passes after the count find a value without
// formatting it again.
void value_index_from_count(LevRegistry* reg, const std::vector<CountedValue>& values) {
  LevDataSource* src = reg->source;
  for (size_t i = 0; i < values.size();) {
    const LevVar* v = values[i].var;
    size_t end = i;
    while (end < values.size() && values[end].var == v) ++end;
    LevReadState::Entry* e = value_index_of(src, *v);
    if (e != nullptr && e->index.used == 0)
      for (; i < end; ++i) qor::lev::bits_add(src->pool, e->index, values[i].bits, values[i].level);
    i = end;
  }
}

// Counts the levels and ranges of models[0 .. n) (all of reg->model's
// variables) in one pass read through reg->model: one counter per rule of
// keeping observations. Each model then lists and orders its own levels.
// kLevCounted marks the models whose levels zlevrgi may take as the level
// combinations of a one-variable effect.
void count_levels(LevRegistry* reg, LevModel* const* models, int n) {
  LevModel* lead = reg->model;
  void* ds = reg->source->ds;
  HostMemHandler* pool = reg->source->pool;
  std::vector<LevCounter*> counters;
  std::vector<LevModel*> rules;     // the first model of each counter
  std::vector<int> counter_of(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    size_t j = 0;
    while (j < counters.size() && !count_alike(rules[j], models[i])) ++j;
    if (j == counters.size()) {
      LevCounter* c = zlevini(ds, models[i]);
      c->get_init = CounterInit;
      c->get_next = CounterNext;
      c->get_vals = j == 0 ? CounterVals : CounterValsRead;
      if (reg->get_vals == GetVals) {
        c->get_text = CounterText;
        c->get_run = CounterRun;
        c->get_seek = CounterSeek;
      }
      c->source = reg;
      counters.push_back(c);
      rules.push_back(models[i]);
    }
    counter_of[i] = static_cast<int>(j);
  }
  for (int k = 0; k < lead->n_class; ++k) {
    const int16_t number = static_cast<int16_t>(lead->class_vars[k].desc->number);
    xffile(ds, 'F', &number, 1);
  }
  zlevadn(ds, counters.data(), rules.data(), static_cast<int>(counters.size()));
  // The levels are counted afresh: the value index starts over.
  if (LevReadState* x = live_read_state(reg->source); x != nullptr)
    for (int i = 0; i < x->n; ++i) x->at[i].n_levels = -1;
  std::vector<CountedValue> values;
  for (int i = 0; i < n; ++i) {
    LevModel* m = models[i];
    LevCounter* c = counters[static_cast<size_t>(counter_of[i])];
    bool distinct = true;
    for (int k = 0; k < m->n_class; ++k) {
      zlevlls(pool, c, m, k, &m->class_vars[k].levels);
      distinct = distinct && distinct_when_justified(c, m->class_vars[k], k);
    }
    for (int k = 0; k < m->n_cont; ++k) zlevllm(pool, c, m, k, &m->cont_vars[k].centre);
    if (distinct) m->flags |= kLevCounted;
    // Models of one counter have the same levels: the first one's values
    // serve them all (value_index_of copies them).
    if (std::find(counter_of.begin(), counter_of.begin() + i, counter_of[i]) == counter_of.begin() + i)
      counted_values(reg, c, m, &values);
  }
  for (LevCounter* c : counters) xmpoold(c->pool);
  // Entered once the counters' memory is given back.
  value_index_from_count(reg, values);
}

}  // namespace

int zlevrgc(LevRegistry* reg, LevModel* const* models, int n) {
  prepare(reg, reg->model);
  std::vector<LevModel*> counted;
  for (int i = 0; i < n; ++i) {
    LevModel* m = models[i];
    m->flags &= static_cast<uint8_t>(~kLevCounted);
    if (m->freq == nullptr) m->freq = reg->freq;
    if (to_count(m) && same_variables(reg->model, m) &&
        std::find(counted.begin(), counted.end(), m) == counted.end())
      counted.push_back(m);
  }
  if (!counted.empty()) count_levels(reg, counted.data(), static_cast<int>(counted.size()));
  return static_cast<int>(counted.size());
}

int zlevrgi(LevRegistry* reg) {
  LevModel* m = reg->model;
  HostMemHandler* pool = reg->source->pool;
  prepare(reg, m);

  // Levels and ranges (unless counted already by zlevrgc).
  if (to_count(m)) {
    m->flags &= static_cast<uint8_t>(~kLevCounted);
    count_levels(reg, &m, 1);
  }
  const bool counted = (m->flags & kLevCounted) != 0;
  m->flags &= static_cast<uint8_t>(~kLevCounted);

  // Place values: crossed variables fastest, a later CLASS variable faster.
  for (int e = 0; e < m->n_effects; ++e) {
    LevEffect& eff = m->effects[e];
    int32_t run = 1;
    for (int pass = 0; pass < 2; ++pass) {
      const int32_t* list = pass == 0 ? eff.crossed : eff.nested;
      const int n = pass == 0 ? eff.n_crossed : eff.n_nested;
      for (int k = m->n_class - 1; k >= 0; --k)
        for (int i = 0; i < n; ++i)
          if (list[i] == k) {
            eff.place[(pass == 0 ? 0 : eff.n_crossed) + i] = run;
            run *= m->class_vars[k].n_levels;
          }
    }
  }

  for (int k = 0; k < m->n_class; ++k)
    if (m->class_vars[k].n_levels == 0) return 1;
  for (int k = 0; k < m->n_cont; ++k)
    if (qor_is_missing(m->cont_vars[k].centre)) return 1;

  reg->max_levels = 0;
  for (int k = 0; k < m->n_class; ++k)
    if (m->class_vars[k].n_levels > reg->max_levels) reg->max_levels = m->class_vars[k].n_levels;
  reg->cur_level = alloc_array<int32_t>(pool, m->n_class);
  reg->cur_cont = alloc_array<double>(pool, m->n_cont);
  reg->work_row = alloc_array<double>(pool, reg->max_levels);
  reg->cur_fmt = alloc_array<char>(pool, 16 * static_cast<size_t>(m->n_class));

  // Level combinations present in the data (a model whose effects have no
  // CLASS variable has one combination per effect: no pass is needed).
  // Levels just counted from the data the pass would read, where the pass
  // takes every observation the count kept (it reads no response, weight or
  // frequency), are each seen in an observation the pass takes: the
  // combinations of an effect of one CLASS variable are then its levels.
  // (An observation the count left out, a missing value say, is one the pass
  // either leaves out or finds at a level: it adds no combination.)
  const bool every_level =
      counted && ((m->flags & kLevLevelsOnly) != 0 || (reg->n_resp == 0 && reg->weight == nullptr && reg->freq == nullptr));
  std::vector<uint8_t> by_levels(static_cast<size_t>(m->n_effects), 0);
  bool combos = false;
  for (int e = 0; e < m->n_effects; ++e) {
    by_levels[e] = every_level && m->effects[e].n_class == 1;
    combos = combos || (m->effects[e].n_class > 0 && by_levels[e] == 0);
  }
  if ((m->flags & kLevFullRank) == 0) {
    for (int e = 0; e < m->n_effects; ++e) {
      LevEffect& eff = m->effects[e];
      eff.n_combos = eff.n_class == 0 ? 1 : 0;
      eff.combos = nullptr;
      if (by_levels[e] == 0) continue;
      eff.n_combos = m->class_vars[eff.class_vars[0]].n_levels;
      eff.combos = alloc_array<int32_t>(pool, static_cast<size_t>(eff.n_combos));
      for (int r = 0; r < eff.n_combos; ++r) eff.combos[r] = r;
    }
  }
  if ((m->flags & kLevFullRank) == 0 && combos) {
    HostMemHandler* tree_pool = xmpoolc(0, 1024, 0x1006);
    if (tree_pool == nullptr) {
      xmemmsg(1024);
      xexit(kExitMemory, 0);
    }
    std::vector<void*> roots(m->n_effects, nullptr);
    std::vector<ComboNode*> spare(m->n_effects, nullptr);
    // A combination seen before needs no tree search: where an effect's
    // level combinations are few enough, a byte per combination (by place
    // value) marks those in the tree.
    std::vector<std::vector<uint8_t>> seen(m->n_effects);
    for (int e = 0; e < m->n_effects; ++e) {
      const LevEffect& eff = m->effects[e];
      int64_t cells = eff.n_class > 0 && by_levels[e] == 0 ? 1 : 0;
      for (int i = 0; i < eff.n_class && cells > 0; ++i) {
        cells *= m->class_vars[eff.class_vars[i]].n_levels;
        if (cells > (int64_t{1} << 22)) cells = 0;
      }
      seen[e].assign(static_cast<size_t>(cells), 0);
    }
    std::vector<double> y(reg->n_resp > 0 ? reg->n_resp : 1);
    double w = 1, f = 1;
    const bool all = (m->flags & kLevLevelsOnly) == 0;
    pass_begin(reg);
    while (pass_next(reg)) {
      if (zlevrgd(reg, all ? y.data() : nullptr, all ? &w : nullptr, all ? &f : nullptr) != 0) continue;
      for (int e = 0; e < m->n_effects; ++e) {
        LevEffect& eff = m->effects[e];
        if (eff.n_class == 0 || by_levels[e] != 0) continue;
        if (!seen[e].empty()) {
          size_t cell = 0;
          for (int i = 0; i < eff.n_class; ++i)
            cell += static_cast<size_t>(eff.place[i]) * static_cast<size_t>(reg->cur_level[eff.class_vars[i]]);
          if (seen[e][cell] != 0) continue;
          seen[e][cell] = 1;
        }
        if (spare[e] == nullptr)
          spare[e] = static_cast<ComboNode*>(
              qor::lev::alloc_zeroed(tree_pool, offsetof(ComboNode, key) + 4 * static_cast<size_t>(eff.n_class)));
        ComboNode* node = spare[e];
        for (int i = 0; i < eff.n_nested; ++i) node->key[i] = reg->cur_level[eff.nested[i]];
        for (int i = 0; i < eff.n_crossed; ++i) node->key[eff.n_nested + i] = reg->cur_level[eff.crossed[i]];
        if (ztrebdf(&roots[e], node, 4 * eff.n_class, offsetof(ComboNode, key), CompareCombos) == node) {
          ++eff.n_combos;
          spare[e] = nullptr;
        }
      }
    }
    for (int e = 0; e < m->n_effects; ++e) {
      LevEffect& eff = m->effects[e];
      if (eff.n_class == 0 || by_levels[e] != 0) continue;
      const int n = roots[e] != nullptr ? ztrelst(&roots[e]) : 0;
      eff.n_combos = n;
      eff.combos = alloc_array<int32_t>(pool, static_cast<size_t>(n) * eff.n_class);
      int r = 0;
      for (auto* node = static_cast<ComboNode*>(roots[e]); node != nullptr && r < n;
           node = reinterpret_cast<ComboNode*>(node->header.left), ++r) {
        int32_t* row = eff.combos + static_cast<size_t>(r) * eff.n_class;
        for (int i = 0; i < eff.n_crossed; ++i) row[i] = node->key[eff.n_nested + i];
        for (int i = 0; i < eff.n_nested; ++i) row[eff.n_crossed + i] = node->key[i];
      }
    }
    xmpoold(tree_pool);
  }

  // Design columns.
  int32_t total = 0;
  for (int e = 0; e < m->n_effects; ++e) {
    LevEffect& eff = m->effects[e];
    eff.first_column = total;
    eff.n_columns = (m->flags & kLevFullRank) != 0 ? full_rank_columns(m, e) : eff.n_combos;
    total += eff.n_columns;
  }
  m->n_columns = total;

  if ((m->flags & kLevNoNames) == 0) ParmName(reg);

  reg->fit.get_y = FitGetY;
  reg->fit.get_w = FitGetW;
  reg->fit.n_resp = reg->n_resp;
  reg->fit.y = alloc_array<double>(pool, reg->n_resp);
  zlevfx(&reg->fit);
  return 0;
}

const char* zlevrgf(const LevRegistry* reg, int k) {
  const int32_t level = reg->cur_level[k];
  const LevVar& v = reg->model->class_vars[k];
  return level >= 0 && level < v.n_levels ? v.levels + 16 * static_cast<size_t>(level) : reg->cur_fmt + 16 * k;
}

int zlevrgb(LevRegistry* reg) { return pass_begin(reg); }
void zlevrgy(LevRegistry* reg) {
  reg->get_init = GetInit;
  reg->get_next = GetNext;
}
int zlevrgp(LevRegistry* reg) { return pass_next(reg); }
namespace {

// The plan of a bulk read of pass: null (-1) without one for reg's model;
// *ended (0) where the pass has ended, nothing being left of it.
const LevReadPlan* bulk_plan(LevRegistry* reg, const LevPassRead& pass, bool* ended) {
  const LevReadState* st = live_read_state(reg->source);
  *ended = st == nullptr || !st->detached;
  if (pass.plan == nullptr || pass.plan->model != reg->model) return nullptr;
  return static_cast<const LevReadPlan*>(pass.plan);
}

}  // namespace

int zlevrgk(LevRegistry* reg, const LevPassRead& pass, int max, int left, int32_t* status, double* y,
            double* rows) {
  bool ended;
  const LevReadPlan* plan = bulk_plan(reg, pass, &ended);
  if (plan == nullptr) return -1;
  if (ended) return 0;
  return read_rows_bulk(reg, *plan, pass.row, pass.count, max, left, status, y, rows);
}
int zlevrgl(LevRegistry* reg, const LevPassRead& pass, int e, int32_t* out, uint8_t* flags, uint8_t unknown_bit,
            int max) {
  bool ended;
  const LevReadPlan* plan = bulk_plan(reg, pass, &ended);
  if (plan == nullptr) return -1;
  if (ended) return 0;
  return read_levels_bulk(reg, *plan, pass.row, pass.count, e, out, flags, unknown_bit, max);
}
LevPassRead zlevrgs(LevRegistry* reg) {
  // As zlevrgr finds the plan at the pass's first observation: the plan
  // depends on the pass and the model, not on the observation.
  LevReadState* st = live_read_state(reg->source);
  if (st == nullptr || !st->detached || reg->get_vals != GetVals) return LevPassRead{nullptr, nullptr, 0};
  LevReadPlan* p = detached_plan(reg, st);
  if (p == nullptr) return LevPassRead{nullptr, nullptr, 0};
  return LevPassRead{p, &st->row, st->count};
}

int zlevrgn(LevRegistry* reg) {
  reg->get_init(reg);
  if (reg->get_init == GetInit && reg->get_next == GetNext) {
    const int left = xybycols(reg->source->ds, 0, nullptr, nullptr, 0);
    if (left >= 0) return left;
    reg->get_init(reg);
  }
  int n = 0;
  while (reg->get_next(reg) != 0) ++n;
  return n;
}

namespace {

// What zlevrgd reads through a caller's GetVals: the values of "zcywf" and
// each CLASS variable's level by its formatted value; kLevObsLevel when one
// is not a level.
[[gnu::noinline]] int read_by_callback(LevRegistry* reg, double* y, double* wv, double* fv) {
  LevModel* m = reg->model;
  // The responses of an observation: on the stack unless there are many.
  double few[16];
  std::vector<double> many(reg->n_resp > 16 ? reg->n_resp : 0);
  double* ybuf = reg->n_resp > 16 ? many.data() : few;
  reg->get_vals(reg, "zcywf", reg->cur_cont, reg->cur_fmt, ybuf, wv, fv);
  int status = 0;
  for (int k = 0; k < m->n_class; ++k) {
    const int level = zlevlwh(reg->source, &m->class_vars[k], reg->cur_fmt + 16 * k);
    reg->cur_level[k] = level;
    if (level < 0) status |= kLevObsLevel;
  }
  for (int k = 0; k < m->n_cont; ++k) status |= cont_value(reg, m, k, reg->cur_cont[k]);
  if (y != nullptr)
    for (int k = 0; k < reg->n_resp; ++k) status |= response_value(y, k, ybuf[k]);
  return status;
}

}  // namespace

int zlevrgr(LevRegistry* reg, double* y, double* w, double* f) {
  if (reg->get_vals == GetVals)
    if (LevReadPlan* plan = pass_plan(reg); plan != nullptr) return plan->read(reg, plan, y, w, f);
  double wv = 1.0, fv = 1.0;
  int status = reg->get_vals == GetVals ? read_levels(reg, y, &wv, &fv) : read_by_callback(reg, y, &wv, &fv);
  status = weight_status(status, wv, fv, reg->weight != nullptr, reg->freq != nullptr, w, f);
  return status | effect_values(reg);
}

int EqIntList(const int32_t* row, const int32_t* indices, int n, const int32_t* positions) {
  for (int j = 0; j < n; ++j)
    if (row[j] != indices[positions[j]]) return 0;
  return 1;
}

int zlevwel(const LevEffect* eff, const int32_t* levels) {
  if (eff->n_class == 0) return 0;
  if (eff->combos == nullptr || eff->n_combos == 0) return -1;
  for (int i = 0; i < eff->n_class; ++i)
    if (levels[eff->class_vars[i]] < 0) return eff->n_combos;
  long candidate = 0;
  for (int i = 0; i < eff->n_class; ++i) candidate += static_cast<long>(eff->place[i]) * levels[eff->class_vars[i]];
  if (candidate > eff->n_combos - 1) candidate = eff->n_combos - 1;
  for (long r = candidate; r >= 0; --r)
    if (EqIntList(eff->combos + r * eff->n_class, levels, eff->n_class, eff->class_vars)) return static_cast<int>(r);
  return eff->n_combos;
}

void zlevflr(const LevVar* v, double* out, int level, int ncols, double scale) {
  for (int j = 0; j < ncols; ++j) out[j] = 0.0;
  const int r = v->ref_level;
  switch (v->coding) {
    case kLevEffectCoding:
    case kLevReference:
      if (level < r) {
        out[level] = scale;
      } else if (level == r) {
        if (v->coding == kLevEffectCoding)
          for (int j = 0; j < ncols; ++j) out[j] = -scale;
      } else if (level - 1 < ncols) {
        out[level - 1] = scale;
      }
      break;
    case kLevPolynomial: {
      const double x = v->desc != nullptr && v->desc->type == 2 ? level + 1.0 : static_cast<const double*>(v->internal)[level];
      double p = x;
      for (int j = 0; j < ncols; ++j, p *= x) out[j] = p * scale;
      break;
    }
    default:
      if (v->coding_matrix != nullptr)
        for (int j = 0; j < ncols; ++j) out[j] = v->coding_matrix[static_cast<size_t>(level) * ncols + j] * scale;
  }
}

void CrossMultiply(double* row, int n, const double* values, int m) {
  // From the end backwards so that row[i] is read before it is overwritten.
  for (int i = n - 1; i >= 0; --i) {
    const double a = row[i];
    for (int j = m - 1; j >= 0; --j) row[static_cast<size_t>(i) * m + j] = a * values[j];
  }
}

namespace {

// Without full-rank coding effect e has one column set: its combination's.
[[gnu::always_inline]] inline void put_combo(const LevModel* m, int e, double* out) {
  out[m->current[e].combo] = m->current[e].value;
}

}  // namespace

int zlevpar(LevRegistry* reg, int e, double* out) {
  LevModel* m = reg->model;
  const LevEffect& eff = m->effects[e];
  const double value = m->current[e].value;
  if ((m->flags & kLevFullRank) == 0) {
    put_combo(m, e, out);
    return 1;
  }
  long block = 0, run = 1;
  for (int i = eff.n_nested - 1; i >= 0; --i) {
    block += run * reg->cur_level[eff.nested[i]];
    run *= m->class_vars[eff.nested[i]].n_levels;
  }
  if (eff.n_crossed == 0) {
    out[block] = value;
    return eff.n_columns;
  }
  const bool noint_first = e == 0 && (m->flags & kLevNoInt) != 0;
  long width = 1;
  for (int i = 0; i < eff.n_crossed; ++i) {
    const int n = m->class_vars[eff.crossed[i]].n_levels;
    width *= (i == 0 && noint_first) ? n : n - 1;
  }
  double* seg = out + block * width;
  const LevVar& first = m->class_vars[eff.crossed[0]];
  int used;
  if (noint_first) {
    for (int j = 0; j < first.n_levels; ++j) seg[j] = 0.0;
    seg[reg->cur_level[eff.crossed[0]]] = value;
    used = first.n_levels;
  } else {
    used = first.n_levels - 1;
    zlevflr(&first, seg, reg->cur_level[eff.crossed[0]], used, value);
  }
  for (int i = 1; i < eff.n_crossed; ++i) {
    const LevVar& v = m->class_vars[eff.crossed[i]];
    zlevflr(&v, reg->work_row, reg->cur_level[eff.crossed[i]], v.n_levels - 1, 1.0);
    CrossMultiply(seg, used, reg->work_row, v.n_levels - 1);
    used *= v.n_levels - 1;
  }
  return eff.n_columns;
}

namespace {

// zlevrgx's row: the given values and levels made current, the row
// cleared, then each effect's columns.
[[gnu::noinline]] void design_row(LevRegistry* reg, const double* cont, const int32_t* levels, double* row) {
  const LevModel* m = reg->model;
  if (cont != nullptr && cont != reg->cur_cont)
    std::memcpy(reg->cur_cont, cont, sizeof(double) * static_cast<size_t>(m->n_cont));
  if (levels != nullptr && levels != reg->cur_level)
    std::memcpy(reg->cur_level, levels, sizeof(int32_t) * static_cast<size_t>(m->n_class));
  for (int j = 0; j < m->n_columns; ++j) row[j] = 0.0;
  if ((m->flags & kLevFullRank) == 0) {
    for (int e = 0; e < m->n_effects; ++e) put_combo(m, e, row + m->effects[e].first_column);
    return;
  }
  for (int e = 0; e < m->n_effects; ++e) zlevpar(reg, e, row + m->effects[e].first_column);
}

}  // namespace

void zlevrgx(LevRegistry* reg, const double* cont, const int32_t* levels, double* row) {
  const LevModel* m = reg->model;
  // The current observation's row with as many columns as effects, effect
  // e's combination at column e (the usual model of an intercept and
  // continuous effects): every column is set once, none needs clearing.
  // Else (or where some combination is elsewhere) design_row builds it.
  if (cont == nullptr && levels == nullptr && (m->flags & kLevFullRank) == 0 && m->n_columns == m->n_effects) {
    const LevEffect* eff = m->effects;
    const LevCurrent* cur = m->current;
    int e = 0;
    while (e < m->n_effects && eff[e].first_column + cur[e].combo == e) {
      row[e] = cur[e].value;
      ++e;
    }
    if (e == m->n_effects) return;
  }
  design_row(reg, cont, levels, row);
}

int zlevscp(LevRegistry* reg, double* sscp, double weight, int n_extra, const double* extra) {
  LevModel* m = reg->model;
  const int p = m->n_columns;
  if ((m->flags & kLevFullRank) != 0) {
    std::vector<double> row(static_cast<size_t>(p) + n_extra);
    zlevrgx(reg, nullptr, nullptr, row.data());
    for (int k = 0; k < n_extra; ++k) row[p + k] = extra[k];
    zscp(row.data(), p + n_extra, weight, sscp);
    return 1;
  }
  for (int i = 0; i < m->n_effects; ++i) {
    const long ci = m->effects[i].first_column + m->current[i].combo;
    const double vi = m->current[i].value;
    for (int j = 0; j <= i; ++j) {
      const long cj = m->effects[j].first_column + m->current[j].combo;
      sscp[qor::lev::packed_index(ci, cj)] += weight * vi * m->current[j].value;
    }
  }
  for (int k = 0; k < n_extra; ++k) {
    for (int j = 0; j < m->n_effects; ++j) {
      const long cj = m->effects[j].first_column + m->current[j].combo;
      sscp[qor::lev::packed_index(p + k, cj)] += weight * extra[k] * m->current[j].value;
    }
    for (int l = 0; l <= k; ++l) sscp[qor::lev::packed_index(p + k, p + l)] += weight * extra[k] * extra[l];
  }
  return 1;
}
