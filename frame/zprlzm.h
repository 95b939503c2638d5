// Message texts of the host catalogue fetched into a caller's buffer or into
// the procedure's message pool (the host's message zone, kept at
// ProcInstance::message_pool), whole or split into fixed-width pieces.
#pragma once

extern "C" {

// group -1: makes the message pool (number is its size hint) and returns it
//           (the text "????" when the host has no memory, after xmemmsg);
// group 0:  empties the pool; returns null;
// group -2: ends the pool; returns null;
// else:     fetches message (group, number) ("????" when the catalogue has
//           none). length 0 asks for the whole text with a NUL; length > 0
//           is a blank-padded field of that many characters; length -n
//           holds n - 1 characters and a NUL. A longer text is reported
//           (xebug, xpslog) and cut. With a buffer the text goes there and
//           the buffer is returned; without one into a block of the pool
//           (made when missing), which lives until the pool is emptied.
char* zmsgsav(int group, int number, char* buffer, int length);

// Splits message (group, number) ("/?/?/?/?/" when missing) into pieces
// with the host's ztxnext and moves piece i, blank-padded to width, to
// buffer + i * width for i < count. A piece wider than width, or a number
// of pieces other than count, is reported (xebug, xpslog). Without a
// buffer, width * count bytes come from the message pool; 0 when there is
// no pool or block. Returns the buffer.
char* zmsgtxa(int group, int number, char* buffer, int width, int count);

}  // extern "C"
