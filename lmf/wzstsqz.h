// Squeezing runs of one character in a text.
#pragma once

// Replaces every run of consecutive characters c in text by a single c, in
// place. With n >= 0 the text is a field of n characters: the characters
// freed at its end become blanks and the result is n. With n < 0 the text is
// NUL-terminated: it is terminated again after squeezing and the result is
// its new length. Example: "A  *  B" (7 characters) with c = ' ' gives
// "A * B  " and 7; the same text NUL-terminated gives "A * B" and 5.
int wzstsqz(char* text, int n, char c);
