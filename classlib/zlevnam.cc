// Parameter names and labels of design columns.
#include "classlib/zlevnam.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "classlib/zlevrgi.h"
#include "frame/services.h"
#include "frame/strings.h"

namespace {

using qor::lev::alloc_array;

// Gives design columns their names and labels, working in fixed-width fields padded with blanks
// rather than NUL-terminated strings. ParmName drives it: it turns the model's CLASS variables
// into level nodes and its continuous variables into name records, then points the record of a
// design column at the nodes and names that make it up. zmnprcl must run before zmname, because it
// rewrites the name and label in the shared level nodes and zmname joins what it finds there. The
// working records live in a temporary pool; just the finished strings are copied to the registry's
// own pool. The two dump routines print the same records to the log.
void blank(char* p, int n) { std::memset(p, ' ', static_cast<size_t>(n)); }
int trimmed(const char* p, int n) { return wzstrip(p, n); }
void put(char* field, int n, const char* text, int len) { vzmp(text, std::min(len, n), field, n); }

std::string option_text(const char* name) {
  int status = 0;
  const char* t = xoptcgt(name, &status);
  return status == 0 && t != nullptr ? std::string(t) : std::string();
}
// Folds just a to upper case, so b must be given in upper case already.
bool eq_nocase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}
// An option that can't be read comes back as empty text, which is not "V6", and so gives 32.
int default_max_name() { return eq_nocase(option_text("VALIDVARNAME"), "V6") ? 8 : 32; }

}  // namespace

void zmnconc(char* out, const char* a, const char* b, int olen, int alen, int blen) {
  // Both inputs are gathered in s before out is written, so out may be the same field as a or b.
  // zmname relies on this when it grows cname and qname in place.
  std::string s(a, static_cast<size_t>(trimmed(a, alen)));
  s.append(b, static_cast<size_t>(trimmed(b, blen)));
  put(out, olen, s.data(), static_cast<int>(s.size()));
}

void zmnlcon(char* out, const char* text, int olen, int tlen, const char* sep, int slen) {
  const int used = trimmed(out, olen);
  const int tl = trimmed(text, tlen);
  std::string s(out, static_cast<size_t>(used));
  // An empty side brings no separator, so a caller can start from a blank field and append in a
  // loop without a leading " * ".
  if (used > 0 && tl > 0) s.append(sep, static_cast<size_t>(slen));
  s.append(text, static_cast<size_t>(tl));
  put(out, olen, s.data(), static_cast<int>(s.size()));
}

void zmncomp(char* out, const char* a, const char* b, int olen, int alen, int blen) {
  std::string s;
  for (int i = 0; i < alen; ++i)
    if (a[i] != ' ') s += a[i];
  for (int i = 0; i < blen; ++i)
    if (b[i] != ' ') s += b[i];
  put(out, olen, s.data(), static_cast<int>(s.size()));
}

void zmnjust(const char* text, char* out) {
  int i = 0;
  while (i < 32 && text[i] == ' ') ++i;
  int j = 0;
  // Collecting in tmp lets out be the same field as text. Both loops stop at 32, so a text that
  // fills its field needs no NUL.
  char tmp[32];
  while (i < 32 && text[i] != '\0') tmp[j++] = text[i++];
  put(out, 32, tmp, j);
}

int zmzname(int, char* name, int length, int final) {
  if (final) return zname(name, length);
  int lead = 0;
  while (lead < length && name[lead] == ' ') ++lead;
  // The ranges overlap, hence memmove. For an all-blank name lead equals length, nothing moves and
  // the next line blanks the whole field.
  std::memmove(name, name + lead, static_cast<size_t>(length - lead));
  blank(name + length - lead, lead);
  for (int i = 0; i < length; ++i)
    if (name[i] == '\0') {
      // What follows a NUL is leftover, so it is blanked too; otherwise the trimmed length would
      // count it.
      blank(name + i, length - i);
      break;
    }
  const int n = trimmed(name, length);
  // A text starting with "E" is left alone because it can already start a name. The test is on
  // upper case: "1E5" counts as number-like and "1e5" does not.
  if (!eq_nocase(option_text("VALIDVARNAME"), "ANY") && n > 0 && name[0] != 'E') {
    bool numeric = true;
    for (int i = 0; i < n && numeric; ++i) numeric = std::strchr("1234567890.-+E", name[i]) != nullptr;
    if (numeric)
      for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) || c == '_' || c == '(') continue;
        // For example, "-1.5" becomes "N1D5", which keeps it apart from "1.5", which becomes
        // "1D5".
        name[i] = c == '+' ? 'P' : (c == '-' ? 'N' : (c == '.' ? 'D' : '_'));
      }
  }
  return n;
}

ClassInfo* zmnalcl(int n, HostMemHandler* pool) {
  auto* info = alloc_array<ClassInfo>(pool, n);
  for (int i = 0; i < n; ++i) {
    blank(info[i].name, 32);
    blank(info[i].work, 256);
    blank(info[i].label, 256);
    blank(info[i].text, 32);
    // Zero is a real setting, meaning no characters of the variable name, so the default needs a
    // value outside the valid range.
    info[i].cprefix = -1;
    info[i].lprefix = -1;
  }
  return info;
}

void zmnprcl(ClassInfo* info, int n) {
  const int dflt = default_max_name();
  for (int v = 0; v < n; ++v) {
    ClassInfo& ci = info[v];
    int maxlen = dflt;
    // A maximum outside 1 to dflt is ignored, so a record can shorten names but not exceed what
    // VALIDVARNAME allows.
    if (ci.max_name >= 1 && ci.max_name <= dflt) maxlen = ci.max_name;
    if (ci.numeric != 0) {
      // Only blanks shared by the labels go, so right-aligned numbers stay aligned: "  1" and "
      // 10" share one blank and become " 1" and "10". An entirely blank label gives b = 256 and is
      // left out of the minimum.
      int common = 256;
      for (ClassLevel* l = ci.levels; l != nullptr; l = l->next) {
        int b = 0;
        while (b < 256 && l->label[b] == ' ') ++b;
        if (b < 256) common = std::min(common, b);
      }
      if (common < 256 && common > 0)
        for (ClassLevel* l = ci.levels; l != nullptr; l = l->next) {
          std::memmove(l->label, l->label + common, static_cast<size_t>(256 - common));
          blank(l->label + 256 - common, common);
        }
    }
    const int name_len = trimmed(ci.name, 32);
    // The default leaves room for the formatted value, at least 2 characters. With maxlen 8, a
    // width of 4 leaves a prefix of 4, a width of 1 leaves 6, and a width of 8 or more leaves
    // none.
    int prefix = ci.cprefix >= 0 ? ci.cprefix : maxlen - std::min(std::max(ci.nfl, 2), maxlen);
    prefix = std::min(prefix, name_len);
    for (ClassLevel* l = ci.levels; l != nullptr; l = l->next) {
      // The level text is read from l->label, which is overwritten below with the combined label.
      // Run this once per set of nodes: a second run would take the combined label as the value
      // and prefix it again.
      const std::string value(l->label, static_cast<size_t>(trimmed(l->label, 256)));
      std::string pre(ci.label, static_cast<size_t>(trimmed(ci.label, 256)));
      if (ci.lprefix >= 0 && ci.lprefix < static_cast<int>(pre.size())) pre.resize(static_cast<size_t>(ci.lprefix));
      // With an empty prefix, as when lprefix is 0, the separator goes too and the label is the
      // bare value.
      std::string sep = pre.empty() ? std::string() : (ci.sepnv != nullptr ? std::string(ci.sepnv, static_cast<size_t>(ci.sepnv_length)) : " ");
      std::string val = value;
      const int s = static_cast<int>(sep.size());
      // Shares 256 characters between prefix and value. With a one-character separator, two long
      // texts are cut to 128 and 127; a label of 100 with a value of 200 keeps the label whole and
      // cuts the value to 155. An explicit lprefix skips this, and put then cuts the end of the
      // value.
      if (ci.lprefix == -1 && static_cast<int>(val.size() + pre.size()) + s > 256) {
        if (static_cast<int>(val.size()) > 128 - s && pre.size() > 128) {
          pre.resize(128);
          val.resize(static_cast<size_t>(128 - s));
        } else if (static_cast<int>(val.size()) > 128 - s) {
          val.resize(static_cast<size_t>(256 - s - static_cast<int>(pre.size())));
        } else {
          pre.resize(static_cast<size_t>(256 - s - static_cast<int>(val.size())));
        }
      }
      const std::string label = pre + sep + val;
      put(l->label, 256, label.data(), static_cast<int>(label.size()));
      // The name fragment: the start of the variable name and the value made name-like.
      char frag[32];
      put(frag, 32, value.data(), static_cast<int>(value.size()));
      // The value is converted before the prefix is attached, since the number test looks at the
      // whole text and would fail on "dose-1.5".
      zmzname(0, frag, 32, 0);
      // Within the longest name allowed, so that V6 level names fit 8.
      zmnconc(l->name, ci.name, frag, 32, prefix, 32);
      blank(l->name + maxlen, 32 - maxlen);
      // The host's rule comes last, on the joined and cut name, because the value may still hold
      // characters such as inner blanks that the number conversion leaves alone.
      zmzname(0, l->name, 32, 1);
    }
  }
}

// The level pointers are followed without a check, so a record must have n_levels 0 when a node is
// absent; ParmName sees to that.
void zmname(ParmRecord* parms, int n) {
  for (int k = 0; k < n; ++k) {
    ParmRecord& pr = parms[k];
    const std::string sep = pr.sepint != nullptr ? std::string(pr.sepint, static_cast<size_t>(pr.sepint_length)) : " * ";
    char cname[32], clabel[256], qname[32], qlabel[256];
    blank(cname, 32);
    blank(clabel, 256);
    blank(qname, 32);
    blank(qlabel, 256);
    for (int i = 0; i < pr.n_levels; ++i) {
      zmnconc(cname, cname, pr.levels[i]->name, 32, 32, 32);
      zmnlcon(clabel, pr.levels[i]->label, 256, 256, sep.data(), static_cast<int>(sep.size()));
    }
    int used = trimmed(cname, 32);
    const int m = pr.n_conts;
    for (int i = 0; i < m; ++i) {
      const ContName& c = *pr.conts[i];
      // Keeps one character back for each continuous name still to come, so a long one can't crowd
      // out the rest. With 20 characters used and three names, the first may take 32 - 20 - 2 =
      // 10. Since used starts at the CLASS part's length, both parts fit in 32 together, whichever
      // comes first.
      const int room = std::max(0, 32 - used - (m - i - 1));
      const int take = std::min(trimmed(c.name, 32), room);
      zmnconc(qname, qname, c.name, 32, 32, take);
      used += take;
      // A blank label is replaced by the name, except for a single continuous variable on its own,
      // whose label then stays blank.
      const bool use_label = trimmed(c.label, 256) > 0 || (m == 1 && pr.n_levels == 0);
      zmnlcon(qlabel, use_label ? c.label : c.name, 256, use_label ? 256 : 32, sep.data(), static_cast<int>(sep.size()));
    }
    if (pr.cont_first != 0) {
      zmnconc(pr.name, qname, cname, 32, 32, 32);
      put(pr.label, 256, qlabel, 256);
      zmnlcon(pr.label, clabel, 256, 256, sep.data(), static_cast<int>(sep.size()));
    } else {
      zmnconc(pr.name, cname, qname, 32, 32, 32);
      put(pr.label, 256, clabel, 256);
      zmnlcon(pr.label, qlabel, 256, 256, sep.data(), static_cast<int>(sep.size()));
    }
  }
}

void zmnsuff(ParmRecord* parms, int n, int maximum, const char* suffix, int slen, int mode) {
  const int maxlen = maximum >= 1 && maximum <= 32 ? maximum : default_max_name();
  for (int k = 0; k < n; ++k) {
    char* name = parms[k].name;
    blank(name + maxlen, 32 - maxlen);
    const int len = trimmed(name, 32);
    // Mode 0 appends where there is room and otherwise overwrites the tail: with a maximum of 8
    // and a two-character suffix, "dose" gets it at 4 and a full name at 6. Other modes replace
    // the last slen characters.
    const int at = mode == 0 ? std::min(len, maxlen - slen) : len - slen;
    // A suffix that doesn't fit leaves the name without one, though already cut to maxlen.
    if (at < 0) continue;
    std::memcpy(name + at, suffix, static_cast<size_t>(std::min(slen, 32 - at)));
  }
}

void zmnduef(const ParmRecord* parms, int n) {
  const std::string rule(51, '-');
  if (n > 1) {
    xpslog("%s", rule.c_str());
    xpslog("%s", "Name (func num,effect num,nways) -> vars -> levels");
    xpslog("%s", rule.c_str());
  }
  for (int k = 0; k < n; ++k) {
    const ParmRecord& p = parms[k];
    const std::string name(p.name, static_cast<size_t>(trimmed(p.name, 32)));
    // A column with both CLASS and continuous parts gets two lines, "CLASS:" and "QUANT:", under
    // the same name.
    if (p.n_levels > 0) {
      std::string line = "CLASS: " + name;
      char nums[64];
      std::snprintf(nums, sizeof nums, " (%5d,%5d,%5d) ->", p.function, p.effect, p.n_levels);
      line += nums;
      for (int i = 0; i < p.n_levels; ++i)
        line.append(1, ' ').append(p.levels[i]->owner->name, static_cast<size_t>(trimmed(p.levels[i]->owner->name, 32)));
      line += " ->";
      for (int i = 0; i < p.n_levels; ++i)
        line.append(1, ' ').append(p.levels[i]->value, static_cast<size_t>(trimmed(p.levels[i]->value, 32)));
      xpslog("%s", line.c_str());
    }
    if (p.n_conts > 0) {
      std::string line = "QUANT: " + name;
      char nums[64];
      std::snprintf(nums, sizeof nums, " (%5d,%5d,%5d) ->", p.function, p.effect, p.n_conts);
      line += nums;
      for (int i = 0; i < p.n_conts; ++i)
        line.append(1, ' ').append(p.conts[i]->name, static_cast<size_t>(trimmed(p.conts[i]->name, 32)));
      xpslog("%s", line.c_str());
    }
    const std::string sep = p.sepint != nullptr ? std::string(p.sepint, static_cast<size_t>(p.sepint_length)) : " * ";
    xpslog("sepint   = %s.", sep.c_str());
  }
  if (n > 1) xpslog("%s", rule.c_str());
}

void zmnducl(const ClassInfo* info, int n) {
  const std::string rule(51, '-');
  // The fields carry no NUL, so they are copied by their full width; the trailing blanks therefore
  // show before the closing full stop.
  auto text = [](const char* p, int len) { return std::string(p, static_cast<size_t>(len)); };
  for (int k = 0; k < n; ++k) {
    const ClassInfo& c = info[k];
    xpslog("%s", rule.c_str());
    xpslog("name     = %s.", text(c.name, 32).c_str());
    // zmnalcl leaves reflev zeroed rather than blank, so a NUL in front means that no reference
    // text was set.
    if (c.reflev[0] != '\0') xpslog("reflev   = %s.", text(c.reflev, 32).c_str());
    xpslog("label    = %s.", text(c.label, 256).c_str());
    xpslog("nfl      = %d.", c.nfl);
    xpslog("nflen    = %d.", c.nflen);
    xpslog("cprefix  = %d.", c.cprefix);
    xpslog("lprefix  = %d.", c.lprefix);
    xpslog("sepnv    = %s.", c.sepnv != nullptr ? text(c.sepnv, c.sepnv_length).c_str() : " ");
    xpslog("order    = %c.", c.order);
    xpslog("varnum   = %d.", c.varnum);
    xpslog("nclasses = %d.", c.nclasses);
    xpslog("classnum = %d.", c.classnum);
    xpslog("numeric  = %d.", c.numeric);
    for (const ClassLevel* l = c.levels; l != nullptr; l = l->next) {
      xpslog("%s", rule.c_str());
      xpslog("  class = %s.", text(l->value, 32).c_str());
      xpslog("  label = %s.", text(l->label, 256).c_str());
      xpslog("  freq  = %ld.", l->freq);
      xpslog("  next  = %p. ", static_cast<const void*>(l->next));
    }
  }
  xpslog("%s", rule.c_str());
}

void ParmName(LevRegistry* reg) {
  LevModel* m = reg->model;
  HostMemHandler* out_pool = reg->source->pool;
  // Holds the nodes, records and temporary tables, and is released in one go once the results are
  // copied out.
  HostMemHandler* pool = xmpoolc(0, 1024, 0);
  if (pool == nullptr) {
    xmemmsg(1024);
    xexit(kExitMemory, 0);
  }
  const bool full = (m->flags & kLevFullRank) != 0;
  const bool noint = (m->flags & kLevNoInt) != 0;
  // Full rank: a temporary table with one row of level indices per column.
  std::vector<int32_t*> saved(m->n_effects, nullptr);
  if (full) {
    for (int e = 0; e < m->n_effects; ++e) {
      LevEffect& eff = m->effects[e];
      if (eff.n_class == 0) continue;
      saved[e] = eff.combos;
      eff.combos = alloc_array<int32_t>(pool, static_cast<size_t>(eff.n_columns) * eff.n_class);
      for (int col = 0; col < eff.n_columns; ++col) {
        int32_t* row = eff.combos + static_cast<size_t>(col) * eff.n_class;
        // Splits the column number into digits, the last crossed variable fastest and the nested
        // ones slowest, the layout zlevpar writes. For crossed variables of 3 and 4 levels the
        // radices are 2 and 3, so column 4 gives 1 for the second and 1 for the first.
        long rest = col;
        for (int i = eff.n_crossed - 1; i >= 0; --i) {
          const int nl = m->class_vars[eff.crossed[i]].n_levels;
          // Must agree with full_rank_columns, which sets n_columns. A one-level variable would
          // give radix 0 here, but its effect then has no columns and the loop doesn't run.
          const int radix = (e == 0 && noint && i == 0) ? nl : nl - 1;
          row[i] = static_cast<int32_t>(rest % radix);
          rest /= radix;
        }
        for (int i = eff.n_nested - 1; i >= 0; --i) {
          const int radix = m->class_vars[eff.nested[i]].n_levels;
          row[eff.n_crossed + i] = static_cast<int32_t>(rest % radix);
          rest /= radix;
        }
      }
    }
  }
  // Class records and their level nodes, indexed by level.
  ClassInfo* info = zmnalcl(m->n_class, pool);
  std::vector<std::vector<ClassLevel*>> by_level(m->n_class);
  for (int k = 0; k < m->n_class; ++k) {
    const LevVar& v = m->class_vars[k];
    ClassInfo& ci = info[k];
    put(ci.name, 32, v.desc->name, v.desc->name_length);
    if (v.desc->label_length > 0)
      put(ci.label, 256, v.desc->label, v.desc->label_length);
    else
      put(ci.label, 256, v.desc->name, v.desc->name_length);
    ci.nfl = v.desc->width;
    // Zero in the variable's record means not given and becomes -1, so an explicit prefix of no
    // characters can't be requested this way.
    ci.cprefix = v.name_prefix != 0 ? v.name_prefix : -1;
    ci.lprefix = v.label_prefix != 0 ? v.label_prefix : -1;
    ci.order = v.order;
    ci.varnum = static_cast<int16_t>(v.desc->number);
    ci.nclasses = v.n_levels;
    ci.classnum = k;
    const int n = v.n_levels;
    const int r = v.ref_level;
    const bool listed = v.coding == kLevEffectCoding || v.coding == kLevReference;
    std::vector<ClassLevel*> nodes(n);
    for (int i = 0; i < n; ++i) {
      nodes[i] = alloc_array<ClassLevel>(pool, 1);
      nodes[i]->owner = &ci;
      blank(nodes[i]->value, 32);
      blank(nodes[i]->label, 256);
      blank(nodes[i]->name, 32);
    }
    by_level[k].assign(n, nullptr);
    for (int i = 0; i < n; ++i) {
      // Node i: codings 0 and 2 list the levels with the reference level last.
      int level = i;
      // With 4 levels and reference level 1, nodes 0 to 3 stand for levels 0, 2, 3 and 1. That is
      // the order in which zlevflr assigns columns to the non-reference levels.
      if (listed && r >= 0 && r < n) level = i < n - 1 ? (i < r ? i : i + 1) : r;
      if (listed) {
        put(nodes[i]->value, 32, v.levels + 16 * level, 16);
        put(nodes[i]->label, 256, v.levels + 16 * level, 16);
      } else {
        char buf[16];
        // Other codings have columns that belong to no single level, so they are numbered instead.
        // Under polynomial coding "P1" is the first power, "P2" the second.
        const int len = std::snprintf(buf, sizeof buf, "P%d", i + 1);
        put(nodes[i]->value, 32, buf, len);
        put(nodes[i]->label, 256, buf, len);
      }
      if (i + 1 < n) nodes[i]->next = nodes[i + 1];
      // A full-rank table indexes nodes; a combination table indexes levels.
      if (full || !listed)
        by_level[k][i] = nodes[i];
      else
        by_level[k][level] = nodes[i];
    }
    ci.levels = n > 0 ? nodes[0] : nullptr;
  }
  // The parameter records point into this vector, so it must keep its size until zmname has run.
  std::vector<ContName> conts(m->n_cont);
  for (int k = 0; k < m->n_cont; ++k) {
    const HostVarDescriptor* d = m->cont_vars[k].desc;
    put(conts[k].name, 32, d->name, d->name_length);
    if (d->label_length > 0)
      put(conts[k].label, 256, d->label, d->label_length);
    else
      put(conts[k].label, 256, d->name, d->name_length);
  }
  const int ncol = m->n_columns;
  const int max_name = default_max_name();
  auto* parms = alloc_array<ParmRecord>(pool, ncol);
  for (int e = 0; e < m->n_effects; ++e) {
    const LevEffect& eff = m->effects[e];
    for (int c = 0; c < eff.n_columns; ++c) {
      ParmRecord& pr = parms[eff.first_column + c];
      blank(pr.name, 32);
      blank(pr.label, 256);
      pr.effect = e;
      pr.n_levels = eff.n_class;
      pr.levels = alloc_array<ClassLevel*>(pool, eff.n_class);
      for (int i = 0; i < eff.n_class && eff.combos != nullptr; ++i) {
        // A row lists the crossed variables first and then the nested ones, the same order as
        // class_vars.
        const int level = eff.combos[static_cast<size_t>(c) * eff.n_class + i];
        const auto& nodes = by_level[eff.class_vars[i]];
        pr.levels[i] = level >= 0 && level < static_cast<int>(nodes.size()) ? nodes[level] : nullptr;
      }
      // Without a table, or with an index that has no node, the whole CLASS part is dropped, so
      // zmname never meets a null node.
      if (eff.combos == nullptr) pr.n_levels = 0;
      for (int i = 0; i < pr.n_levels; ++i)
        if (pr.levels[i] == nullptr) pr.n_levels = 0;
      pr.n_conts = eff.n_cont;
      pr.conts = alloc_array<ContName*>(pool, eff.n_cont);
      for (int i = 0; i < eff.n_cont; ++i) pr.conts[i] = &conts[eff.cont[i]];
    }
  }
  zmnprcl(info, m->n_class);
  zmname(parms, ncol);
  m->parm_names = alloc_array<char*>(out_pool, ncol);
  m->parm_labels = alloc_array<char*>(out_pool, ncol);
  for (int c = 0; c < ncol; ++c) {
    const bool intercept = c == 0 && !noint;
    const char* name = intercept ? "Intercept" : parms[c].name;
    const char* label = intercept ? "Intercept" : parms[c].label;
    // zmname joins up to 32 characters whatever the option says, so the limit of 8 under V6 is
    // applied to the joined name here.
    const int nl = intercept ? 9 : std::min(trimmed(name, 32), max_name);
    const int ll = intercept ? 9 : trimmed(label, 256);
    // The extra byte is the terminating NUL: it comes from the zeroed allocation, as memcpy copies
    // the text alone.
    m->parm_names[c] = alloc_array<char>(out_pool, static_cast<size_t>(nl) + 1);
    std::memcpy(m->parm_names[c], name, static_cast<size_t>(nl));
    m->parm_labels[c] = alloc_array<char>(out_pool, static_cast<size_t>(ll) + 1);
    std::memcpy(m->parm_labels[c], label, static_cast<size_t>(ll));
  }
  xmpoold(pool);
  if (full)
    for (int e = 0; e < m->n_effects; ++e)
      if (m->effects[e].n_class != 0) m->effects[e].combos = saved[e];
}
