// Debug switches: words of the host's switch list that a module asks for by
// tag ("trace", "level=3", "tr*" matching every tag that begins with "tr").
#pragma once

extern "C" {

// Value of the debug switch `tag` (NUL-terminated; a leading "-" and the
// blanks after it are ignored): 0 when the switch list is empty, cannot be
// had or has no word matching the tag; otherwise the last matching word's
// value, 1 or the number after its "=". A non-zero result selects print
// option 28 on the log.
int zbugi(const char* tag);

}  // extern "C"

// The scan of zbugi over a given switch text of len characters (the tag as
// for zbugi). Words are separated by blank-like characters (class 0x08 of
// the host's character classes); a word is compared with the tag through
// the host's collating table; a "*" in the word ends the tag's comparison
// early; a word matches when the tag has ended and the word goes on with
// neither a word character nor "_".
// Example: text "level=3 tr*" gives 3 for "level", 0 for "lev", 1 for "trace".
int zbugi_scan(const char* text, int len, const char* tag);
