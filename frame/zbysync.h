// Keeping a secondary data set in step with the BY groups of the main one.
#pragma once

extern "C" {

// Mode 0: positions `secondary` at the BY group of `main`'s current BY
// values (host xbysync) and returns 0 when it has one. When it has none (1)
// or the two data sets cannot be matched (2), message 153/5 names both data
// sets; 2 then ends the run with code 1008. Modes 1 and 2 only rewind the
// secondary data set to before its first BY group and return 0. Either data
// set null: returns 0. Any other mode, or a host answer other than 0, 1 or
// 2, is an internal error that ends the run with code 9999.
int zbysync(void* main, void* secondary, int mode);

}  // extern "C"
