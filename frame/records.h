// Records shared by the host and every module: the exported image and
// procedure-control records, the host control block with the tables modules
// read, the memory-handler shape and the per-run module context.
//
// These are interface formats. On 32-bit x86 every field sits at the offset
// written beside it (tests/frame/layout32_check.cc proves it with -m32); on
// 64-bit the integer fields keep their widths and pointers are native, so the
// offsets after the first pointer grow. Gaps the host does not define for the
// modules are reserved fillers of pointer or byte width as they would be on
// 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ProcedureControlNode;
struct ModuleContext;
struct MessagePool;

// Allocator object of the host: the start-up, second and task handlers and
// every pool made by xmpoolc have this shape. Flag bit 0x2 asks for a block
// cleared to zeros.
struct HostMemHandler {
  void* (*alloc)(HostMemHandler* self, size_t size, int flags);  // +0 block or null
  int (*free)(HostMemHandler* self, void* block, int a, int b);   // +4 0 on success
};

// 96-byte image information record returned by mcn_main.
struct ImageInformation {
  char marker[24];                          // 0  "QOR_Image_Information=" and two NULs
  uint32_t magic;                           // 24 0xB0BDEBED
  uint32_t eight;                           // 28 always 8
  char release_short[6];                    // 32 "d.dd", NUL-padded
  char release_long[20];                    // 38 16-character release text, NUL-padded
  char build_date[12];                      // 58 "Mmm dd yyyy" and NUL
  uint8_t zero70[14];                       // 70 zero
  ProcedureControlNode* const* pcns;        // 84 address of mcn_pcns
  const char* notice;                       // 88 the module's notice text
  char version[4];                          // 92 "001" and NUL
};

// 44-byte procedure control node through which the host finds the main.
struct ProcedureControlNode {
  uint16_t zero0;                           // 0  0
  uint16_t ffff;                            // 2  0xFFFF
  uint32_t x400a;                           // 4  0x400
  uint32_t x400b;                           // 8  0x400
  char name[8];                             // 12 module name, lower case, blank-padded
  uint32_t zero20;                          // 20 0
  int (*main)();                            // 24 the procedure main
  uint32_t three;                           // 28 3
  uint32_t build;                           // 32 build number, same in every module
  uint32_t stamp;                           // 36 per-module stamp word
  uint32_t fifteen;                         // 40 15
};

// A ProcInstance: one per running procedure.
struct ProcInstance {
  void* reserved00[4];                      // 0x00
  void* run_record;                         // 0x10 the procedure's own run record
  void* reserved14[15];                     // 0x14
  ModuleContext* module_context;            // 0x50 built by xinit
  void* reserved54[6];                      // 0x54
  MessagePool* message_pool;                // 0x6c message save pool
};

// Host record that the task record points to at +0x28.
struct HostRunRecord {
  void* reserved00[12];                     // 0x00
  ProcInstance* proc;                       // 0x30 the running procedure
};

struct HostTaskRecord {
  intptr_t in_charge;                       // 0x00 1, or the address of the task record in charge
  void* reserved04[9];                      // 0x04
  HostRunRecord* run;                       // 0x28
  void* reserved2c[25];                     // 0x2c
  void* handle;                             // 0x90 task handle for xpopen, xpoutl, vir2g
};

// National-language record: comparisons go through wzsxcmn/wzsxeqn when nls_mode is non-zero.
struct NlsRecord {
  uint8_t reserved00[12];                   // 0x00
  uint32_t nls_mode;                        // 0x0c non-zero: national-language comparisons
};

// Five 256-byte translation tables (table 2 upper-cases option text).
struct TranslationTables {
  uint8_t reserved00[12];                   // 0x00
  const uint8_t* table[5];                  // 0x0c
};

// The host's global record, reached through v_global_gcb_anchor.
struct HostControlBlock {
  void* const* const* directory;            // 0x00 per vector, its table of operations
  uint8_t* vector_used;                     // 0x04 byte per vector, set by each stub
  void* reserved08[2];                      // 0x08
  HostTaskRecord* task;                     // 0x10 the current task
  HostMemHandler* startup_handler;          // 0x14 ModuleContext, grammar records
  const uint8_t* comparison;                // 0x18 ComparisonTable: collating value per byte
  void* reserved1c;                         // 0x1c
  const uint8_t* char_class;                // 0x20 CharClassTable: 0x08 blank-like, 0x07 word characters
  const double* missing;                    // 0x24 MissingValueTable: one double per character code
  HostMemHandler* second_handler;           // 0x28
  void* reserved2c[2];                      // 0x2c
  const NlsRecord* nls;                     // 0x34
  void* reserved38[5];                      // 0x38
  HostMemHandler* task_handler;             // 0x4c LmfState, statement-name copies
  void* reserved50[7];                      // 0x50
  const TranslationTables* translation;     // 0x6c
  void* reserved70[28];                     // 0x70
  HostTaskRecord* alt_task;                 // 0xe0 alternate task, or null
};

// Information block of the running task, from host wtinfo (what 1).
struct TaskInfo {
  const char* procedure;                    // 0x00 the procedure's name, upper case, NUL-terminated
};

// One block of a host-built NameList. Names are numbered from 0 across the
// chain in block order; each is a signed length byte and that many bytes.
struct NameListBlock {
  void* reserved00;                         // 0x00
  NameListBlock* next;                      // 0x04 next block, or null
  uint8_t reserved08[2];                    // 0x08
  int16_t last;                             // 0x0a index of the last name held here
  int8_t names[4];                          // 0x0c names back to back (the block runs on)
};

// 196-byte per-run context built by xinit and completed by the host parser.
struct ModuleContext {
  void* stmt_list;                          // 0x00 head of the parsed statement chain
  uint8_t reserved04[4];                    // 0x04
  void* cur_stmt;                           // 0x08 statement record in progress
  int16_t parse_code;                       // 0x0c code of the statement in progress
  uint8_t reserved0e[18];                   // 0x0e
  int16_t list_stmt;                        // 0x20 non-zero: statement adds to a list of the PROC record
  uint8_t reserved22[42];                   // 0x22
  void* effect_hook;                        // 0x4c host effect-list parser entry
  int16_t undo_state;                       // 0x50 -1 at each statement unless -2 (nothing to take back)
  uint8_t reserved52[2];                    // 0x52
  void* effect_list;                        // 0x54 the EffectListHeader
  uint8_t reserved58[68];                   // 0x58
  uint32_t log_line;                        // 0x9c log line descriptor
  uint32_t print_line;                      // 0xa0 print file line descriptor
  uint32_t out_line;                        // 0xa4 output line descriptor area
  uint32_t msg_line;                        // 0xa8 message window line descriptor
  uint8_t reservedac[20];                   // 0xac
  uint8_t debug_syn;                        // 0xc0 DEBUG contains "SYN"
  uint8_t debug_sem;                        // 0xc1 DEBUG contains "SEM"
  uint8_t reservedc2;                       // 0xc2
  uint8_t exit_trace;                       // 0xc3 log the exit code at termination
};

}  // extern "C"

// Exit codes of xexit used across modules.
enum : int {
  kExitNormal = 0,
  kExitWorkArea = 116,
  kExitUtilWrite = 120,
  kExitStop = 999,
  kExitStatement = 1008,
  kExitSetup = 1012,
  kExitMemory = 1016,
  kExitUtilIo = 1020,
  kExitOption = 2000,
  kExitStatements = 3000,
  kExitInternal = 9999,
};

// Status codes are compared after masking.
constexpr uint32_t kStatusMask = 0x803FFFFFu;
constexpr uint32_t kStatusEndOfFile = 0x801u;
constexpr uint32_t kStatusVarSkipped = 0x1F874u;
constexpr uint32_t kStatusNoMethod = 0x80008001u;
constexpr uint32_t kStatusVarNotFound = 0x8001F82Du;

inline uint32_t qor_status(int code) { return static_cast<uint32_t>(code) & kStatusMask; }
