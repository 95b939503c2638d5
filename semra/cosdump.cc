// The run record as tables, for debugging a SEMRA run (debug switch
// "semrarun" of the DEBUG option): after initialisation the options, counts
// and switches the run took from its statements and every list of the
// parsed statements; after each moment step the group's counts, divisors,
// determinants and kurtosis values with its moment and weight matrices.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Flattens the state of a run into rows of name, number and text and writes each batch of rows as
// one output table. The group path of cosdump writes the scalar moment results, then the matrices,
// then four statistics per variable, and returns; the other path writes the run's settings, the
// parameters and finally the statement records through cosdump_statements. Rows gather in a vector
// of Field and go out through fields_table, while square matrices go through dump_matrix. Negative
// return codes of the output calls made here are handed to otb_failed.
struct Field {
  std::string name;
  double value;
  std::string text;
};

// Seventeen significant digits let a double be read back exactly, so 0.1 appears as
// 0.10000000000000001. A missing value becomes a lone dot, so the result is never empty, and the
// lists joined from it keep their positions.
std::string number_text(double v) {
  if (qor_is_missing(v)) return ".";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The table object goes through a fixed sequence: create, define three columns, end the columns,
// open, send the rows, end the rows, close. The columns are tied to the addresses of local
// buffers, so those buffers must stay in place until the last row has been sent.
void fields_table(SemraRun& run, const char* name, const std::vector<Field>& fields) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(296, kOtbHandle, otbtxt(name, -1))};
  int r = wobmth(run.otb_manager, nullptr, kOtbCreate, 6, mk);
  if (r < 0) otb_failed(run, r);
  // The third argument went in as null and comes back holding the new table object, which the
  // column and row calls below address.
  void* t = mk[2].value.address;
  // These sizes are repeated in the 289 arguments of the columns and in the set_field calls of the
  // row loop; changing one means changing all three.
  char field[32], text[200];
  double value = 0;
  OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Field", -1)),
                      otb_address(285, kOtbCell, field), otb_int(289, 32)};
  OtbArgument c2[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("Value", -1)),
                      otb_address(285, kOtbCell, &value)};
  OtbArgument c3[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Text", -1)),
                      otb_address(285, kOtbCell, text), otb_int(289, 200)};
  // The chain stops at the first negative result and leaves that code in r for otb_failed. Its
  // order also fixes the column order Field, Value, Text.
  if ((r = wobmth(t, nullptr, kOtbColumn, 4, c1)) < 0 || (r = wobmth(t, nullptr, kOtbColumn, 3, c2)) < 0 ||
      (r = wobmth(t, nullptr, kOtbColumn, 4, c3)) < 0 || (r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr)) < 0)
    otb_failed(run, r);
  const std::string templ = std::string("Zoru.Semra.") + name;
  // The first argument is an output again: it receives the opened object, which the close call at
  // the end has to pass back.
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt(templ.c_str(), -1))};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbOpen, 3, o)) < 0) otb_failed(run, r);
  // The row call carries no arguments, so the bound buffers must be refilled before it; filling
  // them afterwards would shift the contents by one row.
  for (const Field& f : fields) {
    set_field(field, 32, f.name);
    set_field(text, 200, f.text);
    value = f.value;
    if ((r = wobmth(t, nullptr, kOtbRow, 0, nullptr)) < 0) otb_failed(run, r);
  }
  // Reached for an empty list too, which therefore gives a table with columns and no rows.
  if ((r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr)) < 0) otb_failed(run, r);
  OtbArgument cl[] = {otb_address(0, kOtbObject, o[0].value.address)};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbClose, 1, cl)) < 0) otb_failed(run, r);
}

// One order serves for both dimensions, so this suits square matrices. The name becomes the table
// name and label and, with its prefix, the template name.
void dump_matrix(SemraRun& run, const char* name, const double* data, int order, const char* layout, bool moments) {
  // A matrix the run does not have is left out without an error, so callers may pass a null
  // pointer or an order of zero.
  if (data == nullptr || order <= 0) return;
  const std::string templ = std::string("Zoru.Semra.") + name;
  const int r = matrix_table(run, templ.c_str(), name, otbtxt(name, -1), data, order, layout, moments, 0);
  if (r < 0) otb_failed(run, r);
}

// The items of slot k of a statement as text.
std::string slot_items(const OptionSlot& s) {
  // The kind decides how the untyped list pointer is read: as characters, 16-bit integers, doubles
  // or fixed-width names. A wrong kind would misread the memory. A null list gives an empty string
  // for the list kinds.
  std::string out;
  const int n = slot_count(s);
  switch (s.kind) {
    case kSlotNumber:
    case kSlotKeyword:
      // A keyword with 1 to 63 characters of text is shown as that text. With no list, or a count
      // outside that range, it falls through to the slot's number.
      if (s.kind == kSlotKeyword && s.list != nullptr && n > 0 && n < 64)
        return std::string(static_cast<const char*>(s.list), static_cast<size_t>(n));
      return number_text(slot_number(s));
    case kSlotText:
      // A negative count is raised to 0 first, since converting it to size_t would ask for an
      // enormous string.
      return s.list == nullptr ? "" : std::string(static_cast<const char*>(s.list), static_cast<size_t>(std::max(n, 0)));
    case kSlotVariables:
      for (int i = 0; i < n && s.list != nullptr; ++i)
        out += (i ? " " : "") + std::to_string(static_cast<const int16_t*>(s.list)[i]);
      return out;
    case kSlotNumbers:
      for (int i = 0; i < n && s.list != nullptr; ++i) out += (i ? " " : "") + number_text(static_cast<const double*>(s.list)[i]);
      return out;
    case kSlotTexts: {
      // The names lie end to end without separators, so item i starts at byte i * w: with the
      // fallback width of 16, item 2 starts at byte 32.
      const int w = s.width > 0 ? s.width : 16;
      for (int i = 0; i < n && s.list != nullptr; ++i)
        out += (i ? " " : "") + field_text(static_cast<const char*>(s.list) + static_cast<size_t>(i) * w, w);
      return out;
    }
    case kSlotDataSet:
      // Records just whether a data set was given, not which one.
      return slot_handle(s) != 0 ? "dataset" : "";
    default:
      return "";
  }
}

// The words describe how the items are stored, so a variable list is labelled int16, matching the
// 16-bit numbers that slot_items prints for it.
const char* kind_name(uint8_t kind) {
  switch (kind) {
    case kSlotNumber: return "number";
    case kSlotKeyword: return "keyword";
    case kSlotText: return "text";
    case kSlotVariables: return "int16";
    case kSlotNumbers: return "numbers";
    case kSlotTexts: return "names";
    case kSlotDataSet: return "dataset";
    default: return "";
  }
}

}  // namespace

// With group true the function returns before it touches the optimiser records; with group false
// run.nlp and run.nlp_report are dereferenced and must already be set.
void cosdump(SemraRun& run, bool group) {
  std::vector<Field> f;
  auto num = [&](const char* name, double v) { f.push_back({name, v, ""}); };
  // The number of a text row is set to missing, so that it can't be mistaken for a real zero.
  auto txt = [&](const char* name, const std::string& t) { f.push_back({name, missing(), t}); };
  if (group) {
    num("nobs_used", run.nobs_used);
    num("n_after_partial", run.n_after_partial);
    num("divisor", run.divisor);
    num("sum_weights", run.sum_weights);
    num("noint", run.noint);
    num("method_group", run.method_group);
    num("log_det_input", run.log_det_input);
    num("log_det_weights", run.log_det_weights);
    // Position is the sole link between these names and run.mv_kurtosis, so both must keep the
    // same eight entries in the same order.
    static const char* kKurt[] = {"mardia",        "mardia_relative", "mardia_ratio",   "mardia_normal",
                                  "mean_scaled",   "adj_mean_scaled", "kappa_meanratio", "kappa_ls"};
    for (int i = 0; i < 8; ++i) num(kKurt[i], run.mv_kurtosis[i]);
    // Contribution and observation rows alternate under repeated names, and a pair is recognised
    // by adjacency: an n_top of 2 gives four rows, contribution first in each pair.
    for (int i = 0; i < run.n_top; ++i) {
      num("top_contribution", run.top_contrib[i]);
      num("top_observation", run.top_obs[i]);
    }
    num("moment_var_written", run.moment_var_written);
    std::string starts;
    for (double v : run.model.elem_value) starts += (starts.empty() ? "" : " ") + number_text(v);
    txt("elem_values", starts);
    // The covariance matrix the model implies at the current parameter values.
    std::vector<double> sigma;
    // The result is also written as a row of its own, so a reader can tell why the ImpliedCov
    // table is absent. The vector sigma is used just when the call succeeds.
    const bool implied = cosimpl(run, sigma);
    num("implied_available", implied ? 1 : 0);
    fields_table(run, "MomentRecord", f);
    const int n = run.n;
    dump_matrix(run, "Moments", run.raw_moments.data(), n, "sc", false);
    // The inverse is taken from run.moments, while the table called Moments comes from
    // run.raw_moments; the member names alone would suggest otherwise.
    dump_matrix(run, "InverseMoments", run.moments.data(), n, "sc", false);
    if (implied) dump_matrix(run, "ImpliedCov", sigma.data(), n, "sc", false);
    const int m = run.method;
    // For these two methods the weight matrix has one row and column per moment rather than per
    // variable, so its order, layout and moments flag all differ from the branch below. A null
    // weight pointer is caught inside dump_matrix.
    if (m == kMethodWls || m == kMethodLswls)
      dump_matrix(run, "WeightStore", run.weights, static_cast<int>(run.n_moments), "lc", true);
    else if (run.weights != nullptr)
      dump_matrix(run, "WeightStore", run.weights, n, "sc", false);
    std::vector<Field> vec;
    // Each variable adds four consecutive rows with its name in the text column, so variable 2,
    // counting from 0, fills rows 8 to 11. The four vectors are indexed unchecked and need at
    // least n entries.
    for (int i = 0; i < n; ++i) {
      const std::string name = run.var_name(i);
      vec.push_back({"mean", run.means[static_cast<size_t>(i)], name});
      vec.push_back({"std", run.stds[static_cast<size_t>(i)], name});
      vec.push_back({"skewness", run.skew[static_cast<size_t>(i)], name});
      vec.push_back({"kurtosis", run.kurt[static_cast<size_t>(i)], name});
    }
    fields_table(run, "MomentVectors", vec);
    return;
  }
  const SemraModel& md = run.model;
  const NlpProblem& p = *run.nlp;
  const NlpReportSpec& r = *run.nlp_report;
  // The two character fields have a fixed width of 8, which is passed along instead of relying on
  // a terminator.
  txt("data_type", field_text(run.data_type, 8));
  txt("vardef", field_text(run.vardef, 8));
  num("method", run.method);
  num("asycov", run.asycov);
  num("hessalg", run.hessalg);
  num("edf", run.edf);
  num("rdf", run.rdf);
  num("singular", run.singular);
  num("random_seed", run.random_seed);
  num("start_value", run.start_value);
  num("slmw", run.slmw);
  num("demphas", run.demphas);
  num("ridge", run.ridge);
  num("wridge", run.wridge);
  num("dfreduce", run.dfreduce);
  num("wpenalty", run.wpenalty);
  num("nobs_option", run.nobs_option);
  num("alpha_rms_half", run.alpha_rms_half);
  num("alpha_ecv_half", run.alpha_ecv_half);
  num("noint", run.noint);
  // Brace initialisation does not allow narrowing, so a member wider than 16 bits does not belong
  // in this list and needs its own num call. Values are written as they stand, so a switch holding
  // 2 shows as 2.
  const struct {
    const char* name;
    int16_t v;
  } flags[] = {{"resid_norm", run.resid_norm}, {"resid_varstand", run.resid_varstand},
               {"resid_asystand", run.resid_asystand}, {"nodiag", run.nodiag}, {"raw_data", run.raw_data},
               {"symatrix_input", run.symatrix_input}, {"inram_given", run.inram_given},
               {"inwgt_given", run.inwgt_given}, {"inest_given", run.inest_given}, {"iv_start", run.iv_start},
               {"lineqs_model", md.is_lineqs}, {"cosan_model", md.is_cosan}, {"ram_model", md.is_ram},
               {"factor_model", md.is_factor}, {"dfreduce_given", run.dfreduce_given},
               {"prog_stmts", run.prog_stmts}, {"uses_weights", run.uses_weights}, {"cov", run.cov},
               {"ucov", run.ucov}, {"ucorr", run.ucorr}, {"augment", run.augment}, {"biaskur", run.biaskur},
               {"component", md.factor_component}, {"heywood", md.factor_heywood}, {"nostderr", run.nostderr},
               {"nomod", run.nomod}, {"print_model", run.print_model}, {"pinitial", run.pinitial},
               {"pestim", run.pestim}, {"print_fit", run.print_fit}, {"fit_detail", run.fit_detail},
               {"pall", run.pall}, {"kurtosis", run.kurtosis}, {"toteff", run.toteff}, {"primat", run.primat},
               {"privec", run.privec}, {"pprint", run.pprint}, {"print_on", run.print_on}, {"pundoc", run.pundoc},
               {"simple", run.simple}, {"pcorr", run.pcorr}, {"residual", run.residual},
               {"modification", run.modification}, {"pjacpat", run.pjacpat}, {"pweight", run.pweight},
               {"platcov", run.platcov}, {"pdeterm", run.pdeterm}, {"predet", run.predet},
               {"noadjdf", run.noadjdf}, {"fdcode", run.fdcode}, {"perror", run.perror},
               {"profile_parms", run.profile_parms}, {"r_noprint", run.r_noprint}, {"r_pall", run.r_pall},
               {"r_pshort", run.r_pshort}, {"r_psummary", run.r_psummary}, {"r_phistory", run.r_phistory},
               {"r_pstderr", run.r_pstderr}, {"r_pcov", run.r_pcov}, {"r_cov_wanted", run.r_cov_wanted},
               {"r_cov_output", run.r_cov_output}, {"r_outest", run.r_outest}, {"r_outjac", run.r_outjac},
               {"r_print", run.r_print}, {"r_pinit", run.r_pinit}, {"r_pfunction", run.r_pfunction},
               {"r_pjacobi", run.r_pjacobi}, {"r_pcrpjac", run.r_pcrpjac}, {"r_phessian", run.r_phessian},
               {"r_pnlcjac", run.r_pnlcjac}, {"r_noeignum", run.r_noeignum}, {"r_peigval", run.r_peigval},
               {"r_outcrpjac", run.r_outcrpjac}, {"r_outhes", run.r_outhes}, {"r_outnlcjac", run.r_outnlcjac},
               {"r_ptime", run.r_ptime}, {"r_nohlf", run.r_nohlf}, {"outiter", run.outiter},
               {"outtime", run.outtime}, {"print_level", run.print_level}};
  for (const auto& fl : flags) num(fl.name, fl.v);
  num("n_by", run.n_by);
  num("n_var", run.n_var);
  num("n", run.n);
  num("n_partial", run.n_partial);
  num("n_all", run.n_all);
  num("n_moments", static_cast<double>(run.n_moments));
  num("n_wgt", static_cast<double>(run.n_wgt));
  num("n_parms", run.n_parms);
  num("n_terms", md.n_term);
  num("n_matrices", md.n_mat);
  num("n_factors", md.n_factor);
  num("rotate", md.factor_rotate);
  num("factor_matrix_stmts", md.matrix_stmt_state);
  num("n_parms_all", run.n_parms_all);
  num("n_dep_parms", md.n_dep_par);
  num("n_endo", md.n_endo);
  num("n_lat", md.n_lat);
  num("df", run.df);
  num("max_cols", run.max_cols);
  num("max_name_len", run.max_name_len);
  num("max_label_len", run.max_label_len);
  num("rc", run.rc);
  std::string names;
  // Runs over the stored names rather than up to run.n, so the list can be longer or shorter than
  // the count reported above.
  for (int i = 0; i < static_cast<int>(run.var_names.size()); ++i) names += (i ? " " : "") + run.var_name(i);
  txt("var_names", names);
  std::string parms;
  for (const auto& pn : run.parm_names) parms += (parms.empty() ? "" : " ") + field_text(pn.name, pn.len);
  txt("parm_names", parms);
  std::string cols;
  // The row named col_names is filled from the model's lat_names.
  for (const auto& c : md.lat_names) cols += (cols.empty() ? "" : " ") + field_text(c.name, c.len);
  txt("col_names", cols);
  std::string mats;
  // Matrices are numbered from 1, so the arrays indexed here need n_mat + 1 entries. A 5 by 5
  // matrix called A with type 2 and inverse code 1 reads A(5x5,t2,f1).
  for (int k = 1; k <= md.n_mat; ++k) {
    const size_t u = static_cast<size_t>(k);
    mats += (k > 1 ? " " : "") + md.name(k) + "(" + std::to_string(md.mat_rows[u]) + "x" +
            std::to_string(md.mat_cols[u]) + ",t" + std::to_string(md.mat_type[u]) + ",f" +
            std::to_string(md.mat_inv[u]) + ")";
  }
  txt("matrices", mats);
  std::string elems;
  // An element is written as parameter:row,column, so parameter 3 at row 1, column 0 reads 3:1,0.
  // The loop is held to the length of elem_par; elem_row and elem_col are assumed to be as long.
  for (int e = 0; e < md.n_elem && e < static_cast<int>(md.elem_par.size()); ++e)
    elems += (e ? " " : "") + std::to_string(md.elem_par[static_cast<size_t>(e)]) + ":" +
             std::to_string(md.elem_row[static_cast<size_t>(e)]) + "," + std::to_string(md.elem_col[static_cast<size_t>(e)]);
  txt("elements", elems);
  // The comparison turns into 1 when the data set pointer is set and 0 when it is null.
  num("ds_outstat", run.ds_outstat != nullptr);
  num("ds_outwgt", run.ds_outwgt != nullptr);
  num("ds_outest", run.ds_outest != nullptr);
  num("ds_outram", run.ds_outram != nullptr);
  num("ds_inwgt", run.ds_inwgt != nullptr);
  num("ds_inest", run.ds_inest != nullptr);
  num("ds_inram", run.ds_inram != nullptr);
  num("nlp_tech", p.tech);
  num("nlp_update", p.update);
  num("nlp_lis", p.lis);
  num("nlp_instep", p.instep);
  num("nlp_lsprecision", p.lsprecision);
  num("nlp_singular", p.singular);
  num("nlp_maxtime", p.maxtime);
  num("nlp_maxiter", p.maxiter);
  // From here some row names differ from the members they report: this one reads nlclim, and the
  // rep_ rows below read covtol1 to covtol4 and ginvmax.
  num("nlp_maxiter2", p.nlclim);
  num("nlp_maxfunc", p.maxfunc);
  num("nlp_gconv", p.gconv);
  num("nlp_fconv", p.fconv);
  num("nlp_gradcheck", p.gradcheck);
  num("nlp_bounds", p.bounds);
  num("nlp_lincon", p.lincon);
  num("nlp_nlcon", p.nlcon);
  num("rep_asingular", r.covtol1);
  num("rep_msingular", r.covtol2);
  num("rep_vsingular", r.covtol3);
  num("rep_covsing", r.covtol4);
  num("rep_g4", r.ginvmax);
  num("fd_hessian", run.fd_hessian);
  fields_table(run, "RunRecord", f);
  // The parameters in their order, with their start values (missing when
  // the start-value methods of the estimation find them).
  std::vector<Field> parameters;
  // A negative count is clamped before the conversion, because as a size_t it would become huge.
  // The loop then stops at the shortest of the count, the names and the values.
  const size_t n_parms = static_cast<size_t>(std::max(0, run.n_parms_all));
  for (size_t k = 0; k < n_parms && k < run.parm_names.size() && k < run.xvec.size(); ++k)
    parameters.push_back({field_text(run.parm_names[k].name, run.parm_names[k].len), run.xvec[k], ""});
  fields_table(run, "ModelParameters", parameters);
  cosdump_statements(run, "StatementSlots");
}

// The table name is a parameter, so a caller can write the records under a name other than the one
// cosdump uses.
void cosdump_statements(SemraRun& run, const char* table) {
  // Every slot of every statement record, before the model is built from
  // them, so a refused model still shows what the parser recorded.
  std::vector<Field> slots;
  // The position in the list goes into the number column, which tells apart several statements
  // with the same keyword.
  int index = 0;
  for (const ParsedStatement* s = run.stmt_list; s != nullptr; s = s->next, ++index) {
    const std::string kw = field_text(s->keyword, 8);
    std::string set;
    // Flags are tested from number 1 up to the last bit that fits in the flags field; with 8 bytes
    // that is 1 to 63. Flag 0 is not looked at.
    for (int k = 1; k < 8 * static_cast<int>(sizeof s->flags); ++k)
      if (stmt_flag(s, k)) set += (set.empty() ? "" : " ") + std::to_string(k);
    // A statement with no flag set gets no flags row.
    if (!set.empty()) slots.push_back({kw + " flags", static_cast<double>(index), set});
    // The slot counts of the records (semra/semra.grammar).
    int nslots = 15;
    // The first record is recognised by its position, ahead of the keyword tests, and takes the
    // PROC slot count. The count limits how far the slots are read, so it must not exceed what the
    // record holds.
    if (index == 0) nslots = kProcSlots;
    else if (kw == "NLOPTION") nslots = 80;
    else if (kw == "COSAN" || kw == "VARNAMES" || kw == "VNAMES") nslots = 6;
    else if (kw == "FACTOR") nslots = 3;
    else if (kw == "STRUCTEQ") nslots = 2;
    else if (kw == "CFA") nslots = 0;
    for (int k = 0; k < nslots; ++k) {
      const OptionSlot& o = s->slots[k];
      // Empty slots are skipped, but k still counts them, so the number in a row's name is the
      // true slot number: a FACTOR statement with just its last slot filled as a number gives the
      // name FACTOR 2 number.
      if (o.kind == kSlotEmpty) continue;
      slots.push_back({kw + " " + std::to_string(k) + " " + kind_name(o.kind), static_cast<double>(index),
                       slot_items(o)});
    }
  }
  fields_table(run, table, slots);
}

}  // namespace qor::semra
