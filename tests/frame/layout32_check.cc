// Compiled with -m32 -fsyntax-only by CTest: on 32-bit x86 every interface
// record has the exact size and field offsets the modules and host agree on.
#include <cstddef>

#include "frame/records.h"

// Checks record layouts entirely at compile time, so a mismatch stops the compile and there is
// nothing to run. AT pins the offset of one field and builds its message from the arguments as
// they are spelled, so a moved field reports itself, as in "ModuleContext.log_line at 0x9c".
// Offsets are spot checks: a field added between two listed ones shows up as a shift of the later
// ones. Records that also have a sizeof assertion are guarded against growth after their last
// listed field.
#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

// Pointer fields take 4 bytes here; with 8-byte pointers the offsets after them would shift, so
// this names the real cause.
static_assert(sizeof(void*) == 4, "compile with -m32");

// The last listed field starts at 92, which leaves it exactly 4 bytes in a record of 96.
static_assert(sizeof(ImageInformation) == 96);
AT(ImageInformation, marker, 0);
AT(ImageInformation, magic, 24);
AT(ImageInformation, eight, 28);
AT(ImageInformation, release_short, 32);
AT(ImageInformation, release_long, 38);
AT(ImageInformation, build_date, 58);
AT(ImageInformation, zero70, 70);
AT(ImageInformation, pcns, 84);
AT(ImageInformation, notice, 88);
AT(ImageInformation, version, 92);

static_assert(sizeof(ProcedureControlNode) == 44);
AT(ProcedureControlNode, ffff, 2);
AT(ProcedureControlNode, x400a, 4);
AT(ProcedureControlNode, x400b, 8);
AT(ProcedureControlNode, name, 12);
AT(ProcedureControlNode, zero20, 20);
AT(ProcedureControlNode, main, 24);
AT(ProcedureControlNode, three, 28);
AT(ProcedureControlNode, build, 32);
AT(ProcedureControlNode, stamp, 36);
AT(ProcedureControlNode, fifteen, 40);

// 196 is 0xc4, so exit_trace at 0xc3 is the very last byte and no tail padding is possible.
static_assert(sizeof(ModuleContext) == 196);
AT(ModuleContext, stmt_list, 0x00);
AT(ModuleContext, cur_stmt, 0x08);
AT(ModuleContext, parse_code, 0x0c);
AT(ModuleContext, list_stmt, 0x20);
AT(ModuleContext, effect_hook, 0x4c);
AT(ModuleContext, undo_state, 0x50);
AT(ModuleContext, effect_list, 0x54);
AT(ModuleContext, log_line, 0x9c);
AT(ModuleContext, print_line, 0xa0);
AT(ModuleContext, out_line, 0xa4);
AT(ModuleContext, msg_line, 0xa8);
AT(ModuleContext, debug_syn, 0xc0);
AT(ModuleContext, debug_sem, 0xc1);
AT(ModuleContext, exit_trace, 0xc3);

// No sizeof assertion covers this record or those below, so growth past the last listed field goes
// unnoticed here.
AT(HostControlBlock, directory, 0x00);
AT(HostControlBlock, vector_used, 0x04);
AT(HostControlBlock, task, 0x10);
AT(HostControlBlock, startup_handler, 0x14);
AT(HostControlBlock, comparison, 0x18);
AT(HostControlBlock, char_class, 0x20);
AT(HostControlBlock, missing, 0x24);
AT(HostControlBlock, second_handler, 0x28);
AT(HostControlBlock, nls, 0x34);
AT(HostControlBlock, task_handler, 0x4c);
AT(HostControlBlock, translation, 0x6c);
AT(HostControlBlock, alt_task, 0xe0);

AT(HostTaskRecord, in_charge, 0x00);
AT(HostTaskRecord, run, 0x28);
AT(HostTaskRecord, handle, 0x90);
AT(HostRunRecord, proc, 0x30);
AT(ProcInstance, run_record, 0x10);
AT(ProcInstance, module_context, 0x50);
AT(ProcInstance, message_pool, 0x6c);

AT(HostMemHandler, alloc, 0);
AT(HostMemHandler, free, 4);
AT(NlsRecord, nls_mode, 0x0c);
AT(TranslationTables, table, 0x0c);
AT(NameListBlock, next, 0x04);
AT(NameListBlock, last, 0x0a);
AT(NameListBlock, names, 0x0c);
