// Object-method dispatch of the output-table facility. Tables, groups, notes
// and titles are host objects; a module reaches their operations only through
// `wobmth`, which finds the method number in the object's class (hashed
// buckets of method entries, then the parent classes) and calls the entry's
// operation with an array of key/type/value argument records.
//
// The records below are interface formats shared with the host. On 32-bit x86
// every field sits at the offset written beside it (checked at the end of this
// file when compiled with -m32); on 64-bit pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ObjectClass;
struct OtbArgument;

// Operation of a method: (object, entry data word, descriptor extra word,
// argument count, arguments) -> status; negative is a failure.
typedef int (*OtbOperation)(void* object, void* data, void* extra, int count, OtbArgument* args);
// Release operation of a class: (object, class data word, 4, 0, null) -> status.
typedef int (*OtbRelease)(void* object, void* data, int how, int reserved, void* none);

// What a method entry points at.
struct MethodDescriptor {
  OtbOperation operation;                   // 0  word 0: the operation
  void* reserved04;                         // 4
  void* extra;                              // 8  word 2: passed as third argument
};

// One method of a class; entries of one bucket form a chain.
struct MethodEntry {
  MethodEntry* next;                        // 0x00 next entry of the chain, or null
  void* data;                               // 0x04 data word passed to the operation
  const MethodDescriptor* method;           // 0x08 the method descriptor
  int32_t number;                           // 0x0c the method number
};

// Word 0 of a release descriptor is the release operation.
struct ReleaseDescriptor {
  OtbRelease release;                       // 0  the release operation
};

// Class record; the first word of every object points at its class.
struct ObjectClass {
  const char* name;                         // 0x00 the class's name (host use)
  const ObjectClass* parent;                // 0x04 parent class, or null
  MethodEntry* const* buckets;              // 0x08 bucket heads, or null
  void* reserved0c[7];                      // 0x0c
  const ReleaseDescriptor* release;         // 0x28 release descriptor, or null
  void* release_data;                       // 0x2c data word of the release operation
  void* reserved30[4];                      // 0x30
  uint32_t mask;                            // 0x40 bucket of method m is (m AND mask)
};

// The 16-byte argument record (24 bytes on 64-bit, where a text address no
// longer fits beside its length).
struct OtbArgument {
  uint16_t key;                             // 0  which argument this is
  uint16_t type;                            // 2  type of the value
  uint32_t unused04;                        // 4
  union {                                   // 8
    char character;                         //    type 1
    int32_t integer;                        //    types 3, 4
    double real;                            //    type 5
    void* address;                          //    types 12, 17, 66 and the array types
    struct {
      uint16_t reserved;                    // 8
      uint16_t length;                      // 10 type 20: length of the text
      const char* text;                     // 12 type 20: address of the text
    } string;
    struct {
      int32_t reserved;                     // 8
      int32_t flag;                         // 12 type 13: 0 or 1
    } boolean;
  } value;
};

// Runs method `method` of `object`: with class null the object's own class
// (its first word) is searched; the bucket (method AND mask) is walked for an
// entry of that number, then the parent classes likewise. Returns the
// operation's result, or 0x80008001 (as int) when no class on the chain has
// the method. A negative result is a failure the caller must report.
int wobmth(void* object, const ObjectClass* cls, int method, int count, OtbArgument* args);

}  // extern "C"

// Value types of argument records and column data types.
enum : uint16_t {
  kOtbChar = 1,          // one character
  kOtbInt = 3,           // int32
  kOtbCount = 4,         // int32 count
  kOtbDouble = 5,        // double
  kOtbCharRef = 6,       // column: character text by reference; array of fixed fields
  kOtbArray = 7,         // an array (address)
  kOtbFormatArray = 9,   // address of element formats
  kOtbDoubles = 11,      // address of doubles
  kOtbObject = 12,       // object: in, or out for the created one
  kOtbBool = 13,         // 0 or 1 at offset 12
  kOtbRoutine = 14,      // address of a routine
  kOtbCell = 17,         // address of a cell a column shows
  kOtbString = 20,       // counted text
  kOtbResult = 28,       // result slot
  kOtbHandle = 66,       // text handle
  kOtbHandles = 67,      // array of text handles
};

// Method numbers.
enum : int {
  kOtbCreate = 147,
  kOtbAddFactoid = 164,
  kOtbAttribute = 175,
  kOtbOutData = 286,
  kOtbEndColumns = 298,
  kOtbEndRows = 299,
  kOtbGroup = 300,
  kOtbTemplateVars = 316,
  kOtbRow = 329,
  kOtbColumn = 338,
  kOtbBindCell = 346,
  kOtbNote = 358,
  kOtbMatrix = 388,
  kOtbOpen = 422,
  kOtbClose = 428,
  kOtbBatch = 431,
  kOtbSection = 435,
  kOtbTitle = 439,
  kOtbTextOpen = 446,
  kOtbTextClose = 447,
  kOtbMatrixBlock = 462,
};

// Status of a method that no class on the chain has.
constexpr int kOtbNoMethod = static_cast<int>(0x80008001u);

// Builders of argument records, for module code.
inline OtbArgument otb_int(uint16_t key, int32_t v, uint16_t type = kOtbInt) {
  OtbArgument a{};
  a.key = key;
  a.type = type;
  a.value.integer = v;
  return a;
}
inline OtbArgument otb_double(uint16_t key, double v) {
  OtbArgument a{};
  a.key = key;
  a.type = kOtbDouble;
  a.value.real = v;
  return a;
}
inline OtbArgument otb_char(uint16_t key, char c) {
  OtbArgument a{};
  a.key = key;
  a.type = kOtbChar;
  a.value.character = c;
  return a;
}
inline OtbArgument otb_bool(uint16_t key, bool v) {
  OtbArgument a{};
  a.key = key;
  a.type = kOtbBool;
  a.value.boolean.flag = v ? 1 : 0;
  return a;
}
inline OtbArgument otb_string(uint16_t key, const char* text, int length) {
  OtbArgument a{};
  a.key = key;
  a.type = kOtbString;
  a.value.string.length = static_cast<uint16_t>(length);
  a.value.string.text = text;
  return a;
}
// An address of any pointer type (12, 17, 66, 7, 9, 11, 14, 67, 28).
inline OtbArgument otb_address(uint16_t key, uint16_t type, const void* p) {
  OtbArgument a{};
  a.key = key;
  a.type = type;
  a.value.address = const_cast<void*>(p);
  return a;
}

// Runs a method and ends the procedure on failure: a negative result is
// logged with xprrlog (0, result) and passed to xexit (result, 0).
// Returns the (non-negative) result otherwise.
int qor_otb_call(void* object, int method, int count, OtbArgument* args);
// Releases an object through its class's release operation (object, class
// data word, 4, 0, null), ending the procedure on failure like qor_otb_call.
int qor_otb_release(void* object);
// Creates the output-table manager of a procedure under its root object
// and returns it; ends the procedure on failure like qor_otb_call.
void* qor_otb_new_manager(void* root);
// Sets title line `line` of a manager to a text handle, as the procedure's
// own title (centred, replacing the titles from that line on).
void qor_otb_proc_title(void* manager, int line, void* text);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OtbArgument) == 16);
static_assert(offsetof(OtbArgument, value) == 8);
static_assert(offsetof(OtbArgument, value.string.length) == 10);
static_assert(offsetof(OtbArgument, value.string.text) == 12);
static_assert(offsetof(OtbArgument, value.boolean.flag) == 12);
static_assert(offsetof(ObjectClass, parent) == 0x04);
static_assert(offsetof(ObjectClass, buckets) == 0x08);
static_assert(offsetof(ObjectClass, release) == 0x28);
static_assert(offsetof(ObjectClass, release_data) == 0x2c);
static_assert(offsetof(ObjectClass, mask) == 0x40);
static_assert(offsetof(MethodEntry, data) == 0x04);
static_assert(offsetof(MethodEntry, method) == 0x08);
static_assert(offsetof(MethodEntry, number) == 0x0c);
static_assert(offsetof(MethodDescriptor, extra) == 8);
#endif
