// The shared output-table requests of TABFIT (see tbfotb.h).
#include "tabfit/tbfotb.h"

#include <cstring>
#include <vector>

#include "tabfit/tbfint.h"

namespace tbfotb {

// Slot 2 of the argument list goes in with a null address and comes back holding the new object,
// which is what the caller receives.
void* create(void* manager, const char* kind, const char* name, void* label, const char* path) {
  OtbArgument mk[7] = {otb_string(143, "otb", 3), otb_string(146, kind, static_cast<int>(std::strlen(kind))),
                       otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                       handle(138, otbtxt(name, -1)), handle(296, label)};
  // Six arguments are filled above; the seventh place is used only when a path is given, so a null
  // path is left out of the request.
  int n = 6;
  if (path != nullptr) mk[n++] = handle(339, otbtxt(path, -1));
  tbf_call(manager, kOtbCreate, n, mk);
  return mk[2].value.address;
}

void column(void* table, const Column& c) {
  OtbArgument a[10];
  int n = 0;
  a[n++] = otb_int(103, c.type);
  a[n++] = handle(138, c.nameHandle != nullptr ? c.nameHandle : otbtxt(c.name, -1));
  if (c.label != nullptr) a[n++] = handle(296, c.label);
  if (c.columnTemplate != nullptr) a[n++] = handle(339, otbtxt(c.columnTemplate, -1));
  // Zero means "not given" for both widths, but decimals use -1, so decimals of 0 are still sent.
  if (c.width > 0) a[n++] = otb_int(289, c.width);
  if (c.formatWidth > 0) a[n++] = otb_int(272, c.formatWidth);
  if (c.decimals >= 0) a[n++] = otb_int(270, c.decimals);
  if (c.cell != nullptr) a[n++] = otb_address(285, kOtbCell, c.cell);
  tbf_call(table, kOtbColumn, n, a);
  // The variable goes in a request of its own, after the column it belongs to has been defined.
  if (c.spans != nullptr) {
    OtbArgument v[] = {handle(311, otbtxt("spans", 5)), handle(287, otbtxt(c.spans, -1))};
    tbf_call(table, kOtbTemplateVars, 2, v);
  }
}

void* open(void* manager, void* table, const char* path, std::initializer_list<Var> vars) {
  // Columns end here, so each column() call for this table must come before open().
  tbf_call(table, kOtbEndColumns, 0, nullptr);
  std::vector<OtbArgument> a;
  a.push_back(otb_address(0, kOtbObject, nullptr));
  a.push_back(otb_address(0, kOtbObject, table));
  a.push_back(handle(339, otbtxt(path, -1)));
  // Each variable adds a name and value pair after the three fixed arguments: two variables make 3
  // + 4 = 7.
  for (const Var& v : vars) {
    a.push_back(handle(311, otbtxt(v.name, -1)));
    a.push_back(v.value);
  }
  tbf_call(manager, kOtbOpen, static_cast<int>(a.size()), a.data());
  // The open handle stays recorded here until close() clears it.
  tbf()->table = a[0].value.address;
  return a[0].value.address;
}

// The cell's address is passed, not its value, so the cell must outlive the row() calls that use
// it.
void bind(void* table, int k, void* cell) {
  OtbArgument b[] = {otb_int(347, k), otb_address(285, kOtbCell, cell)};
  tbf_call(table, kOtbBindCell, 2, b);
}

void row(void* table) { tbf_call(table, kOtbRow, 0, nullptr); }

void close(void* manager, void* table, void* opened, void* note1, void* note2, void* note3) {
  tbf_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument c[4] = {otb_address(0, kOtbObject, opened)};
  int n = 1;
  // Null notes are skipped without leaving a gap: note1 and note3 alone give n = 3.
  for (void* note : {note1, note2, note3})
    if (note != nullptr) c[n++] = otb_address(378, kOtbObject, note);
  tbf_call(manager, kOtbClose, n, c);
  tbf()->table = nullptr;
}

void* footnote(void* manager, void* text) {
  OtbArgument mk[] = {otb_string(143, "template", 8), otb_string(146, "title", 5),
                      otb_address(144, kOtbObject, nullptr), otb_int(148, -1), otb_int(371, 0),
                      handle(577, text), otb_char(273, 'c')};
  tbf_call(manager, kOtbCreate, 7, mk);
  // As in create(), the object comes back in slot 2; it can be passed to close() as a note.
  return mk[2].value.address;
}

}  // namespace tbfotb
