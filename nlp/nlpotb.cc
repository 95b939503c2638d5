// Output-table requests of the optimizer's tables (see nlpotb.h).
#include "nlp/nlpotb.h"

#include <cstring>

#include "frame/services.h"

namespace nlp::otb {

namespace {

OtbArgument handle(uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); }

// Negative return codes from wobmth are failures, logged here once; zero and positive codes count
// as success. Callers only pass the false on, so they need no logging of their own.
bool call(void* object, int method, int count, OtbArgument* args) {
  const int rc = wobmth(object, nullptr, method, count, args);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

}  // namespace

void* create(void* manager, const char* name, void* label, const char* path) {
  if (manager == nullptr) return nullptr;
  // Element 2 goes in as null and is where the manager leaves the new object's address. The return
  // below reads it by position, so inserting an argument ahead of it means changing that index
  // too.
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4),
                      otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                      handle(138, otbtxt(name, -1)), handle(296, label),
                      handle(339, otbtxt(path, -1))};
  if (!call(manager, kOtbCreate, 7, mk)) return nullptr;
  return mk[2].value.address;
}

bool column(void* table, int type, const char* name, void* cell, int width, int formatWidth) {
  // Six is the most this can hold: type, name, template and cell are always sent, the two widths
  // only when positive. With width 8 and formatWidth 0, n ends at 5 and the cell sits in a[4].
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = handle(138, otbtxt(name, -1));
  a[n++] = handle(339, otbtxt(name, -1));
  if (width > 0) a[n++] = otb_int(289, width);
  if (formatWidth > 0) a[n++] = otb_int(272, formatWidth);
  a[n++] = otb_address(285, kOtbCell, cell);
  return call(table, kOtbColumn, n, a);
}

void* open(void* manager, void* table, const char* path) {
  // The column definitions must be ended before the manager is asked to open the table; if that
  // fails, no open request is sent.
  if (!call(table, kOtbEndColumns, 0, nullptr)) return nullptr;
  // Both objects carry key 0, so their order tells them apart: the first receives the opened
  // object, the second passes the table in.
  OtbArgument a[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                     handle(339, otbtxt(path, -1))};
  if (!call(manager, kOtbOpen, 3, a)) return nullptr;
  return a[0].value.address;
}

bool row(void* table) { return call(table, kOtbRow, 0, nullptr); }

bool close(void* manager, void* table, void* opened) {
  // The result is held back so that a failure to end the rows doesn't skip the close request.
  const bool ok = call(table, kOtbEndRows, 0, nullptr);
  OtbArgument c[] = {otb_address(0, kOtbObject, opened)};
  // The call stands left of && so that it runs even when ok is false.
  return call(manager, kOtbClose, 1, c) && ok;
}

bool note(void* manager, void* text, char align) {
  // Without a manager there is nothing to print, which counts as success, so callers don't stop.
  if (manager == nullptr) return true;
  OtbArgument a[] = {handle(577, text), otb_int(280, 1), otb_int(371, 1), otb_char(273, align)};
  return call(manager, kOtbNote, 4, a);
}

}  // namespace nlp::otb

namespace nlp::otb {

void* factoid(void* manager, const char* name, void* label, const char* path, void* label2) {
  if (manager == nullptr) return nullptr;
  OtbArgument mk[8] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7),
                       otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                       otb_address(339, kOtbHandle, otbtxt(path, -1)),
                       otb_address(138, kOtbHandle, otbtxt(name, -1)),
                       otb_address(296, kOtbHandle, label)};
  int n = 7;
  // The optional label takes the eighth element; without it n stays 7 and that element is not
  // passed.
  if (label2 != nullptr) mk[n++] = otb_address(267, kOtbHandle, label2);
  const int rc = wobmth(manager, nullptr, kOtbCreate, n, mk);
  if (rc < 0) return nullptr;
  return mk[2].value.address;
}

bool entry(void* factoid, void* label, double value, bool isint, int width, int decimals, int column) {
  OtbArgument a[5];
  int n = 0;
  a[n++] = otb_address(296, kOtbHandle, label);
  // The cast drops the fraction, so 12.9 is sent as 12; an integer entry's value must fit in 32
  // bits.
  a[n++] = isint ? otb_int(287, static_cast<int32_t>(value), kOtbCount) : otb_double(287, value);
  a[n++] = otb_int(272, width);
  a[n++] = otb_int(270, decimals);
  if (column > 0) a[n++] = otb_int(376, column);
  const int rc = wobmth(factoid, nullptr, kOtbAddFactoid, n, a);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

bool end_factoid(void* factoid) {
  const int rc = wobmth(factoid, nullptr, kOtbEndRows, 0, nullptr);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  // Release comes last because the end request above still uses the object.
  qor_otb_release(factoid);
  return true;
}

bool section(void* manager) {
  if (manager == nullptr) return true;
  const int rc = wobmth(manager, nullptr, kOtbSection, 0, nullptr);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

}  // namespace nlp::otb

namespace nlp::otb {

bool column_t(void* table, int type, const char* name, const char* tmpl, void* cell, int width, int formatWidth) {
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = otb_address(138, kOtbHandle, otbtxt(name, -1));
  a[n++] = otb_address(339, kOtbHandle, otbtxt(tmpl, -1));
  if (width > 0) a[n++] = otb_int(289, width);
  if (formatWidth > 0) a[n++] = otb_int(272, formatWidth);
  a[n++] = otb_address(285, kOtbCell, cell);
  return call(table, kOtbColumn, n, a);
}

bool column_l(void* table, int type, const char* name, const char* tmpl, void* label, void* cell, int width) {
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = otb_address(138, kOtbHandle, otbtxt(name, -1));
  a[n++] = otb_address(339, kOtbHandle, otbtxt(tmpl, -1));
  // A null label leaves key 296 out of the request altogether, so n counts only the arguments
  // really filled in.
  if (label != nullptr) a[n++] = otb_address(296, kOtbHandle, label);
  if (width > 0) a[n++] = otb_int(289, width);
  a[n++] = otb_address(285, kOtbCell, cell);
  return call(table, kOtbColumn, n, a);
}

bool variable(void* table, const char* name, int number) {
  // The value travels as a text handle made from the message, not as the number itself.
  OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)),
                     otb_address(287, kOtbHandle, otbmsg(549, number))};
  return call(table, kOtbTemplateVars, 2, v);
}

}  // namespace nlp::otb
