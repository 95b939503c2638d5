// Work-space plans. A module that knows, before it allocates, how many
// bytes its arrays will take compares them with what the step can have: the
// memory budget left (host option MEMSIZE) and, with or without one, the
// memory the machine has; a plan beyond that is refused at once with the
// memory message, never tried until the machine runs out.
#pragma once

// The machine's physical memory in bytes (2^63 when the system does not
// tell).
double qor_machine_memory();

// The bytes a plan may take: the budget left, at most the machine's memory.
double qor_work_space_limit();

// Ends the step with the memory message, naming the planned size, and the
// memory exit code when `bytes` (computed in doubles, so that no size
// overflows) is beyond the limit; returns otherwise.
void qor_plan_work_space(double bytes);
