#include "kurv/otblib.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/services.h"
#include "frame/wobmth.h"

namespace qor::kurv {

OtbFormat get_format(const char* format) {
  OtbFormat f;
  switch (format != nullptr ? format[0] : '\0') {
    case 'L': f = {kOtbCount, 6, 0, nullptr, 0}; break;
    case 'c': f = {kOtbCharRef, 9, 0, nullptr, -32}; break;
    case 'd': f = {kOtbInt, 3, 0, nullptr, 0}; break;
    case 'g': f = {kOtbDouble, 12, 89, nullptr, 0}; break;
    case 'i': f = {kOtbInt, 6, 0, nullptr, 0}; break;
    case 'l': f = {kOtbCharRef, 30, 0, nullptr, -256}; break;
    case 'n': f = {kOtbDouble, 8, 89, nullptr, 0}; break;
    case 'p': f = {kOtbDouble, 6, 0, "PVALUE", 0}; break;
    case 's': f = {kOtbDouble, 5, 2, nullptr, 0}; break;
    case 't': f = {kOtbCharRef, 15, 0, nullptr, -32}; break;
    default: break;
  }
  return f;
}

int otbinsc(void* table, void* label, const char* name, const char* format, void* cell) {
  const OtbFormat f = get_format(format);
  OtbArgument a[6];
  int n = 0;
  auto handle = [](uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); };
  if (f.templ != nullptr) {
    // A template gives the format: no width, no decimals.
    a[n++] = handle(340, otbtxt(f.templ, -1));
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(289, -32);
    a[n++] = otb_int(103, f.type);
  } else if (f.type == kOtbCharRef) {
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(289, f.char_length);
    a[n++] = otb_int(103, f.type);
  } else {
    if (f.width > 0) a[n++] = otb_int(272, f.width);
    if (f.width > 0) a[n++] = otb_int(270, f.decimals);
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(103, f.type);
  }
  const int rc = wobmth(table, nullptr, kOtbColumn, n, a);
  if (rc < 0) xprrlog(0, rc);
  return rc;
}

}  // namespace qor::kurv

namespace qor::kurv {

int otbaddf_args(void* label, const void* value, const char* format, OtbArgument out[3]) {
  auto handle = [](uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); };
  out[0] = handle(296, label);
  switch (format != nullptr ? format[0] : '\0') {
    case 'd': out[1] = otb_int(287, *static_cast<const int32_t*>(value), kOtbCount); return 2;
    case 'i': out[1] = otb_int(287, *static_cast<const int32_t*>(value), kOtbInt); return 2;
    case 'n':
    case 'p':
      out[1] = otb_double(287, *static_cast<const double*>(value));
      out[2] = handle(340, otbtxt(format[0] == 'n' ? "BEST8." : "PNAME6.", -1));
      return 3;
    case 'l':
    case 's': {
      const char* text = static_cast<const char*>(value);
      int m = static_cast<int>(std::strlen(text));
      if (format[0] == 's') m = std::min(m, 256);
      out[1] = handle(287, otbtxt(text, m));
      out[2] = otb_int(272, m);
      return 3;
    }
    default: return 0;
  }
}

int otbaddf(void* factoid, void* label, const void* value, const char* format) {
  OtbArgument a[3];
  const int n = otbaddf_args(label, value, format, a);
  if (n == 0) {
    xebug("otbaddfact: unknown format %s", format != nullptr ? format : "");
    return 1;
  }
  const int rc = wobmth(factoid, nullptr, kOtbAddFactoid, n, a);
  if (rc < 0) {
    xprrlog(0, rc);
    return 1;
  }
  return 0;
}

int wzstcsp(const char* text, int length, const char* set, int setlength) {
  if (text == nullptr || set == nullptr || length <= 0) return -1;
  for (int i = 0; i < length; ++i)
    if (std::memchr(set, static_cast<unsigned char>(text[i]), static_cast<size_t>(std::max(setlength, 0))) != nullptr)
      return i;
  return -1;
}

int quote_me(char* buffer, int length, int mode, int quoted) {
  const int m = std::clamp(quoted != 0 && quoted != length ? quoted : length, 0, std::max(length, 0));
  const char q = mode == 1 ? '"' : '\'';
  const bool wrap = mode == 1 && wzstcsp(buffer, m, "&%", 2) >= 0;
  std::string out;
  out.reserve(static_cast<size_t>(2 * m + 10));
  if (wrap) out += "%nrstr(";
  out += q;
  for (int i = 0; i < m; ++i) {
    const char c = buffer[i];
    if (c == q) out += q;
    if (wrap && (c == '%' || c == '(' || c == ')')) out += '%';
    out += c;
  }
  out += q;
  if (wrap) out += ')';
  if (mode == 3) out += 'n';
  // The rest follows the quoted part (memmove: the two may overlap).
  std::memmove(buffer + out.size(), buffer + m, static_cast<size_t>(length - m));
  std::memcpy(buffer, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace {

int compare_key(const void* a, const void* b, int keylength, int keyoffset) {
  const auto* ka = static_cast<const unsigned char*>(a) + keyoffset;
  const auto* kb = static_cast<const unsigned char*>(b) + keyoffset;
  if (keylength > 0) {
    const int c = std::memcmp(ka, kb, static_cast<size_t>(keylength));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  uint32_t x, y;
  std::memcpy(&x, ka, sizeof x);
  std::memcpy(&y, kb, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

OtbTreeNode*& link(OtbTreeNode* p, int a) { return a < 0 ? p->left : p->right; }

}  // namespace

// Insertion with rebalancing at the deepest unbalanced ancestor s of the new
// node (a single or a double rotation).
void* otbbdf(void** root, void* node, int keylength, int keyoffset) {
  auto* k = static_cast<OtbTreeNode*>(node);
  auto** top = reinterpret_cast<OtbTreeNode**>(root);
  if (*top == nullptr) {
    k->left = k->right = nullptr;
    k->balance = 0;
    *top = k;
    return node;
  }
  OtbTreeNode** s_slot = top;  // the link that holds s
  OtbTreeNode* s = *top;
  OtbTreeNode* p = s;
  for (;;) {
    const int c = compare_key(node, p, keylength, keyoffset);
    if (c == 0) return p;
    OtbTreeNode*& next = link(p, c);
    if (next == nullptr) {
      k->left = k->right = nullptr;
      k->balance = 0;
      next = k;
      break;
    }
    if (next->balance != 0) {
      s_slot = &next;
      s = next;
    }
    p = next;
  }
  // Balances on the path from s down to the new node.
  const int a = compare_key(node, s, keylength, keyoffset) < 0 ? -1 : 1;
  OtbTreeNode* r = link(s, a);
  for (p = r; p != k;) {
    const int c = compare_key(node, p, keylength, keyoffset);
    if (c == 0) {
      xebug("ztrebld: invalid compare");
      return nullptr;
    }
    p->balance = c;
    p = link(p, c);
  }
  if (s->balance == 0) {
    s->balance = a;
    return node;
  }
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }
  if (r->balance == a) {
    p = r;
    link(s, a) = link(r, -a);
    link(r, -a) = s;
    s->balance = r->balance = 0;
  } else {
    p = link(r, -a);
    link(r, -a) = link(p, a);
    link(p, a) = r;
    link(s, a) = link(p, -a);
    link(p, -a) = s;
    s->balance = p->balance == a ? -a : 0;
    r->balance = p->balance == -a ? a : 0;
    p->balance = 0;
  }
  *s_slot = p;
  return node;
}

int otbbdf2() { return 0; }

}  // namespace qor::kurv
