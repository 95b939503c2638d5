// A packed symmetric matrix printed as a full square table on the print
// file: row and column labels, vertical panels of as many columns as fit on
// a line (the gap between columns narrows to one blank when that saves a
// panel), the heading repeated on each new page.
#pragma once

namespace qor::kurv {

// a: the packed lower triangle of order n; labels: n names (null: the
// row and column numbers); min_width: the narrowest column; decimals: the
// decimals of every value (99: the form that shows it best in the column);
// corner, title, subtitle: texts above the labels (null or empty: none).
// Nothing is printed when n <= 0 or a is null.
void zpsmat(const double* a, int n, const char* const* labels, int min_width, int decimals, const char* corner,
            const char* title, const char* subtitle);

}  // namespace qor::kurv
