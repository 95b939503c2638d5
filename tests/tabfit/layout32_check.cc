// Compiled with -m32 -fsyntax-only by CTest: on 32-bit x86 the variable and
// level records of TABFIT's data pass have their 72 and 60 bytes.
#include <cstddef>

#include "tabfit/tbfint.h"

#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

static_assert(sizeof(void*) == 4, "compile with -m32");

static_assert(sizeof(TbfVariable) == 72);
AT(TbfVariable, formatted, 0);
AT(TbfVariable, name, 16);
AT(TbfVariable, raw, 20);
AT(TbfVariable, levelTexts, 36);
AT(TbfVariable, indicator, 40);
AT(TbfVariable, levels, 48);
AT(TbfVariable, levelCount, 52);
AT(TbfVariable, varNumber, 54);
AT(TbfVariable, formatWidth, 58);
AT(TbfVariable, displayWidth, 60);
AT(TbfVariable, type, 62);
AT(TbfVariable, rightJustify, 66);

static_assert(sizeof(TbfLevel) == 60);
AT(TbfLevel, weight, 12);
AT(TbfLevel, raw, 20);
AT(TbfLevel, text, 36);
AT(TbfLevel, first, 52);
AT(TbfLevel, position, 56);

AT(TbfResponseProfile, weight, 12);
AT(TbfResponseProfile, number, 20);
AT(TbfResponseProfile, cell, 24);
AT(TbfResponseProfile, levels, 28);
AT(TbfPopulation, cells, 20);
AT(TbfPopulation, levels, 24);
