// Blank-padded fields and NUL-terminated texts as the host keeps them.
// A blank-padded field is a fixed number of bytes, the text then blanks; two
// fields are equal when they differ only in trailing blanks. Comparisons go
// through the host's collating table (HostControlBlock comparison), or to the
// host's national-language comparison when the NlsRecord asks for it. Where a
// routine takes a destination length, -n means a NUL-terminated destination
// of at most n-1 characters and the NUL. Positions in results are 1-based
// where the contract says "position", 0-based where it says "index".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// 0 when the fields are equal; else +k or -k, k the 1-based position of the
// first difference, signed as a minus b. Blanks past the shorter field count
// as equal; a longer field's first non-blank decides by its collating value
// against that of a blank. x is passed on in national-language mode only.
// Examples: "AB"(2) vs "AB  "(4) is 0; "AB"(2) vs "ABC"(3) is -3; "ABD" vs "ABC" is +3.
int wzstcmn(const char* a, int alen, const char* b, int blen, int x);
// 1 when alen equals blen and every byte has the same collating value, else 0
// ("AB"(2) and "AB "(3) are not equal here).
int wzsteqn(const char* a, int alen, const char* b, int blen);
// Copies min(srclen, capacity) bytes (overlap allowed) and completes dst:
// blanks up to dstlen when dstlen >= 0, a NUL when dstlen < 0 (capacity
// -dstlen-1). A null src gives an all-blank field or an empty text. Returns
// the bytes copied. "ABCDE" into -4 gives "ABC" and NUL, 3; into 8, "ABCDE   ", 5.
int wzstmov(const char* src, int srclen, char* dst, int dstlen);
// wzstmov for a blank-padded destination; srclen 0 fills dst with blanks.
void vzmp(const char* src, int srclen, char* dst, int dstlen);
// Bytes before the NUL; 0 for a null text.
int wzstlen(const char* text);
// len less the trailing blanks (0 for an all-blank field).
int wzstrip(const char* field, int len);
// Largest trimmed length of count fields of width len, stride bytes apart
// from base; 0 when all are blank; len for a null base.
int wzstmax(const char* base, int len, int stride, int count);
// 0-based index of the first occurrence of needle in hay; -1 when absent,
// when haylen <= 0 or when the needle is longer. A null or empty needle gives
// 0; nlen < 0 takes the needle as NUL-terminated.
int wzstndx(const char* hay, int haylen, const char* needle, int nlen);
// 0-based index of the first byte equal to c; -1 when absent, len <= 0 or a null text.
int wzstpos(const char* text, int len, int c);
// First byte of text (as a signed character) that occurs in set; dflt when
// none does, or for a null text or set, or len <= 0.
int wzstopt(const char* text, int len, const char* set, int setlen, int dflt);
// 1 when each of the n bytes, as a signed value, equals c (also for n <= 0); else 0.
int vzatl(int c, const char* p, int n);
// Stores value into p[0..n-1].
void vzfdl(double value, double* p, int n);
// Writes the decimal digits of value, "-" first when negative, without a NUL;
// returns the characters written (at most 11).
int wzcichr(int32_t value, char* dst);
// dst[i] = host translation table k [src[i]] for i < n (src may be dst).
// Returns 0, or 0x8000200A without translating for k outside 0..4.
int wztxxlt(int k, const char* src, char* dst, int n);
// 0: no keyword translation is in force.
int wztxdotr();

}  // extern "C"

// Status of wztxxlt for a table number out of range.
constexpr int kStatusNoTable = static_cast<int>(0x8000200Au);

namespace qor {

// The text of a blank-padded field of n bytes: without its trailing blanks
// and NULs (a field is NUL-padded where a C text was copied into it).
std::string field_text(const char* p, size_t n);
// The same, also without leading blanks and NULs (formatted class levels
// are right-aligned).
std::string field_text_trimmed(const char* p, size_t n);

}  // namespace qor
