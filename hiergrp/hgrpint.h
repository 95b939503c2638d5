// The procedure record of HIERGRP (HgrpControl) and the helpers every step
// of the procedure shares: where the record lives, the layout of an
// observation row, row and distance access in memory or in utility files,
// and small constants. One record per run, zeroed by the main and hung in
// the host's procedure instance; the group pools it points to are released
// after each BY group.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"

// Method codes, the order of METHOD= names.
enum HgrpMethod : int32_t {
  kAverage = 1,
  kCentroid = 2,
  kComplete = 3,
  kDensity = 4,
  kEml = 5,
  kFlexible = 6,
  kMcquitty = 7,
  kMedian = 8,
  kSingle = 9,
  kTwostage = 10,
  kWard = 11,
};

// Group codes (grouprc) and run codes.
constexpr int32_t kGroupWarning = 4;
constexpr int32_t kGroupBadData = 108;
constexpr int32_t kGroupTrimmedAll = 112;
constexpr int32_t kGroupMemory = 116;

// The message set of the procedure, of the eigenvalue notes and of the k-d
// tree's file errors.
enum : int { kSet = 303, kEigenSet = 271, kKdSet = 210 };

constexpr double kEps = 1.110223024625157e-16;      // half the machine epsilon
constexpr double kTieRel = 1.053671212772351e-8;    // relative tie tolerance
constexpr double kBigDouble = 1.7976931348623157e308;
constexpr double kOverflowSquare = 1.3407807929943e154;  // sqrt of the largest double
constexpr int kMemoryMargin = 5000;                 // bytes kept free when granting blocks

// The procedure record. Field groups in the order of the record's
// definition; a group's storage comes from the group pools and is released
// after the group.
struct HgrpControl {
  // 1. Output objects.
  void* otbroot;                // root of the output tables
  void* manager;                // output-table manager; null under NOPRINT
  void* histdata;               // history table (data object)
  void* histopen;               // the opened history table
  // 2. Counts and lengths.
  int32_t nvar;                 // analysis variables (distance data: also observations expected)
  int32_t ncopy;                // COPY variables
  int32_t nby;                  // BY variables
  int32_t idtype;               // 1 numeric, 2 character
  int32_t idlen;                // stored length of the ID variable, 0 without ID
  int32_t namelen;              // length of _NAME_ and _PARENT_ (>= 8)
  int32_t copylen;              // summed stored length of the COPY variables
  int32_t dim;                  // DIM=
  int32_t nmode;                // MODE=
  int32_t hybrid;               // 0 none, 1 HYBRID, 2 HYBRID2
  int32_t printlev;             // PRINT=; -1 all levels
  int32_t grouprc;              // code of the current BY group
  int32_t method;               // HgrpMethod
  int32_t entry;                // joining engine 4, 5 or 6
  int32_t runrc;                // largest code so far
  int32_t titlemsg;             // message number of the second title line
  // 3. Variable numbers (1-based; 0 when absent).
  int16_t* varlist;             // nvar numbers
  int16_t* copylist;            // ncopy numbers
  int16_t* bylist;              // nby numbers
  int16_t idvar;
  int16_t freqvar;
  int16_t rmsstdvar;
  // 4. Group sizes.
  int32_t nobs;                 // observations of the group, numbered from 1
  int32_t nexcl;                // observations left out (frequency <= 0, trimmed)
  int64_t ntri;                 // nobs(nobs+1)/2 (64-bit: it passes 2^31 for large groups)
  // 5. Row layout: bytes per row and offsets of its fields (-1 when absent).
  int32_t reclen;
  int32_t off_kfreq;            // frequency as input of the density estimate (K= or R= with FREQ)
  int32_t off_wss;              // within-cluster sum of squares
  int32_t off_ldens;            // local density (K=, R= or a hybrid run)
  int32_t off_gdens;            // global density slot (K= or R=)
  int32_t off_psf;              // pseudo F of the join that made the cluster
  int32_t off_pst2;             // pseudo t-squared
  int32_t off_dist;             // distance between the two joined clusters (engine 4)
  int32_t off_bss;              // between sum of squares of the join
  int32_t off_height;           // join distance or criterion
  int32_t off_pooledwss;        // pooled within sum of squares after the join
  int32_t off_ersq;             // expected R-squared
  int32_t off_ccc;              // cubic clustering criterion
  int32_t off_emlll;            // EML log-likelihood (engine 4)
  int32_t off_emllr;            // EML log-likelihood ratio (engine 4)
  int32_t off_ncl;              // int32: number of clusters after the join
  int32_t off_obsno;            // int32: observation number (neighbour file)
  int32_t off_name;             // _NAME_ text, namelen bytes
  int32_t off_id;               // raw ID value, idlen bytes
  int32_t off_copy;             // COPY values, copylen bytes
  // 6. Numeric options.
  double kval;                  // K=, 0 when absent
  double rval;                  // R=, 0 when absent
  double beta;                  // BETA=, -0.25
  double trim;                  // TRIM= as a fraction
  double norm;                  // NORM=
  double penalty;               // PENALTY=, 2
  double priorwss;              // PRIORWSS=, kept only
  // 7. Current-observation and group values.
  double freq;                  // frequency of the observation read; _FREQ_ of the output
  double rmsstdval;             // value of the RMSSTD variable
  double sumfreq;               // sum of the positive frequencies
  double ssrmsstd;              // within sum of squares brought in by the RMSSTD variable
  double totss;                 // total sum of squares
  double distscale;             // divisor of distances in the engines
  // 8. Flags.
  int16_t simplestat, print, standard, eigen, normflag, nosquare, adjacent, distance, coords, density,
      nghfile, printid, tiecheck, sqstats, usedist7, squared, rowsinmem, distinmem, ccc, pseudo, rsquare,
      rmsstd;
  // 9. Buffers and the output values of the tree variables.
  char* idbuf1;                 // namelen bytes: first cluster of a join
  char* idbuf2;                 // second cluster
  double out_ncl, out_height, out_rsq, out_sprsq, out_dist, out_lnlr, out_ersq, out_ratio, out_logr,
      out_ccc, out_avlink, out_rmsstd, out_dens, out_mode, out_psf, out_pst2, out_loglik, out_gdens,
      out_ldens;
  char out_flag;                // '*' for a join of two modal clusters
  char out_tie;                 // 'T' for a tied join
  // 10. Handles.
  void* dataset;                // DATA=
  void* readlist;
  void* treeset;                // OUTTREE=, null when not asked for
  void* writelist;
  void* spillfile;              // utility file of the observation rows
  void* nghhandle;              // neighbour lists
  void* densfile;               // k-d tree rows on file
  void* distfile;               // distance matrix on file
  // 11. Storage.
  char* rowbuf;                 // current row (reclen bytes); distance data: after distvec
  char* rows;                   // rows 1..nobs at row x reclen, or null when on file
  HostMemHandler* grouppool;    // per-observation arrays of the group
  HostMemHandler* rowpool;      // the rows
  HostMemHandler* distpool;     // a distance matrix in memory
  HostMemHandler* runpool;      // buffers of the whole run
  char** varnames;              // per VAR variable its name, NUL-terminated
  int32_t maxnamelen;
  double* distvec;              // distance data: the values of the observation being read
  double* mean;                 // simple statistics, nvar each
  double* stddev;
  double* skewness;
  double* kurtosis;
  double* bimodality;
  double* scale;                // singular values or standard deviations, decreasing
  double* dmat;                 // packed distance matrix in memory, or null
  double* freqs;                // frequency per observation, 1-based
  double* dens;                 // per observation: inverse density or nearest distance, 1-based
  int32_t* copyoffs;            // ncopy+1 offsets into the copy area
  char* copytypes;              // ncopy types (1 numeric, 2 character)
  char* parentbuf;              // the _PARENT_ value
  char* tieflags;               // one byte per observation
  char* currow;                 // the row in use
  double tietol;
  double densc;                 // the density scale C of the density engine
  int16_t isward, isaverage, iscentroid, iseml;
  // Debug switches and group scratch the record keeps.
  int32_t kdbucket;             // leaf size of the k-d tree (debug switch), 0 default
  int32_t eigfail;              // eigenvalues could not be computed in this group
  int32_t sizeswitch;           // initial group-pool size (debug switch), 0 none
};

// The procedure main (called by the module's entry qorhierg); ends through
// xexit with the largest code of the option step and the BY groups.
int hgrpmain();
// Method of the run (1 to 11); the second title line is its message.
int GetTitle();

// The record of the running procedure.
HgrpControl* hgrp();
void hgrp_set(HgrpControl* c);

// Row fields.
inline double* row_coords(char* row) { return reinterpret_cast<double*>(row); }
inline double& row_d(char* row, int32_t off) { return *reinterpret_cast<double*>(row + off); }
inline int32_t& row_i(char* row, int32_t off) { return *reinterpret_cast<int32_t*>(row + off); }

// A block from the group pool (flags 2: zeroed); null when refused.
void* hgrp_galloc(size_t bytes);

// Spill and fetch of the rows (memory fallbacks, hgrput.cc).
void hgrput1();
void hgrput2();
void* hgrput3(HostMemHandler** pool, double size, int flags);

// Row i (1..nobs) in memory, or read into buf from the spill file.
char* hgrp_row(int32_t i, char* buf);
// Writes row i back when the rows live on file (no-op in memory).
void hgrp_row_put(int32_t i, const char* row);
// Writes row i to the spill file (data pass with rows on file).
void hgrp_row_write(int32_t i, const char* row);

// Opens a utility file with kind "UTILITY " and the given flag word;
// failures end the run with 1020 after the host's code is reported.
void* hgrp_util_open(uint32_t flags);
// File helpers at 64-bit byte positions; failures end the run with 1020.
void hgrp_util_seek(void* h, double position);
void hgrp_util_write(void* h, const void* buf, int64_t bytes);
void hgrp_util_read(void* h, void* buf, int64_t bytes);
[[noreturn]] void hgrp_util_failed(int code);

// Distance d(i, j) of the packed matrix (memory or file); i, j in 1..nobs.
double hgrp_dget(int32_t i, int32_t j);
void hgrp_dset(int32_t i, int32_t j, double v);
// Reads row i of the packed matrix (d(i,1) .. d(i,i)) into out; writes it.
void hgrp_drow(int32_t i, double* out);
void hgrp_drow_put(int32_t i, const double* row);
// Grants the packed distance matrix in its own pool (spill: the rows go to
// their file first when that helps), or else opens its utility file at
// position 0 after note 99. 1 when the group must end (the hybrid options
// need the matrix in memory; grouprc 116), else 0.
int hgrp_dist_grant(bool spill);
// Moves the matrix in memory to its utility file (and releases distpool).
void hgrp_dist_to_file();
// Position of d(i, j), j <= i, in the packed triangle (0-based element).
inline int64_t hgrp_dpos(int64_t i, int64_t j) { return i * (i - 1) / 2 + j - 1; }

// Steps of a BY group.
int hgrp3();
int hgrp7();
int estimate();
void hgrp4();
void hgrp5();
void hgrp6();
// Options step.
void hgrp2();

// History table, node statistics and tree observations (hgrp8.cc).
void hgrp8();
void hgrp_open_history();
void hgrp_close_history();
void hgrp_emit_history();
void hgrp_stats(int32_t i, const char* row);
void hgrp_out(int32_t i, char* row);
// The two clusters a and b of join ncl go to the tree with the parent
// "CL"ncl, their names to the two ID buffers of the history row.
void hgrp_out_pair(int32_t ncl, int32_t a, char* ra, int32_t b, char* rb);
// Writes one tree observation from the loaded output values (hgrp_out
// without the statistics step).
void hgrp_write(int32_t i, char* row);
// A note line on the manager (text handle, alignment 'c' or 'l').
void hgrp_note(void* text, char align);
// Name "CL"n or "OB"n into a field of namelen bytes.
void hgrp_name(char* field, const char* prefix, int32_t n);
// Clears the ID and COPY values of a new cluster's row.
void hgrp_clear_id(char* row);
// R-squared with the two clamps.
double hgrp_rsq(double w, double t);
// Expected R-squared and cubic clustering criterion of a row (coordinates).
void hgrp_ccc(char* row, int32_t ncl, double rsq);
// Simple statistics and centring (hgrp3.cc); mode ' ', 'b' or 'a'.
int simple(char mode);

// Printing limit of the history (PRINT= or everything).
inline bool hgrp_printable(int32_t ncl, int32_t total) {
  const HgrpControl* c = hgrp();
  if (c->manager == nullptr) return false;
  const int32_t limit = c->printlev >= 0 ? c->printlev : total;
  return ncl <= limit;
}
