// The open clusters of the two joining engines that keep a nearest earlier
// neighbour per cluster: a singly linked list headed by element 0 in
// increasing slot order, with the choice of the next pair to join and its
// tie test, which both engines make the same way.
#pragma once

#include <cstdint>
#include <vector>

struct OpenList {
  std::vector<int32_t> next;    // next[0] the first open cluster; 0 ends the list

  // The cluster whose distance (or criterion) to its nearest earlier
  // neighbour is smallest, the first in list order on equal values; 0 when
  // no cluster has a neighbour. *best gets the value.
  int32_t closest(const double* value, const int32_t* nbr, double* best) const {
    int32_t e = 0;
    *best = 1.7976931348623157e308;
    for (int32_t h = next[0]; h != 0; h = next[static_cast<size_t>(h)])
      if (nbr[h] != 0 && value[h] < *best) {
        *best = value[h];
        e = h;
      }
    return e;
  }

  // A tie for the join of e at value d: e's own search met one, or another
  // cluster's value lies within tol of d.
  bool tied(int32_t e, double d, double tol, const double* value, const int32_t* nbr, const char* tieflags) const {
    if (tieflags[e] != 0) return true;
    for (int32_t h = next[0]; h != 0; h = next[static_cast<size_t>(h)])
      if (h != e && nbr[h] != 0 && value[h] <= d + tol) return true;
    return false;
  }

  // The next join: the cluster closest to its nearest earlier neighbour
  // (closest), with the tie mark 'T' or ' ' in *mark (counted in *ties)
  // when tiecheck is set. 0 when nothing is left to join.
  int32_t next_join(const double* value, const int32_t* nbr, const char* tieflags, bool tiecheck, double tol,
                    double* d, char* mark, int32_t* ties) const {
    const int32_t e = closest(value, nbr, d);
    *mark = ' ';
    if (e != 0 && tiecheck && tied(e, *d, tol, value, nbr, tieflags)) {
      *mark = 'T';
      ++*ties;
    }
    return e;
  }

  // Takes cluster e out of the list.
  void unlink(int32_t e) {
    for (int32_t h = 0;; h = next[static_cast<size_t>(h)]) {
      if (next[static_cast<size_t>(h)] == e) {
        next[static_cast<size_t>(h)] = next[static_cast<size_t>(e)];
        return;
      }
      if (next[static_cast<size_t>(h)] == 0) return;
    }
  }
};
