// Memory fallbacks of the procedure: the observation rows move between their
// own pool and a utility file (hgrput1, hgrput2), large blocks are granted
// only with a margin of free memory (hgrput3), and the packed distance
// matrix lives in memory or in its own utility file. Every access to a row
// or a distance goes through the same position arithmetic, so an engine runs
// unchanged on either side. File positions are 64-bit.
#include <algorithm>
#include <cstring>

#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "hiergrp/hgrpint.h"
#include "frame/utilfile.h"

// Keeps rows and packed distances reachable whether they sit in a pool or in a file: rowsinmem
// decides for rows, a non-null dmat for distances. hgrput3 gives a large block a pool of its own,
// so deleting that pool returns the memory at once. hgrp_dist_grant may push the rows out to make
// room for the matrix, and hgrput2 can bring them back later. File errors end in hgrp_util_failed,
// which logs the code and leaves through xexit, so the row and distance functions return no
// status.
void hgrp_util_failed(int code) {
  xprrlog(0, code);
  xexit(kExitUtilIo, 0);
}

void* hgrp_util_open(uint32_t flags) {
  UtilFileOpenBlock block;
  std::memset(&block, 0, sizeof block);
  std::memset(block.library, ' ', sizeof block.library);
  std::memset(block.member, ' ', sizeof block.member);
  std::memcpy(block.kind, "UTILITY ", 8);
  block.flags = flags;
  void* h = nullptr;
  const int rc = xcopen(&h, &block);
  // A call that reports no error but yields no handle is a failure too and is logged as -1.
  if (rc < 0 || h == nullptr) hgrp_util_failed(rc < 0 ? rc : -1);
  return h;
}

void hgrp_util_seek(void* h, double position) {
  const int rc = xcpntd(h, position);
  if (rc < 0) hgrp_util_failed(rc);
}

void hgrp_util_write(void* h, const void* buf, int64_t bytes) {
  const char* p = static_cast<const char*>(buf);
  while (bytes > 0) {
    // xcwrite takes an int length, so large blocks go out in pieces of at most 2^30 bytes: 2.5 GiB
    // becomes two full pieces and a half one.
    const int part = static_cast<int>(std::min<int64_t>(bytes, 1 << 30));
    const int rc = xcwrite(h, p, part);
    if (rc != 0) hgrp_util_failed(rc < 0 ? rc : -1);
    p += part;
    bytes -= part;
  }
}

void hgrp_util_read(void* h, void* buf, int64_t bytes) {
  char* p = static_cast<char*>(buf);
  while (bytes > 0) {
    const int part = static_cast<int>(std::min<int64_t>(bytes, 1 << 30));
    const int rc = xcread(h, p, part);
    // The caller needs the full length, so a positive code also ends the run; it is logged under
    // one fixed negative code.
    if (rc != 0) hgrp_util_failed(rc < 0 ? rc : static_cast<int>(0x80000801u));
    p += part;
    bytes -= part;
  }
}

void* hgrp_galloc(size_t bytes) {
  HgrpControl* c = hgrp();
  if (c->grouppool == nullptr) return nullptr;
  return vmalcp_handler(c->grouppool, bytes, 2);
}

void* hgrput3(HostMemHandler** pool, double size, int flags) {
  *pool = nullptr;
  // On refusal the caller gets a null block and a null pool, so neither needs cleaning up.
  if (!(xmpools() > size + kMemoryMargin)) return nullptr;
  HostMemHandler* p = xmpoolc(static_cast<int>(std::min(size + 256, 2147483647.0)), 0, 0);
  if (p == nullptr) return nullptr;
  void* block = vmalcp_handler(p, static_cast<size_t>(size), flags);
  if (block == nullptr) {
    xmpoold(p);
    return nullptr;
  }
  *pool = p;
  return block;
}

void hgrput1() {
  HgrpControl* c = hgrp();
  xpmlog(kSet, 99, xmemdef(), xmsize(c->grouppool), zmsgsav(kSet, 97, nullptr, 0));
  xmemmsg(-1);
  if (c->rows == nullptr) return;
  if (c->spillfile == nullptr) c->spillfile = hgrp_util_open(0x84000008u);
  hgrp_util_seek(c->spillfile, 0);
  // Slots 0 to nobs are written, which puts row i at i * reclen on file as in memory; 100 rows of
  // 40 bytes take 4040 bytes.
  hgrp_util_write(c->spillfile, c->rows, (static_cast<int64_t>(c->nobs) + 1) * c->reclen);
  // The pool goes after the copy is on file. Pointers that hgrp_row returned into it are invalid
  // from here on.
  if (c->rowpool != nullptr) xmpoold(c->rowpool);
  c->rowpool = nullptr;
  c->rows = nullptr;
  c->rowsinmem = 0;
}

void hgrput2() {
  HgrpControl* c = hgrp();
  if (c->rowsinmem) return;
  const double size = (static_cast<double>(c->nobs) + 1) * c->reclen;
  auto* rows = static_cast<char*>(hgrput3(&c->rowpool, size, 4));
  // Without memory the rows stay on file and hgrp_row goes on reading them there.
  if (rows == nullptr) {
    xmemmsg(-1);
    return;
  }
  c->rows = rows;
  c->rowsinmem = 1;
  hgrp_util_seek(c->spillfile, 0);
  hgrp_util_read(c->spillfile, rows, static_cast<int64_t>(size));
}

// Returns a pointer into the pool, or buf filled from the file. A change made through the pointer
// reaches the stored row directly in the first case; in the second it needs hgrp_row_put.
char* hgrp_row(int32_t i, char* buf) {
  HgrpControl* c = hgrp();
  if (c->rowsinmem) return c->rows + static_cast<int64_t>(i) * c->reclen;
  hgrp_util_seek(c->spillfile, static_cast<double>(i) * c->reclen);
  hgrp_util_read(c->spillfile, buf, c->reclen);
  return buf;
}

void hgrp_row_write(int32_t i, const char* row) {
  HgrpControl* c = hgrp();
  if (c->rowsinmem) {
    char* dst = c->rows + static_cast<int64_t>(i) * c->reclen;
    if (dst != row) std::memcpy(dst, row, static_cast<size_t>(c->reclen));
    return;
  }
  hgrp_util_seek(c->spillfile, static_cast<double>(i) * c->reclen);
  hgrp_util_write(c->spillfile, row, c->reclen);
}

void hgrp_row_put(int32_t i, const char* row) {
  if (!hgrp()->rowsinmem) hgrp_row_write(i, row);
}

double hgrp_dget(int32_t i, int32_t j) {
  HgrpControl* c = hgrp();
  // One triangle is stored, so (2,5) and (5,2) must lead to the same element.
  if (j > i) std::swap(i, j);
  const int64_t pos = hgrp_dpos(i, j);
  if (c->dmat != nullptr) return c->dmat[pos];
  double v = 0;
  hgrp_util_seek(c->distfile, 8.0 * static_cast<double>(pos));
  hgrp_util_read(c->distfile, &v, 8);
  return v;
}

void hgrp_dset(int32_t i, int32_t j, double v) {
  HgrpControl* c = hgrp();
  if (j > i) std::swap(i, j);
  const int64_t pos = hgrp_dpos(i, j);
  if (c->dmat != nullptr) {
    c->dmat[pos] = v;
    return;
  }
  hgrp_util_seek(c->distfile, 8.0 * static_cast<double>(pos));
  hgrp_util_write(c->distfile, &v, 8);
}

// Row i is i consecutive doubles, columns 1 to i, so one seek and one read fetch it; row 5 takes
// 40 bytes. The caller provides room for i values.
void hgrp_drow(int32_t i, double* out) {
  HgrpControl* c = hgrp();
  const int64_t pos = hgrp_dpos(i, 1);
  if (c->dmat != nullptr) {
    std::memcpy(out, c->dmat + pos, sizeof(double) * static_cast<size_t>(i));
    return;
  }
  hgrp_util_seek(c->distfile, 8.0 * static_cast<double>(pos));
  hgrp_util_read(c->distfile, out, 8 * static_cast<int64_t>(i));
}

void hgrp_drow_put(int32_t i, const double* row) {
  HgrpControl* c = hgrp();
  const int64_t pos = hgrp_dpos(i, 1);
  if (c->dmat != nullptr) {
    std::memcpy(c->dmat + pos, row, sizeof(double) * static_cast<size_t>(i));
    return;
  }
  hgrp_util_seek(c->distfile, 8.0 * static_cast<double>(pos));
  hgrp_util_write(c->distfile, row, 8 * static_cast<int64_t>(i));
}

void hgrp_dist_to_file() {
  HgrpControl* c = hgrp();
  if (c->dmat == nullptr) return;
  if (c->distfile == nullptr) c->distfile = hgrp_util_open(0x84000008u);
  hgrp_util_seek(c->distfile, 0);
  hgrp_util_write(c->distfile, c->dmat, 8 * c->ntri);
  // Clearing dmat switches the distance functions to the file, so it has to follow the write.
  c->dmat = nullptr;
  c->distinmem = 0;
  if (c->distpool != nullptr) xmpoold(c->distpool);
  c->distpool = nullptr;
}

int hgrp_dist_grant(bool spill) {
  HgrpControl* c = hgrp();
  const double need = 8.0 * static_cast<double>(c->ntri);
  c->dmat = static_cast<double*>(hgrput3(&c->distpool, need, 4));
  // The matrix gets a second chance after the rows have moved to their file.
  if (c->dmat == nullptr && spill && c->rowsinmem) {
    hgrput1();
    c->dmat = static_cast<double*>(hgrput3(&c->distpool, need, 4));
  }
  if (c->dmat != nullptr) {
    c->distinmem = 1;
    return 0;
  }
  // With hybrid set there is no file fallback: the group gets at least kGroupMemory and the caller
  // sees 1.
  if (c->hybrid) {
    xmemmsg(0);
    c->grouprc = std::max(c->grouprc, kGroupMemory);
    return 1;
  }
  xpmlog(kSet, 99, std::max(xmemdef(), need + kMemoryMargin - xmpools()), std::max(0.0, xmpools() - kMemoryMargin),
         zmsgsav(kSet, 98, nullptr, 0));
  xmemmsg(-1);
  if (c->distfile == nullptr) c->distfile = hgrp_util_open(0x84000008u);
  // A return of 0 with dmat still null means the matrix is to be filled through the file.
  hgrp_util_seek(c->distfile, 0);
  return 0;
}
