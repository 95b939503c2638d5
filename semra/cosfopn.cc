// Bindings of SEMRA's special data sets to fields of the run record: the
// input matrix data set (DATA= of type SYMATRIX) and INRAM= (cosfop1),
// INEST= and INWGT= (cosfop2), and the output data sets OUTSTAT=, OUTRAM=,
// OUTWGT= and OUTEST= (cosfop3). A reader's observation lands in the bound
// fields; a writer's observation takes its values from them.
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "frame/zprlzm.h"
#include "host/cmp.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

const HostVarDescriptor* describe(void* ds, int number) {
  void* p = nullptr;
  if (ds == nullptr || number <= 0 || xvname(ds, number, &p) != 0) return nullptr;
  return static_cast<const HostVarDescriptor*>(p);
}

int find(void* ds, const std::string& name) {
  int number = 0;
  if (xvfind(ds, name.data(), static_cast<int>(name.size()), &number, 0) != 0) return 0;
  return number;
}

// Binds variable `name` of ds into the read list: type 1 numeric, 2
// character of `length` bytes. Logs `missing_note` or `type_note` with the
// name, raises rc to 1008 and returns false when it cannot.
bool bind(SemraRun& run, void* ds, void* rl, const std::string& name, int type, int length, void* dest,
          int missing_note, int type_note) {
  const int v = find(ds, name);
  const HostVarDescriptor* d = describe(ds, v);
  if (v == 0 || d == nullptr) {
    xpmlog(kSet, missing_note, static_cast<int>(name.size()), name.data());
    run.raise(kExitStatement);
    return false;
  }
  if (d->type != type) {
    xpmlog(kSet, type_note, static_cast<int>(name.size()), name.data());
    run.raise(kExitStatement);
    return false;
  }
  xvgetd(rl, v, dest, 0, length, type == 2 ? 'c' : 'f', 0, 0);
  return true;
}

// Binds a character variable that holds names (_NAME_, _NAM2_, _NAM3_)
// into `field`, sized to the variable's length so that a name is read whole.
bool bind_name(SemraRun& run, void* ds, void* rl, const std::string& name, std::vector<char>& field, int missing_note,
               int type_note) {
  const HostVarDescriptor* d = describe(ds, find(ds, name));
  field.assign(static_cast<size_t>(std::max(32, d != nullptr ? d->length : 0)), ' ');
  return bind(run, ds, rl, name, 2, static_cast<int>(field.size()), field.data(), missing_note, type_note);
}

// One variable of a write list.
void define(void* wl, const std::string& name, int type, int length, const std::string& label, void* buffer,
            const HostVarDescriptor* like = nullptr) {
  HostVarDescriptor d{};
  xvnamei(&d);
  if (like != nullptr) {
    d = *like;
    d.number = 0;
  }
  d.name = name.data();
  d.name_length = static_cast<int16_t>(name.size());
  if (like == nullptr) {
    d.type = static_cast<uint8_t>(type);
    d.length = length;
    d.label = label.data();
    d.label_length = static_cast<int16_t>(label.size());
    d.format[0] = '\0';
  }
  const int rc = xvputd(wl, &d, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

std::string message_text(int number, int width) {
  std::vector<char> buf(static_cast<size_t>(width) + 1, ' ');
  zmsgsav(kSet, number, buf.data(), width);
  return field_text(buf.data(), width);
}

// Begins the write list of an output data set: its type, its label, the
// BY variables of DATA=.
void* begin_output(SemraRun& run, void* ds, const char* type, int count) {
  DataSetCountedText label{};
  const std::string text = message_text(409, 40);
  label.length = static_cast<uint16_t>(text.size());
  std::memset(label.text, ' ', sizeof label.text);
  std::memcpy(label.text, text.data(), text.size());
  xoinfo(ds, kDsItemSetType, const_cast<char*>(type));
  xoinfo(ds, kDsItemSetLabel, &label);
  void* wl = nullptr;
  const int rc = xvputi(ds, count, 0, &wl);
  if (rc < 0 || wl == nullptr) qor_service_failed(rc < 0 ? rc : static_cast<int>(kDsBadHandle));
  if (!run.by_list.empty()) {
    const int r = xvputcv(wl, run.ds_data, run.by_list.data(), static_cast<int>(run.by_list.size()), 0);
    if (r < 0) qor_service_failed(r);
  }
  return wl;
}

void end_output(void* wl) {
  const int rc = xvpute(wl);
  if (rc < 0) qor_service_failed(rc);
}

// Output copies of the VAR variables: the input's name and label, numeric.
void define_var_copies(SemraRun& run, void* wl) {
  for (int i = 0; i < run.n_var; ++i) {
    const HostVarDescriptor* in = describe(run.ds_data, run.var_list[static_cast<size_t>(i)]);
    std::string label;
    if (in != nullptr && in->label != nullptr && in->label_length > 0)
      label.assign(in->label, static_cast<size_t>(in->label_length));
    define(wl, run.var_name(i), 1, 8, label, &run.obs_values[static_cast<size_t>(i)]);
  }
}

}  // namespace

int inest_program_variable(SemraRun& run, const CmpSymbol* s, const std::vector<NlpParmName>& parms) {
  if (run.ds_inest == nullptr || s == nullptr || s->type == '$') return 0;
  const std::string name(s->name, static_cast<size_t>(std::max(0, s->name_len)));
  for (const char* own : {"_TYPE_", "_ITER_", "_RHS_", "_DF_", "_NOBS_", "_INDF_", "_LIST_", "_TOOBIG_", "_DPROC_"})
    if (same_name(name, own)) return 0;
  for (const NlpParmName& p : parms)
    if (same_name(parm_text(p), name)) return 0;
  const int v = find(run.ds_inest, name);
  const HostVarDescriptor* d = describe(run.ds_inest, v);
  return d != nullptr && d->type == 1 ? v : 0;
}

void cosfop1(SemraRun& run) {
  run.name_buf_len = 32;
  if (run.symatrix_input) {
    void* rl = nullptr;
    xvgeti(run.ds_data, run.n_by + run.n_var + 2, &rl);
    run.rd_data = rl;
    bool ok = true;
    if (run.vn_type > 0) ok = bind(run, run.ds_data, rl, "_TYPE_", 2, 8, run.type_buf, 401, 402);
    if (ok && run.vn_name > 0) ok = bind_name(run, run.ds_data, rl, "_NAME_", run.name_data, 401, 402);
    for (int i = 0; ok && i < run.n_var; ++i)
      ok = bind(run, run.ds_data, rl, run.var_name(i), 1, 8, &run.obs_values[static_cast<size_t>(i)], 401, 402);
    xvgete(rl);
  }
  if (run.inram_given) {
    if (run.n_by > 0) {
      run.bysync_mode = xbylist(run.ds_data, run.ds_inram);
      if (run.bysync_mode != 0) {
        xpmlog(kSet, 403);
        run.raise(kExitOption);
      }
    }
    void* rl = nullptr;
    xvgeti(run.ds_inram, run.n_by + 7, &rl);
    run.rd_inram = rl;
    static const char* kRam[] = {"_MATNR_", "_ROW_", "_COL_", "_ESTIM_", "_STDERR_"};
    bool ok = bind(run, run.ds_inram, rl, "_TYPE_", 2, 8, run.type_buf, 404, 405) &&
              bind_name(run, run.ds_inram, rl, "_NAME_", run.name_inram, 404, 405);
    for (int k = 0; ok && k < 5; ++k)
      ok = bind(run, run.ds_inram, rl, kRam[k], 1, 8, &run.ram_values[static_cast<size_t>(k)], 404, 405);
    xvsele(run.ds_inram);
    xvgete(rl);
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

void cosfop2(SemraRun& run) {
  run.name_buf_len = 32;
  if (run.inest_given) {
    // Programming-statement variables that INEST= supplies: read by the
    // program, present in INEST=, and neither a parameter nor a special
    // name (model completion bound them to storage of their own).
    run.progvar_numbers.clear();
    run.progvar_symbols.clear();
    for (CmpSymbol* s = cmplstv(run.compiler); s != nullptr; s = s->next) {
      if ((s->flags & kCmpRead) == 0) continue;
      const int v = inest_program_variable(run, s, run.parm_names);
      if (v == 0) continue;
      s->usage = 'a';
      s->flags = static_cast<uint8_t>((s->flags & ~0x12) | kCmpWanted);
      s->var_number = 0;
      run.progvar_symbols.push_back(s);
      run.progvar_numbers.push_back(v);
    }
    // The model builder counts them; a model without one takes the count here.
    if (run.n_progvars == 0) run.n_progvars = static_cast<int32_t>(run.progvar_numbers.size());
    if (static_cast<int32_t>(run.progvar_numbers.size()) != run.n_progvars) xexit(kExitInternal, 0);
    run.progvar_values.assign(static_cast<size_t>(run.n_progvars), missing());
    run.progvar_current.assign(static_cast<size_t>(run.n_progvars), missing());
    if (run.n_by > 0) {
      run.bysync_mode = xbylist(run.ds_data, run.ds_inest);
      if (run.bysync_mode != 0) {
        xpmlog(kSet, 208);
        run.raise(kExitOption);
      }
    }
    void* rl = nullptr;
    xvgeti(run.ds_inest, run.n_parms + run.n_progvars + run.n_by + 3, &rl);
    run.rd_inest = rl;
    bool ok = bind(run, run.ds_inest, rl, "_TYPE_", 2, 8, run.type_buf, 206, 207);
    if (ok && find(run.ds_inest, "_RHS_") != 0) ok = bind(run, run.ds_inest, rl, "_RHS_", 1, 8, &run.rhs_value, 206, 207);
    if (ok && find(run.ds_inest, "_ITER_") != 0)
      ok = bind(run, run.ds_inest, rl, "_ITER_", 1, 8, &run.iter_value, 206, 207);
    for (size_t k = 0; ok && k < run.progvar_numbers.size(); ++k)
      xvgetd(rl, run.progvar_numbers[k], &run.progvar_values[k], 0, 8, 'f', 0, 0);
    run.parms.resize(static_cast<size_t>(std::max(run.n_parms, 0)), missing());
    for (int j = 0; ok && j < run.n_parms; ++j) {
      const NlpParmName& p = run.parm_names[static_cast<size_t>(j)];
      const std::string name(p.name, static_cast<size_t>(std::clamp<int16_t>(p.len, 0, 32)));
      ok = bind(run, run.ds_inest, rl, field_text(name.data(), static_cast<int>(name.size())), 1, 8,
                &run.parms[static_cast<size_t>(j)], 206, 207);
      if (ok) {
        const HostVarDescriptor* d = describe(run.ds_inest, find(run.ds_inest, name));
        if (d != nullptr) run.max_label_len = std::max<int32_t>(run.max_label_len, d->label_length);
      }
    }
    xvsele(run.ds_inest);
    xvgete(rl);
  }
  if (run.rc > 999) xexit(run.rc, 0);
  if (run.inwgt_given) {
    if (run.n_by > 0) {
      run.bysync_mode = xbylist(run.ds_data, run.ds_inwgt);
      if (run.bysync_mode != 0) {
        xpmlog(kSet, 406);
        run.raise(kExitOption);
      }
    }
    const bool wls = run.method == kMethodWls || run.method == kMethodLswls;
    void* rl = nullptr;
    xvgeti(run.ds_inwgt, run.n_by + run.n + (wls ? 4 : 2), &rl);
    run.rd_inwgt = rl;
    bool ok = bind(run, run.ds_inwgt, rl, "_TYPE_", 2, 8, run.type_buf, 407, 408) &&
              bind_name(run, run.ds_inwgt, rl, "_NAME_", run.name_inwgt, 407, 408);
    if (ok && wls)
      ok = bind_name(run, run.ds_inwgt, rl, "_NAM2_", run.nam2_inwgt, 407, 408) &&
           bind_name(run, run.ds_inwgt, rl, "_NAM3_", run.nam3_inwgt, 407, 408);
    for (int i = 0; ok && i < run.n; ++i)
      ok = bind(run, run.ds_inwgt, rl, run.var_name(i), 1, 8, &run.obs_values[static_cast<size_t>(i)], 407, 408);
    xvsele(run.ds_inwgt);
    xvgete(rl);
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

void cosfop3(SemraRun& run) {
  run.name_buf_len = 32;
  const std::string type_label = message_text(410, 40);
  if (run.ds_outstat != nullptr) {
    const char* type = run.symatrix_input ? "SYMATRIX" : run.ucorr ? "UCORR   " : run.ucov ? "UCOV    "
                       : run.cov        ? "COV     "
                                        : "CORR    ";
    void* wl = begin_output(run, run.ds_outstat, type, run.n_by + run.n_var + 2);
    run.wr_outstat = wl;
    define(wl, "_TYPE_", 2, 8, type_label, run.type_buf);
    define(wl, "_NAME_", 2, 32, message_text(411, 40), run.name_buf);
    define_var_copies(run, wl);
    end_output(wl);
  }
  if (run.ds_outram != nullptr) {
    void* wl = begin_output(run, run.ds_outram, "RAM     ", run.n_by + 7);
    run.wr_outram = wl;
    define(wl, "_TYPE_", 2, 8, type_label, run.type_buf);
    define(wl, "_NAME_", 2, 32, message_text(411, 40), run.name_buf);
    static const char* kRam[] = {"_MATNR_", "_ROW_", "_COL_", "_ESTIM_", "_STDERR_"};
    for (int k = 0; k < 5; ++k) define(wl, kRam[k], 1, 8, kRam[k], &run.ram_values[static_cast<size_t>(k)]);
    end_output(wl);
  }
  if (run.ds_outwgt != nullptr) {
    const bool wls = run.method == kMethodWls || run.method == kMethodLswls;
    void* wl = begin_output(run, run.ds_outwgt, "WEIGHT  ", run.n_by + run.n_var + (wls ? 4 : 2));
    run.wr_outwgt = wl;
    define(wl, "_TYPE_", 2, 8, type_label, run.type_buf);
    define(wl, "_NAME_", 2, 32, message_text(412, 40), run.name_buf);
    if (wls) {
      define(wl, "_NAM2_", 2, 32, message_text(413, 40), run.nam2_buf);
      define(wl, "_NAM3_", 2, 32, message_text(414, 40), run.nam3_buf);
    }
    define_var_copies(run, wl);
    end_output(wl);
  }
  if (run.ds_outest != nullptr) {
    void* wl = begin_output(run, run.ds_outest, "EST     ", run.n_by + run.n_parms + run.n_progvars + 4);
    run.wr_outest = wl;
    define(wl, "_TYPE_", 2, 8, type_label, run.type_buf);
    define(wl, "_NAME_", 2, 32, message_text(411, 40), run.name_buf);
    define(wl, "_RHS_", 1, 8, "", &run.rhs_value);
    define(wl, "_ITER_", 1, 8, "Iteration ", &run.iter_value);
    if (run.nlp_report != nullptr && run.nlp_report->clreq != nullptr)
      define(wl, "_ALPHA_", 1, 8, "Alpha PL Conf. Limit", &run.alpha_value);
    run.parms.resize(static_cast<size_t>(std::max(run.n_parms, 0)), missing());
    for (int j = 0; j < run.n_parms; ++j) {
      const NlpParmName& p = run.parm_names[static_cast<size_t>(j)];
      const std::string name = field_text(p.name, std::clamp<int16_t>(p.len, 0, 32));
      const HostVarDescriptor* like =
          run.inest_given ? describe(run.ds_inest, find(run.ds_inest, name)) : nullptr;
      define(wl, name, 1, 8, name, &run.parms[static_cast<size_t>(j)], like);
    }
    for (size_t k = 0; k < run.progvar_numbers.size(); ++k) {
      const HostVarDescriptor* like = describe(run.ds_inest, run.progvar_numbers[k]);
      const std::string name =
          like != nullptr ? std::string(like->name, static_cast<size_t>(std::max<int16_t>(0, like->name_length))) : "";
      define(wl, name, 1, 8, "", &run.progvar_values[k], like);
    }
    end_output(wl);
  }
  zmsgsav(0, 0, nullptr, 0);
}

}  // namespace qor::semra
