// The procedure main of REMLA: the state record, the statement pass and the
// sequence of steps of every BY group. Ends the run through xexit.
#pragma once

[[noreturn]] void rmlmain();
