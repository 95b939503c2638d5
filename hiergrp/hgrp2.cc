// The options step of HIERGRP: reads the parsed procedure statement into
// HgrpControl (option values and defaults, the method and its joining
// engine, the consistency checks with their messages), lays out an
// observation row, defines the OUTTREE= data set and the read list of the
// input data set. Every check raises the run code and logs its message; the
// run ends once, after all checks, with the largest code, so the user sees
// every complaint at once.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/xsparse.h"
#include "frame/xinit.h"
#include "frame/zbugi.h"
#include "hiergrp/hgrpint.h"
#include "frame/dsserv.h"

namespace {

// PROC statement flags and slots.
enum : int {
  kFlagSimple = 1, kFlagNoprint = 2, kFlagStandard = 3, kFlagNoeigen = 4, kFlagNotie = 5, kFlagNoid = 7,
  kFlagNonorm = 8, kFlagNosquare = 9, kFlagPseudo = 10, kFlagCcc = 11, kFlagRsquare = 12, kFlagRmsstd = 13,
  kFlagHybrid = 20, kFlagHybrid2 = 21, kFlagAll = 63,
};
enum : int {
  // List statements and valued options share one numbering, since both kinds index the same slots
  // array; the boolean options above are a separate series, read through stmt_flag.
  kListBy = 0, kListVar = 1, kListRmsstd = 2, kListCopy = 4, kListFreq = 5, kListId = 7,
  kSlotData = 11, kSlotTree = 12, kSlotNorm = 20, kSlotPrint = 21, kSlotK = 22, kSlotBeta = 23, kSlotTrim = 24,
  kSlotDim = 25, kSlotPenalty = 26, kSlotPwss = 27, kSlotMode = 28, kSlotR = 29, kSlotMethod = 30,
};

// Ordered by method code, which starts at 1, so a message picks its name with kMethodNames[m - 1].
const char* const kMethodNames[11] = {"AVERAGE", "CENTROID", "COMPLETE", "DENSITY", "EML", "FLEXIBLE",
                                      "MCQUITTY", "MEDIAN", "SINGLE", "TWOSTAGE", "WARD"};

// Keeps the larger of the old and new codes, so a later, milder complaint can't lower the code the
// run ends with.
void raise(HgrpControl* c, int code) { c->runrc = std::max(c->runrc, code); }

// Tells an option that was written from one left out, whatever its value: BETA=0 counts as given
// and so doesn't fall back to -0.25.
bool given(const ParsedStatement* p, int slot) { return p->slots[slot].state != 0; }
double number(const ParsedStatement* p, int slot) { return slot_number(p->slots[slot]); }

// The variables of a list statement (16-bit numbers) and their count.
int16_t list_count(const ParsedStatement* p, int slot) {
  // The kind test makes a slot that holds no variable list count as empty, so callers need no
  // separate check before asking for the count.
  return p->slots[slot].kind == kSlotVariables ? slot_count(p->slots[slot]) : 0;
}
// The pointer is returned unchecked; callers look at list_count first, or pass it to copy_list,
// which doesn't touch it when the count is 0.
const int16_t* list_of(const ParsedStatement* p, int slot) {
  return static_cast<const int16_t*>(p->slots[slot].list);
}

// A failed lookup gives nullptr, and callers then skip the variable or fall back to a default such
// as numeric, 8 bytes.
HostVarDescriptor* describe(void* ds, int var) {
  void* d = nullptr;
  if (xvname(ds, var, &d) != 0) return nullptr;
  return static_cast<HostVarDescriptor*>(d);
}

// A failed allocation doesn't end the run here: it logs the message, raises the memory code and
// returns nullptr. The caller must test the pointer before using it, and the run ends at a later
// check of runrc.
void* run_alloc(HgrpControl* c, size_t bytes) {
  void* p = vmalcp_handler(v_global_gcb_anchor->task_handler, bytes, 2);
  if (p == nullptr) {
    xmemmsg(static_cast<double>(bytes) + 20000);
    raise(c, kExitMemory);
  }
  return p;
}

// Defines one output variable of the tree: label > 0 takes the text of
// message (303, label).
void putd(void* writelist, HostVarDescriptor* desc, const char* name, int namelen, int type, int length, int label,
          void* buffer) {
  if (namelen < 0) namelen = static_cast<int>(std::strlen(name));
  desc->name = name;
  desc->name_length = static_cast<int16_t>(namelen);
  desc->type = static_cast<uint8_t>(type);
  desc->length = length;
  desc->width = 0;
  desc->format[0] = '\0';
  // The label argument has three cases: above 0 it is a message number, 0 leaves the label already
  // in desc alone, and below 0 clears it. Because desc is reused from call to call, a variable
  // without a label has to pass a negative number.
  if (label > 0) {
    const char* text = nullptr;
    int len = 0;
    if (wkread(kSet, label, &text, &len) == 0 && text != nullptr) {
      desc->label = text;
      desc->label_length = static_cast<int16_t>(len);
    }
  } else if (label == 0) {
    // keeps the label of an earlier call
  } else {
    desc->label = "";
    desc->label_length = 0;
  }
  const int rc = xvputd(writelist, desc, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

// Compares all 8 bytes after padding t with blanks, so "COV" matches neither "UCOV" nor a longer
// type starting with COV. t must have at most 8 characters, the size of the buffer.
bool type_is(const DataSetDescription& d, const char* t) {
  char padded[8];
  std::memset(padded, ' ', 8);
  std::memcpy(padded, t, std::strlen(t));
  return std::memcmp(d.type, padded, 8) == 0;
}

// Looks up a variable of the data set by name; 0 when absent.
int16_t find_var(void* ds, const char* name) {
  // 0 can stand for "absent" because variable numbers start at 1, as the loop over the data set in
  // hgrp2 shows.
  int number = 0;
  if (xvfind(ds, name, -1, &number, 0) != 0) return 0;
  return static_cast<int16_t>(number);
}

// At least one element is allocated, so an empty list still gets a real pointer and nullptr means
// that memory ran out.
int16_t* copy_list(HgrpControl* c, const int16_t* from, int n) {
  auto* p = static_cast<int16_t*>(run_alloc(c, sizeof(int16_t) * static_cast<size_t>(std::max(n, 1))));
  if (p != nullptr && n > 0) std::memcpy(p, from, sizeof(int16_t) * static_cast<size_t>(n));
  return p;
}

// Hands out byte offsets within a row, with the coordinates first, then the fields. A field this
// run doesn't need gets -1, which must not be used as an offset. The engine, density, hybrid,
// namelen, idlen and copylen settings must be final before this runs. For 3 coordinates with entry
// 4, no density, no ID and no COPY, off_wss is 24, off_ncl 112, off_obsno 116, off_name 120, and
// reclen is 128.
void row_layout(HgrpControl* c) {
  int32_t off = c->coords ? 8 * c->nvar : 0;
  auto take = [&](bool present, int bytes) {
    if (!present) return -1;
    const int32_t at = off;
    off += bytes;
    return at;
  };
  // The frequency of a row as the density estimate weighs its neighbours
  // (K= or R=): a frequency counts as that many repeated observations.
  c->off_kfreq = take(c->density != 0 && c->freqvar > 0, 8);
  c->off_wss = take(true, 8);
  // The density engine keeps each cluster's local density, the hybrid runs
  // included (they have no K= or R= density of the observations).
  c->off_ldens = take(c->density != 0 || c->hybrid != 0, 8);
  c->off_gdens = take(c->density != 0, 8);
  c->off_psf = take(true, 8);
  c->off_pst2 = take(true, 8);
  c->off_dist = take(c->entry == 4, 8);
  c->off_bss = take(true, 8);
  c->off_height = take(true, 8);
  c->off_pooledwss = take(true, 8);
  c->off_ersq = take(true, 8);
  c->off_ccc = take(true, 8);
  c->off_emlll = take(c->entry == 4, 8);
  c->off_emllr = take(c->entry == 4, 8);
  // The 8-byte fields come before this point and the two 4-byte counters follow as a pair, which
  // keeps them all aligned. The fields of variable length come last, so that an odd length can't
  // shift a number.
  c->off_ncl = take(true, 4);
  c->off_obsno = take(true, 4);
  c->off_name = take(true, c->namelen);
  c->off_id = take(true, c->idlen);
  c->off_copy = take(true, c->copylen);
  // Rounds the length up to a multiple of 8, so 133 becomes 136, and rows laid end to end keep
  // their doubles aligned.
  c->reclen = (off + 7) / 8 * 8;
}

// Sets the output values to missing, so a statistic that isn't computed for a row shows as missing
// rather than as leftover storage.
void reset_tree_values(HgrpControl* c) {
  const double m = qor_missing_value('.');
  for (double* v : {&c->out_ncl, &c->out_height, &c->out_rsq, &c->out_sprsq, &c->out_dist, &c->out_lnlr,
                    &c->out_ersq, &c->out_ratio, &c->out_logr, &c->out_ccc, &c->out_avlink, &c->out_rmsstd,
                    &c->out_dens, &c->out_mode, &c->out_psf, &c->out_pst2, &c->out_loglik, &c->out_gdens,
                    &c->out_ldens})
    *v = m;
}

// Label of _HEIGHT_: 50 + method, 50 for WARD without normalisation.
int height_label(const HgrpControl* c) {
  if (c->method == kWard && !c->normflag) return 50;
  return 50 + c->method;
}

// Does nothing without an OUTTREE= data set. It hands the addresses of the row buffer, the parent
// buffer and the out_ fields to the write list, so those must be allocated and stay in place. The
// variable names must also have been filled in before the call.
void define_tree(HgrpControl* c, bool inputIsTree) {
  if (c->treeset == nullptr) return;
  DataSetCountedText label{};
  const char* text = nullptr;
  int len = 0;
  if (wkread(kSet, c->method, &text, &len) == 0 && text != nullptr) {
    label.length = static_cast<uint16_t>(std::min(len, 255));
    std::memcpy(label.text, text, label.length);
  }
  xoinfo(c->treeset, kDsItemSetLabel, &label);
  xoinfo(c->treeset, kDsItemSetType, const_cast<char*>("TREE    "));
  // Besides the BY, VAR and COPY variables, the code below defines at most 19 more (entry 4 with
  // EML, a density and an ID), which stays under the 22 added here. Count again when adding a tree
  // variable.
  int rc = xvputi(c->treeset, c->nby + c->nvar + c->ncopy + 22, 0x20, &c->writelist);
  if (rc < 0) qor_service_failed(rc);
  // For a TREE input the label, type and write list are set up but no variables are defined. The
  // caller has already raised an error code, so the run ends before a row is written.
  if (inputIsTree) return;
  if (c->nby > 0) {
    rc = xvputcv(c->writelist, c->dataset, c->bylist, c->nby, 0);
    if (rc < 0) qor_service_failed(rc);
  }
  // This one descriptor is reused by the putd calls for the tree's own variables; putd resets
  // name, type, length, width and format each time, but the label only as its argument says.
  HostVarDescriptor d{};
  xvnamei(&d);
  void* wl = c->writelist;
  putd(wl, &d, "_NAME_", -1, 2, c->namelen, 42, c->rowbuf + c->off_name);
  putd(wl, &d, "_PARENT_", -1, 2, c->namelen, 43, c->parentbuf);
  putd(wl, &d, "_NCL_", -1, 1, 8, 44, &c->out_ncl);
  putd(wl, &d, "_FREQ_", -1, 1, 8, 45, &c->freq);
  putd(wl, &d, "_HEIGHT_", -1, 1, 8, height_label(c), &c->out_height);
  if (c->sqstats) {
    putd(wl, &d, "_RMSSTD_", -1, 1, 8, 70, &c->out_rmsstd);
    putd(wl, &d, "_SPRSQ_", -1, 1, 8, 71, &c->out_sprsq);
    putd(wl, &d, "_RSQ_", -1, 1, 8, 72, &c->out_rsq);
    putd(wl, &d, "_PSF_", -1, 1, 8, 73, &c->out_psf);
    putd(wl, &d, "_PST2_", -1, 1, 8, 74, &c->out_pst2);
  }
  if (c->coords) {
    putd(wl, &d, "_ERSQ_", -1, 1, 8, 75, &c->out_ersq);
    putd(wl, &d, "_RATIO_", -1, 1, 8, 75, &c->out_ratio);
    // The -1 clears the label, which would otherwise carry over from _RATIO_ in the shared
    // descriptor.
    putd(wl, &d, "_LOGR_", -1, 1, 8, -1, &c->out_logr);
    putd(wl, &d, "_CCC_", -1, 1, 8, 76, &c->out_ccc);
    for (int j = 0; j < c->nvar; ++j) {
      HostVarDescriptor* v = describe(c->dataset, c->varlist[j]);
      // Each analysis variable gets a fresh descriptor, and putd is called with label 0 so that
      // the input variable's own label is kept. With the shared descriptor, an unlabelled variable
      // would inherit the label of _CCC_.
      HostVarDescriptor nd{};
      xvnamei(&nd);
      if (v != nullptr && v->label_length > 0) {
        nd.label = v->label;
        nd.label_length = v->label_length;
      }
      putd(wl, &nd, c->varnames[j], -1, 1, 8, 0, row_coords(c->rowbuf) + j);
    }
  }
  if (c->entry == 4) {
    putd(wl, &d, "_DIST_", -1, 1, 8, 77, &c->out_dist);
    putd(wl, &d, "_AVLINK_", -1, 1, 8, 78, &c->out_avlink);
    if (c->method == kEml) putd(wl, &d, "_LNLR_", -1, 1, 8, 79, &c->out_lnlr);
  }
  if (c->density || c->hybrid) putd(wl, &d, "_DENS_", -1, 1, 8, 80, &c->out_dens);
  if (c->entry == 6) putd(wl, &d, "_MODE_", -1, 1, 8, c->method == kTwostage ? 81 : 82, &c->out_mode);
  if (c->idvar > 0) {
    HostVarDescriptor* v = describe(c->dataset, c->idvar);
    if (v != nullptr) {
      // Copying the whole descriptor carries over the input variable's name, type, length, format
      // and label, which putd would partly overwrite.
      HostVarDescriptor nd = *v;
      rc = xvputd(wl, &nd, 0, c->rowbuf + c->off_id, 0, 0, 0);
      if (rc < 0) qor_service_failed(rc);
    }
  }
  for (int j = 0; j < c->ncopy; ++j) {
    HostVarDescriptor* v = describe(c->dataset, c->copylist[j]);
    if (v == nullptr) continue;
    HostVarDescriptor nd = *v;
    rc = xvputd(wl, &nd, 0, c->rowbuf + c->off_copy + c->copyoffs[j], 0, 0, 0);
    if (rc < 0) qor_service_failed(rc);
  }
  rc = xvpute(wl);
  if (rc < 0) qor_service_failed(rc);
}

// Binds each input variable to the place where its value is wanted, so reading an observation
// fills the row buffer directly. It runs with runrc at 0, which means that the allocations behind
// these addresses succeeded.
void define_reads(HgrpControl* c) {
  int rc = xvgeti(c->dataset, c->nvar + c->ncopy + 6, &c->readlist);
  if (rc < 0) qor_service_failed(rc);
  for (int j = 0; j < c->nvar; ++j) {
    // Coordinates go to the front of the row itself. A row of a distance matrix is not part of the
    // cluster's record, so it goes to distvec instead.
    double* dest = c->coords ? row_coords(c->rowbuf) + j : c->distvec + j;
    rc = xvgetd(c->readlist, c->varlist[j], dest, 0, 8, 8, 0, 0);
    if (rc < 0) qor_service_failed(rc);
  }
  if (c->rmsstdvar > 0) xvgetd(c->readlist, c->rmsstdvar, &c->rmsstdval, 0, 8, 8, 0, 0);
  for (int j = 0; j < c->ncopy; ++j) {
    HostVarDescriptor* v = describe(c->dataset, c->copylist[j]);
    if (v == nullptr) continue;
    // Reads v->length bytes, the same length by which step 17 advanced the offsets, so
    // neighbouring COPY values don't overlap.
    xvgetd(c->readlist, c->copylist[j], c->rowbuf + c->off_copy + c->copyoffs[j], 0, v->length, 8, 0, 0);
  }
  if (c->freqvar > 0) xvgetd(c->readlist, c->freqvar, &c->freq, 0, 8, 8, 0, 0);
  if (c->idvar > 0) {
    // The ID is read twice: at its stored length for the tree's copy of the variable, and at
    // namelen into the name field that supplies _NAME_.
    xvgetd(c->readlist, c->idvar, c->rowbuf + c->off_id, 0, c->idlen, 8, 0, 0);
    xvgetd(c->readlist, c->idvar, c->rowbuf + c->off_name, 0, c->namelen, 4, 0, 0);
  }
  rc = xvgete(c->readlist);
  if (rc < 0) qor_service_failed(rc);
}

}  // namespace

// The steps depend on their order: the data set type decides coords, coords and the method decide
// the engine, and the engine and lengths decide the row layout. Most complaints just raise runrc
// and go on. The run ends early when there is no input data set, when the row block or name table
// can't be allocated, or when the data set isn't ready.
void hgrp2() {
  HgrpControl* c = hgrp();
  ModuleContext* ctx = qor_module_context();
  const auto* p = static_cast<const ParsedStatement*>(ctx->stmt_list);

  // 1. Booleans.
  c->runrc = 0;
  c->simplestat = stmt_flag(p, kFlagSimple);
  c->print = !stmt_flag(p, kFlagNoprint);
  if (c->print) xppage(0);
  c->standard = stmt_flag(p, kFlagStandard);
  c->eigen = !stmt_flag(p, kFlagNoeigen);
  c->printid = !stmt_flag(p, kFlagNoid);
  c->normflag = !stmt_flag(p, kFlagNonorm);
  c->nosquare = stmt_flag(p, kFlagNosquare);
  c->pseudo = stmt_flag(p, kFlagPseudo);
  c->ccc = stmt_flag(p, kFlagCcc);
  c->rsquare = stmt_flag(p, kFlagRsquare);
  c->rmsstd = stmt_flag(p, kFlagRmsstd);
  // When both hybrid flags are set, the first one wins.
  c->hybrid = stmt_flag(p, kFlagHybrid) ? 1 : (stmt_flag(p, kFlagHybrid2) ? 2 : 0);
  c->kdbucket = zbugi("zkdbucket");
  c->sizeswitch = zbugi("hgrpsize");

  // 2. The input data set and its type.
  c->dataset = slot_handle(p->slots[kSlotData]) != 0 ? p->slots[kSlotData].list : nullptr;
  // Ends at once instead of collecting more messages, because every later step asks this data set
  // for something.
  if (c->dataset == nullptr) {
    xpmlog(kSet, 15);
    xexit(kExitStatement, 0);
  }
  DataSetDescription desc{};
  xoinfo(c->dataset, kDsItemDescription, &desc);
  bool inputIsTree = false;
  for (const char* t : {"CORR", "COV", "SSCP", "ACE", "FACTOR", "EST", "UCORR", "UCOV"})
    if (type_is(desc, t)) {
      xpmlog(kSet, 19, t);
      raise(c, kExitStatement);
    }
  if (type_is(desc, "TREE")) {
    DataSetCountedText name{};
    xoinfo(c->dataset, kDsItemMember, &name);
    xpmlog(kSet, 18, static_cast<int>(name.length), name.text);
    raise(c, kExitStatement);
    inputIsTree = true;
  }
  // Any type other than these two counts as coordinates, including the types rejected above, so
  // the remaining checks can still run on them.
  c->adjacent = type_is(desc, "ADJACENT");
  c->distance = type_is(desc, "DISTANCE");
  c->coords = !c->adjacent && !c->distance;

  // 3. OUTTREE= and BY.
  c->treeset = slot_handle(p->slots[kSlotTree]) != 0 ? p->slots[kSlotTree].list : nullptr;
  c->nby = list_count(p, kListBy);
  c->bylist = copy_list(c, list_of(p, kListBy), c->nby);

  // 4. RMSSTD, COPY, FREQ, ID, with _RMSSTD_ and _FREQ_ of the data set.
  auto numeric_or_complain = [&](int16_t var, const char* name) {
    HostVarDescriptor* v = describe(c->dataset, var);
    if (v != nullptr && v->type != 1) {
      // The 0 returned after this message makes the variable count as absent, so it is never bound
      // as a number.
      xpmlog(kSet, 17, name);
      raise(c, kExitStatement);
      return static_cast<int16_t>(0);
    }
    return var;
  };
  c->rmsstdvar = list_count(p, kListRmsstd) > 0 ? list_of(p, kListRmsstd)[0] : 0;
  // The data set's own _RMSSTD_ is looked for just when the statement names no variable; _FREQ_ is
  // treated the same way below.
  if (c->rmsstdvar == 0) {
    const int16_t v = find_var(c->dataset, "_RMSSTD_");
    if (v > 0) c->rmsstdvar = numeric_or_complain(v, "_RMSSTD_");
  }
  c->ncopy = list_count(p, kListCopy);
  c->copylist = copy_list(c, list_of(p, kListCopy), c->ncopy);
  c->freqvar = list_count(p, kListFreq) > 0 ? list_of(p, kListFreq)[0] : 0;
  if (c->freqvar == 0) {
    const int16_t v = find_var(c->dataset, "_FREQ_");
    if (v > 0) c->freqvar = numeric_or_complain(v, "_FREQ_");
  }
  c->idvar = list_count(p, kListId) > 0 ? list_of(p, kListId)[0] : 0;

  // 5. VAR list, or every numeric variable not used otherwise.
  if (list_count(p, kListVar) > 0) {
    c->nvar = list_count(p, kListVar);
    c->varlist = copy_list(c, list_of(p, kListVar), c->nvar);
  } else {
    int32_t nvars = 0;
    xoinfo(c->dataset, kDsItemNvars, &nvars);
    // Sized for every variable in the data set, an upper bound for the numeric ones that the loop
    // keeps.
    c->varlist = static_cast<int16_t*>(run_alloc(c, sizeof(int16_t) * static_cast<size_t>(std::max(nvars, 1))));
    c->nvar = 0;
    for (int v = 1; v <= nvars && c->varlist != nullptr; ++v) {
      HostVarDescriptor* d = describe(c->dataset, v);
      if (d == nullptr || d->type != 1) continue;
      // A variable with another role is left out of the analysis; without this, an automatically
      // found _FREQ_ would be clustered on as if it were a coordinate.
      bool used = v == c->rmsstdvar || v == c->freqvar || v == c->idvar;
      for (int k = 0; k < c->nby && !used; ++k) used = c->bylist[k] == v;
      for (int k = 0; k < c->ncopy && !used; ++k) used = c->copylist[k] == v;
      if (!used) c->varlist[c->nvar++] = static_cast<int16_t>(v);
    }
  }
  xvsele(c->dataset);

  // 6. Values.
  c->printlev = given(p, kSlotPrint) ? static_cast<int32_t>(number(p, kSlotPrint)) : -1;
  if (!c->print) c->printlev = 0;
  c->kval = given(p, kSlotK) ? number(p, kSlotK) : 0;
  c->rval = given(p, kSlotR) ? number(p, kSlotR) : 0;
  c->density = c->kval > 0 || c->rval > 0;
  c->nmode = given(p, kSlotMode) ? static_cast<int32_t>(number(p, kSlotMode)) : 0;
  // Without MODE=, or with MODE=0, the value follows K= cut to a whole number, so K=8 gives 8;
  // without K= it is 2.
  if (c->nmode == 0) c->nmode = c->kval > 0 ? static_cast<int32_t>(c->kval) : 2;
  c->beta = given(p, kSlotBeta) ? number(p, kSlotBeta) : -0.25;
  c->trim = given(p, kSlotTrim) ? number(p, kSlotTrim) : 0;
  // TRIM= may be a percentage or a fraction: 5 becomes 0.05, while 0.05 stays as it is. The value
  // 1 counts as a percentage and becomes 0.01.
  if (c->trim >= 1) c->trim /= 100;
  c->dim = given(p, kSlotDim) ? static_cast<int32_t>(number(p, kSlotDim)) : (c->coords ? c->nvar : 1);
  c->penalty = given(p, kSlotPenalty) ? number(p, kSlotPenalty) : 2;
  c->priorwss = given(p, kSlotPwss) ? number(p, kSlotPwss) : qor_missing_value('.');
  // -1 means not given; the default depends on the engine and is filled in at step 10.
  c->norm = given(p, kSlotNorm) ? number(p, kSlotNorm) : -1;

  // 7. Method.
  if (given(p, kSlotMethod)) {
    c->method = static_cast<int32_t>(number(p, kSlotMethod));
  } else if (given(p, kSlotBeta)) {
    c->method = kFlexible;
  } else if (given(p, kSlotMode)) {
    c->method = kDensity;
  } else if ((c->kval > 0 || c->rval > 0) && !(c->trim > 0)) {
    c->method = kDensity;
  } else {
    xpmlog(kSet, 20);
    raise(c, kExitStatements);
    c->method = kAverage;
  }
  const int m = c->method;
  const bool wca = m == kWard || m == kCentroid || m == kAverage;

  // 8. Derived flags.
  c->sqstats = c->coords || wca;
  c->tiecheck = !stmt_flag(p, kFlagNotie);
  if (m == kWard) {
    if (c->coords && c->nosquare) c->normflag = 0;
    // WARD accepts no NORM= other than 1: NORM=100 is replaced by 1 with a message. The unset
    // value -1 passes through silently and becomes 1 in step 10.
    if (c->norm > 0 && c->norm != 1) {
      c->norm = 1;
      xpmlog(kSet, 40);
    }
  }

  // 9. Engine.
  if (m == kDensity || m == kTwostage) c->entry = 6;
  else if (!c->coords || c->nosquare) c->entry = 5;
  else if (wca || m == kEml) c->entry = 4;
  else c->entry = 5;

  // 10. Squaring, distance matrix, neighbour file, NORM= default.
  c->squared = c->hybrid ? 1 : (!c->nosquare && (wca || m == kMedian));
  c->usedist7 = c->coords && (c->entry == 5 || c->hybrid);
  c->nghfile = (c->density && c->entry == 6) || zbugi("hgrpngh") != 0;
  // Must follow the choice of engine: the default is 100 for the density methods and 1 for the
  // others. A NORM= of 0 or less also gets the default.
  if (!(c->norm > 0)) c->norm = c->entry == 6 ? 100 : 1;

  // 11. ID and COPY lengths.
  if (c->idvar > 0) {
    xffile(c->dataset, 70, &c->idvar, 1);
    HostVarDescriptor* v = describe(c->dataset, c->idvar);
    c->idtype = v != nullptr ? v->type : 1;
    c->idlen = v != nullptr ? v->length : 8;
    // The name must hold the displayed ID, so the wider of the two widths is used. With neither, a
    // character ID takes its stored length and a numeric one 12; the result is then kept between 8
    // and 32767. A character ID of length 20 without a width gives 20, and a width of 5 gives 8.
    const int width = v != nullptr ? std::max(v->width, v->format_width) : 8;
    c->namelen = std::max(8, std::min(width > 0 ? width : (c->idtype == 2 ? c->idlen : 12), 32767));
  } else {
    c->idlen = 0;
    c->namelen = 8;
  }
  c->copylen = 0;

  // 12. Distance data.
  if (!c->coords) {
    // Options that make no sense for distances are logged without raising the run code, and the
    // statistics among them are switched off. EML is the exception: it can't run on distances, so
    // it raises an error.
    if (c->simplestat) xpmlog(kSet, 21);
    if (c->standard) xpmlog(kSet, 22);
    if (c->ccc) {
      xpmlog(kSet, 23);
      c->ccc = 0;
    }
    if (!c->sqstats && (c->rsquare || c->rmsstd || c->pseudo)) {
      xpmlog(kSet, 24);
      c->rsquare = c->rmsstd = c->pseudo = 0;
    }
    if (m == kEml) {
      xpmlog(kSet, 25);
      raise(c, kExitOption);
    }
  }

  // 13. TRIM= and the density methods.
  if (c->trim > 0 && !(c->kval > 0 || c->rval > 0)) {
    xpmlog(kSet, 26);
    raise(c, kExitStatements);
  }
  // A hybrid run passes without K= or R=, because its densities come from the _FREQ_ and _RMSSTD_
  // values that step 14 requires.
  if ((m == kDensity || m == kTwostage) && !(c->kval > 0 || c->rval > 0 || c->hybrid)) {
    xpmlog(kSet, 27, kMethodNames[m - 1]);
    raise(c, kExitOption);
  }

  // 14. Hybrid options.
  if (!c->hybrid) {
    if (c->rmsstdvar > 0 && c->freqvar == 0) {
      xpmlog(kSet, 31);
      raise(c, kExitOption);
    }
  } else {
    if (m != kDensity && m != kTwostage) {
      xpmlog(kSet, 28);
      raise(c, kExitOption);
    }
    if (c->freqvar == 0 || c->rmsstdvar == 0) {
      xpmlog(kSet, 29);
      raise(c, kExitOption);
    }
    // Options that ask for a density of the observations conflict with a hybrid run, where the
    // input rows are already clusters.
    if (c->kval > 0 || c->rval > 0 || c->trim > 0) {
      xpmlog(kSet, 30);
      raise(c, kExitOption);
    }
  }

  // 15. NOSQUARE.
  if (c->nosquare) {
    if (m == kEml) {
      xpmlog(kSet, 32);
      raise(c, kExitOption);
    }
    // These two messages leave the run code alone, so the run goes on with unsquared distances.
    if (!c->coords && wca) xpmlog(kSet, 33);
    if (c->coords && (m == kWard || m == kCentroid || m == kMedian)) xpmlog(kSet, 34);
  }

  // 16. Statistics requested.
  if (c->kval > 0 && c->rval > 0) xpmlog(kSet, 39);
  if (!c->print) c->simplestat = 0;
  // Must come after step 12, which cleared ccc for distance data; otherwise a dropped CCC request
  // would still turn on RSQUARE.
  if (c->ccc || m == kWard) c->rsquare = 1;
  // ALL turns on just the statistics the data and method support, so it causes no complaint about
  // unavailable ones. The TRIM= check comes after it, so that it also sees statistics that ALL
  // requested.
  if (stmt_flag(p, kFlagAll)) {
    if (c->coords) c->ccc = 1;
    if (c->sqstats) c->rmsstd = c->rsquare = c->pseudo = 1;
  }
  if (c->trim != 0 && (c->ccc || c->pseudo)) xpmlog(kSet, 36);

  // 17. COPY bookkeeping, row layout and the row buffer.
  c->copyoffs = static_cast<int32_t*>(run_alloc(c, sizeof(int32_t) * static_cast<size_t>(c->ncopy + 1)));
  c->copytypes = static_cast<char*>(run_alloc(c, static_cast<size_t>(c->ncopy + 1)));
  if (c->copyoffs == nullptr || c->copytypes == nullptr) {
    // Mended: without room for the COPY bookkeeping the run ends instead of
    // dropping the COPY variables from the tree unannounced.
    c->ncopy = 0;
  } else {
    for (int j = 0; j < c->ncopy; ++j) {
      HostVarDescriptor* v = describe(c->dataset, c->copylist[j]);
      c->copyoffs[j] = c->copylen;
      c->copytypes[j] = static_cast<char>(v != nullptr ? v->type : 1);
      c->copylen += v != nullptr ? v->length : 8;
    }
    c->copyoffs[c->ncopy] = c->copylen;
  }
  c->parentbuf = static_cast<char*>(run_alloc(c, static_cast<size_t>(c->namelen)));
  c->idbuf1 = static_cast<char*>(run_alloc(c, static_cast<size_t>(c->namelen)));
  c->idbuf2 = static_cast<char*>(run_alloc(c, static_cast<size_t>(c->namelen)));
  if (c->parentbuf != nullptr) std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  // Placed here because copylen has just been summed and the block allocated below needs reclen.
  row_layout(c);
  // For distance data one block holds both parts: the vector of nvar distances first, then the
  // row. With 10 variables the row buffer starts 80 bytes in. For coordinates front is 0 and
  // distvec stays null.
  const size_t front = c->coords ? 0 : 8 * static_cast<size_t>(c->nvar);
  auto* block = static_cast<char*>(run_alloc(c, front + static_cast<size_t>(c->reclen)));
  if (block != nullptr) {
    c->distvec = c->coords ? nullptr : reinterpret_cast<double*>(block);
    c->rowbuf = block + front;
  }
  reset_tree_values(c);
  c->varnames = static_cast<char**>(run_alloc(c, sizeof(char*) * static_cast<size_t>(std::max(c->nvar, 1))));
  // Other failed allocations can wait for the common exit in step 20, but the code that follows
  // relies on these two.
  if (c->runrc >= kExitMemory && (block == nullptr || c->varnames == nullptr)) xexit(c->runrc, 0);

  // The VAR names (tables and tree variables).
  c->maxnamelen = 8;
  for (int j = 0; j < c->nvar && c->varnames != nullptr; ++j) {
    HostVarDescriptor* v = describe(c->dataset, c->varlist[j]);
    const int n = v != nullptr ? v->name_length : 0;
    // One byte more than the name, for the closing NUL: putd is called with length -1 for these
    // names and measures them with strlen.
    auto* name = static_cast<char*>(run_alloc(c, static_cast<size_t>(n) + 1));
    // The remaining names stay unset, but run_alloc has raised runrc, so the part of define_tree
    // that uses them isn't reached.
    if (name == nullptr) break;
    if (n > 0) std::memcpy(name, v->name, static_cast<size_t>(n));
    name[n] = '\0';
    c->varnames[j] = name;
    c->maxnamelen = std::max(c->maxnamelen, n);
  }

  // 18-19. Tree data set and read list (only when the statements are sound).
  if (c->runrc == 0 || inputIsTree) {
    define_tree(c, inputIsTree);
    // Tested again because a TREE input enters this block with an error code already raised, and
    // its variables must not be bound for reading.
    if (c->runrc == 0) define_reads(c);
  }

  // 20. Readiness, analysis variables, the end of the checks.
  int32_t ready = 0;
  // A data set that isn't ready ends the run with at least 1012, before the check for an empty
  // variable list can log its message.
  if (xoinfo(c->dataset, kDsItemReady, &ready) != 0 || ready != 1) xexit(std::max(c->runrc, 1012), 0);
  if (c->nvar == 0) {
    xpmlog(kSet, 90);
    raise(c, kExitStatement);
  }
  // The common end of the checks: every message has been logged by now, and runrc holds the
  // largest code.
  if (c->runrc != 0) xexit(c->runrc, 0);
  c->runpool = nullptr;
  // Opened after the last check, so a run that fails its checks leaves no neighbour file open.
  if (c->nghfile) c->nghhandle = hgrp_util_open(0x84000008u);
}
