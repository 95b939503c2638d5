// Blank-padded text helpers of the classification library: joining pieces
// into a field, justifying a field in place, comparing two fields on raw
// byte values and finding the first byte outside a set. They keep no state
// and read no host table; the frame's string routines (wzstcmn and its
// family) are the ones that follow the host's collating sequence.
#pragma once

// Joins `count` pieces, given as (const char* text, int length) pairs after
// `count`, into dst. A dstlen of n >= 0 makes dst a field of n bytes, padded
// with blanks at the end; a dstlen of -n makes dst a NUL-terminated text of
// at most n-1 characters. Pieces are copied while room is left, each cut to
// the room. A sep of 0 or more is written after every piece but the last when
// room is left after the piece; a negative sep writes nothing between pieces.
// Returns the characters written (separators included; padding and the NUL
// not). Example: dstlen 10, sep ',', pieces "A" and "BC" give "A,BC" and six
// blanks, result 4; with dstlen -3 the result is "A," and a NUL, result 2.
int wzstcat(char* dst, int dstlen, int sep, int count, ...);

// Justifies the text of a blank-padded field of len bytes in place: mode 'C'
// or 'c' centres it (start (len - t) / 2 for a text of t characters), 'L' or
// 'l' moves it to the left, 'R' or 'r' to the right; any other mode leaves
// the field unchanged. Bytes the text leaves become blanks. Stores the text
// length without leading and trailing blanks in *textlen and its new 0-based
// start in *start (both 0 for an all-blank field); either pointer may be null.
void wzstjls(char* field, int len, int mode, int* textlen, int* start);

// Compares two blank-padded fields byte by byte on unsigned values: 0 when
// equal after padding the shorter with blanks, else +k or -k with k the
// 1-based position of the first difference (+ when a's byte is greater). In
// the tail of the longer field a byte below a blank counts as smaller than
// the blank. A null pointer counts as a field of length 0.
int wzstcom(const char* a, int alen, const char* b, int blen);

// 0-based index of the first of len bytes of text that does not occur among
// the setlen bytes of set; -1 when every byte occurs or len <= 0.
int wzstver(const char* text, int len, const char* set, int setlen);
