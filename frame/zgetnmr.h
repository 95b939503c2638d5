// Names of a host-built NameList (a chain of NameListBlock records).
#pragma once

#include "frame/records.h"

extern "C" {
// Finds name i (0-based across the chain): *text gets the first byte after
// its length byte and *len the sign-extended length byte; returns 0. Returns
// 1 and sets nothing when the list is null or has no name i.
int zgetnmr(const NameListBlock* list, int i, const char** text, int* len);
}
