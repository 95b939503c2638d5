// Print formats and integer widths shared by the table writers of LMF.
#pragma once

// Characters of the decimal form of value, a minus sign included (0 gives 1).
int lmfidig(int value);

// Print-format code for numbers of the magnitude of value in a field of
// width characters: the host's zpfmt code, replaced by maxDecimals when it
// lies strictly between maxDecimals and width. Callers pass the largest
// magnitude of the column; the usual pair is (12, 8).
int lmfpfmt(double value, int width, int maxDecimals);
