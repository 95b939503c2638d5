// The output-table layer of REMLA (see rmltabl.h).
#include "remla/rmltabl.h"

#include "frame/services.h"
#include "frame/wobmth.h"

namespace {

// Callers pass the table or column name under key 138, its label or heading under 296, and a
// template path or column template under 339.
OtbArgument handle(uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); }

// Creates the manager on the first call and caches it in the run's RmlTable. Later calls return
// the cached one, so the title is set once, at creation.
void* manager(RmlState* s) {
  RmlTable* t = s->rmlTable;
  if (t->manager == nullptr) {
    // The third argument is an output slot: it goes in as null and the new object's address is
    // read back from mk[2]. Reordering the array means changing that index too.
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                        otb_address(144, kOtbObject, nullptr)};
    qor_otb_call(t->root, kOtbCreate, 3, mk);
    t->manager = mk[2].value.address;
    // The procedure's title heads its output.
    qor_otb_proc_title(t->manager, 1, otbmsg(337, 5));
  }
  return t->manager;
}

}  // namespace

void* table_manager(RmlState* s) { return manager(s); }

// A data table of that name, labelled by message `label` of set 337.
void table_begin(RmlState* s, const char* name, int label) {
  // Names are C strings and go with length -1, while std::string titles and headers pass their
  // size. The count given to qor_otb_call must match the array.
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), handle(138, otbtxt(name, -1)), handle(296, otbmsg(337, label))};
  qor_otb_call(manager(s), kOtbCreate, 6, mk);
  // This becomes the current table that the column, row and close functions act on, so one table
  // must be closed before the next begins.
  s->rmlTable->table = mk[2].value.address;
}

void table_begin_titled(RmlState* s, const char* name, const std::string& title) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), handle(138, otbtxt(name, -1)),
                      handle(296, otbtxt(title.c_str(), static_cast<int>(title.size())))};
  qor_otb_call(manager(s), kOtbCreate, 6, mk);
  s->rmlTable->table = mk[2].value.address;
}

// A text column of `width` characters over cell, headed by message `header`.
void text_column(RmlState* s, const char* name, int header, char* cell, int width) {
  // The column is bound to the caller's buffer by address. The buffer must stay in place until the
  // last table_row, and the caller refills it before each row. print_tests, for example, pads with
  // blanks: with width 5, the name "A" is stored as "A" and four blanks.
  OtbArgument c[] = {otb_int(103, kOtbString), handle(138, otbtxt(name, -1)), handle(296, otbmsg(337, header)),
                     otb_address(285, kOtbCell, cell), otb_int(289, width)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 5, c);
}

void text_column_named(RmlState* s, const char* name, char* cell, int width) {
  OtbArgument c[] = {otb_int(103, kOtbString), handle(138, otbtxt(name, -1)), handle(296, otbtxt(name, -1)),
                     otb_address(285, kOtbCell, cell), otb_int(289, width)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 5, c);
}

void text_column_headed(RmlState* s, const char* name, const std::string& header, const char* columnTemplate,
                        char* cell, int width) {
  OtbArgument c[] = {otb_int(103, kOtbString), handle(138, otbtxt(name, -1)),
                     handle(296, otbtxt(header.c_str(), static_cast<int>(header.size()))),
                     otb_address(285, kOtbCell, cell), otb_int(289, width), handle(339, otbtxt(columnTemplate, -1))};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 6, c);
}

// The cell's address is bound, so a vector holding cells must have its final size before its
// columns are declared, as print_asy does with its row.
void double_column(RmlState* s, const char* name, int header, double* cell) {
  OtbArgument c[] = {otb_int(103, kOtbDouble), handle(138, otbtxt(name, -1)), handle(296, otbmsg(337, header)),
                     otb_address(285, kOtbCell, cell)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 4, c);
}

void double_column_headed(RmlState* s, const char* name, const std::string& header, const char* columnTemplate,
                          double* cell) {
  OtbArgument c[] = {otb_int(103, kOtbDouble), handle(138, otbtxt(name, -1)),
                     handle(296, otbtxt(header.c_str(), static_cast<int>(header.size()))),
                     otb_address(285, kOtbCell, cell), handle(339, otbtxt(columnTemplate, -1))};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 5, c);
}

void double_column_arg(RmlState* s, const char* name, int header, int arg, double* cell) {
  // The integer is passed along with the message: print_asy gives j + 1, so column CovP3 is headed
  // with argument 3.
  OtbArgument c[] = {otb_int(103, kOtbDouble), handle(138, otbtxt(name, -1)), handle(296, otbmsgs(337, header, arg)),
                     otb_address(285, kOtbCell, cell)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 4, c);
}

void double_column_titled(RmlState* s, const char* name, const std::string& header, double* cell) {
  OtbArgument c[] = {otb_int(103, kOtbDouble), handle(138, otbtxt(name, -1)),
                     handle(296, otbtxt(header.c_str(), static_cast<int>(header.size()))), otb_address(285, kOtbCell, cell)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 4, c);
}

void table_open(RmlState* s, const char* path) {
  RmlTable* t = s->rmlTable;
  // Columns must be ended before the open, so every column has to be bound before table_open is
  // called.
  qor_otb_call(t->table, kOtbEndColumns, 0, nullptr);
  // The first two arguments share key 0, so their places matter: slot 0 receives the opened object
  // and slot 1 names the table to open.
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t->table),
                     handle(339, otbtxt(path, -1))};
  qor_otb_call(manager(s), kOtbOpen, 3, o);
  t->opened = o[0].value.address;
}

// Takes whatever the bound cells hold now, so all of them must be set first.
void table_row(RmlState* s) { qor_otb_call(s->rmlTable->table, kOtbRow, 0, nullptr); }

// Undoes table_open in reverse: rows are ended on the table itself, then the manager closes the
// object that the open returned.
void table_close(RmlState* s) {
  RmlTable* t = s->rmlTable;
  qor_otb_call(t->table, kOtbEndRows, 0, nullptr);
  OtbArgument c[] = {otb_address(0, kOtbObject, t->opened)};
  qor_otb_call(manager(s), kOtbClose, 1, c);
  // The manager is kept, so the next table_begin creates its table under the same one.
  t->table = t->opened = nullptr;
}

// MAKE: the step's tables of that name go to the OUT= data set as well.
void table_to_data_set(RmlState* s, const char* name, int length, void* out) {
  // Needs no current table, since the request goes to the manager, which is created here if this
  // is its first use.
  OtbArgument a[] = {handle(138, otbtxt(name, length)), otb_address(307, kOtbCell, out)};
  qor_otb_call(manager(s), kOtbOutData, 2, a);
}

std::string message_text(int number) {
  const char* t = nullptr;
  int len = 0;
  // A failed read or null text yields an empty string, so callers such as title_text need no error
  // check.
  if (wkread(337, number, &t, &len) != 0 || t == nullptr) return std::string();
  return std::string(t, static_cast<size_t>(len));
}
