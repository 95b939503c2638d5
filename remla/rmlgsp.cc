// The coordinates of the RANDOM TYPE=SP blocks: G's element (i, j) of such a
// block is the spatial correlation of the coordinates that belong to its
// columns i and j. A column is a level of the block's first effect (within
// a level or, fitted subject by subject, a nested rank of its SUBJECT=
// effect): the coordinates of the observations in that level, read once
// from the subject utility file after the data pass. Observations of one
// column are expected to share their coordinates; the last one read wins.
// Fitted subject by subject, all subjects share one G: the columns of every
// subject must then carry the same coordinates, which is checked.
#include <algorithm>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/utilfile.h"
#include "remla/rmlcov.h"
#include "remla/rmlfit.h"

int rml_g_coordinates(RmlState* s) {
  RmlFit& f = *s->fit;
  bool any = false;
  for (int b = 0; b < s->blockCount; ++b) any |= !s->covBlocks[b].rSide && s->covBlocks[b].type == kCovSP;
  if (!any || s->utDataFile == nullptr) return 0;
  const int p = s->nFixedCols, N = s->observationCount, nResp = std::max(1, s->nResponses);
  const int gCoord = p + f.randomRowLength + nResp + s->rIndexCount;
  const bool ranks = s->randomSubjects != nullptr && s->randomSubjects->obsRanks != nullptr;
  // Per SP block and coordinate row: the subject whose observation filled it
  // (-1 while none has).
  std::vector<std::vector<int>> filledBy(static_cast<size_t>(s->blockCount));
  for (int b = 0; b < s->blockCount; ++b) {
    RmlCovBlock& blk = s->covBlocks[b];
    if (blk.rSide || blk.type != kCovSP) continue;
    const size_t rows = static_cast<size_t>(blk.dimension) * std::max(1, blk.subjects);
    f.rowData[static_cast<size_t>(b)].assign(rows * std::max(1, blk.coordinates), 0.0);
    blk.rowData = f.rowData[static_cast<size_t>(b)].data();
    filledBy[static_cast<size_t>(b)].assign(rows, -1);
  }
  // The subject of each record in a fit by subject: records are in subject
  // order, levelCounts[subject] records each.
  std::vector<int> subjectOf;
  if (s->subjectBlocked && s->randomSubjects != nullptr && s->randomSubjects->levelCounts != nullptr) {
    const RmlSubjectList* l = s->randomSubjects;
    int maxLevels = 1;
    for (int e = 0; e < l->count; ++e) maxLevels = std::max(maxLevels, l->workBlock[e]);
    subjectOf.assign(static_cast<size_t>(N), -1);
    long r = 0;
    for (int i = 0; i < s->nSubjects; ++i) {
      const int c = l->levelCounts[static_cast<long>(s->subjectEffectEntry) * maxLevels + i];
      for (int k = 0; k < c && r < N; ++k) subjectOf[static_cast<size_t>(r++)] = i;
    }
  }
  std::vector<double> rec(static_cast<size_t>(std::max(s->obsRecordLength, 1)));
  for (long r = 0; r < N; ++r) {
    if (s->obsExcluded[r]) continue;
    if (rml_read_obs(s, r, rec.data()) < 0) continue;
    int cursor = p, coord = gCoord;
    for (int b = 0; b < s->blockCount; ++b) {
      RmlCovBlock& blk = s->covBlocks[b];
      if (blk.rSide) continue;
      const int d = blk.dimension;
      const int g = blk.groupEntry >= 0 && s->randomGroups->obsLevels != nullptr
                        ? s->randomGroups->obsLevels[static_cast<long>(blk.groupEntry) * N + r]
                        : 0;
      const int coordAt = coord;
      if (blk.group == 0 && blk.type == kCovSP) coord += blk.coordinates;
      if (g != blk.group) continue;
      if (blk.type == kCovSP) {
        int j = -1;
        for (int t = 0; t < d && j < 0; ++t)
          if (rec[static_cast<size_t>(cursor + t)] != 0) j = t;
        // The copy of the block the observation's columns lie in: its
        // SUBJECT= level, or its nested rank within the subject fitted.
        int copy = 0;
        if (blk.subjectEntry >= 0) {
          if (ranks)
            copy = s->randomSubjects->obsRanks[static_cast<long>(blk.subjectEntry) * N + r];
          else if (!s->subjectBlocked && s->randomSubjects->obsLevels != nullptr)
            copy = s->randomSubjects->obsLevels[static_cast<long>(blk.subjectEntry) * N + r];
        }
        copy = std::max(0, copy);
        if (j >= 0 && copy < std::max(1, blk.subjects)) {
          const long row = static_cast<long>(copy) * d + j;
          double* to = blk.rowData + row * blk.coordinates;
          const double* from = rec.data() + coordAt;
          const int subject = subjectOf.empty() ? -1 : subjectOf[static_cast<size_t>(r)];
          int& by = filledBy[static_cast<size_t>(b)][static_cast<size_t>(row)];
          // A block of more than one row, shared by subjects whose
          // coordinates of one column differ, would need a G per subject.
          if (subject >= 0 && by >= 0 && by != subject && static_cast<long>(d) * blk.subjects > 1)
            for (int c = 0; c < blk.coordinates; ++c)
              if (to[c] != from[c]) {
                xpmlog(337, 238, b + 1, subject + 1, by + 1);
                return 1;
              }
          for (int c = 0; c < blk.coordinates; ++c) to[c] = from[c];
          by = subject;
        }
      }
      cursor += d;
    }
  }
  s->gForm = -1;
  return 0;
}
