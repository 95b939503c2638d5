// The coordinates of the RANDOM TYPE=SP blocks: G's element (i, j) of such a
// block is the spatial correlation of the coordinates that belong to its
// columns i and j. A column is a level of the block's first effect (within
// a level of its SUBJECT= effect): the coordinates of the observations in
// that level, read once from the subject utility file after the data pass.
// Observations of one level are expected to share their coordinates; the
// last one read wins.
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
  if (!any) return 0;
  // Subjects fitted one at a time would each need their own G.
  for (int b = 0; b < s->blockCount; ++b) {
    const RmlCovBlock& blk = s->covBlocks[b];
    if (!blk.rSide && blk.type == kCovSP && s->subjectBlocked) {
      xpmlog(337, 204);
      return 1;
    }
  }
  if (s->utDataFile == nullptr) return 0;
  const int p = s->nFixedCols, N = s->observationCount, nResp = std::max(1, s->nResponses);
  const int gCoord = p + f.randomRowLength + nResp + s->rIndexCount;
  for (int b = 0; b < s->blockCount; ++b) {
    RmlCovBlock& blk = s->covBlocks[b];
    if (blk.rSide || blk.type != kCovSP) continue;
    f.rowData[static_cast<size_t>(b)].assign(
        static_cast<size_t>(blk.dimension) * std::max(1, blk.subjects) * std::max(1, blk.coordinates), 0.0);
    blk.rowData = f.rowData[static_cast<size_t>(b)].data();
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
        int level = 0;
        if (blk.subjectEntry >= 0 && s->randomSubjects->obsLevels != nullptr)
          level = std::max(0, s->randomSubjects->obsLevels[static_cast<long>(blk.subjectEntry) * N + r]);
        if (j >= 0 && level < std::max(1, blk.subjects))
          for (int c = 0; c < blk.coordinates; ++c)
            blk.rowData[static_cast<size_t>((level * d + j) * blk.coordinates + c)] = rec[static_cast<size_t>(coordAt + c)];
      }
      cursor += d;
    }
  }
  s->gForm = -1;
  return 0;
}
