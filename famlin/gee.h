// The REPEATED statement of FAMLIN: generalized estimating equations fitted
// after the ordinary fit of a BY group. The statement pass adds the SUBJECT=
// and WITHINSUBJECT= variables to the classification variables; the data
// pass notes their levels for every observation it reads (kept or not);
// glimgee builds the clusters, fits and prints the GEE tables.
#pragma once

#include <cstdint>
#include <vector>

#include "famlin/glimcore.h"
#include "famlin/glimint.h"

struct GeeState {
  ParsedStatement* stmt = nullptr;    // the REPEATED statement
  std::vector<int32_t> subject;       // its SUBJECT= variables among the classification variables
  std::vector<int32_t> within;        // its WITHINSUBJECT= variables
  std::vector<int32_t> subclust;      // SUBCLUST= variables
  std::vector<int32_t> logorVar;      // LOGORVAR variables
  // Per observation read in the group: the levels of the subject, within,
  // SUBCLUST and LOGORVAR variables, then the index of its kept record or -1.
  std::vector<int32_t> levels;
  int32_t stride = 0;
};

// Statement pass: when a REPEATED statement is present, its variables join
// the classification variables and m->gee is set; otherwise m->gee stays
// null.
void gee_setup(GlimModel* m);
// Data pass: the current observation's levels (after zlevrgd), and whether
// it was kept (the index of its record) once that is known.
void gee_note(GlimModel* m, const LevRegistry* reg);
void gee_kept(GlimModel* m, int64_t record);
// The GEE fit of the group and its tables, after the ordinary fit r of the
// observations pr.
void glimgee(GlimModel* m, const GlimProblem& pr, const GlimResult& r);
// The same for a multinomial response after its cumulative-link fit.
struct GlimCumProblem;
struct GlimCumResult;
void glimgee_cum(GlimModel* m, const GlimCumProblem& pr, const GlimCumResult& r);
