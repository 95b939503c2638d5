// Host options of the program run: set by the OPTIONS statement and by
// `qor --option NAME=VALUE`, read by modules through xoptcgt and xoptigt.
// Names are case-insensitive. Known options and their values:
//   DEBUG         any text (words SYN and SEM switch on parser traces)
//   INTERACTIVE   integer, default 0
//   FORMCHAR      text of rule characters, default "|-+++++++++"
//   PROBSIG       0, 1 or 2, default 0
//   VALIDVARNAME  V6, V7, UPCASE or ANY, default V7
//   SORTSEQ       collating sequence of character sort keys: ASCII (byte
//                 order, the default) or a table of the host catalogue
//                 (DANISH, SWEDISH; NORWEGIAN and FINNISH take those two)
//   SORTSIZE      bytes, default 268435456
//   MEMSIZE       memory budget in bytes (K, M, G suffixes allowed); 0 for none
//   LINESIZE      print line width, 64..256, default 80
//   PAGESIZE      print page length, 15..32767, default 60
//   GENERIC       0 or 1, default 0: 1 shows the tiny convergence measures
//                 of a fit summary as 0 (output that compares across
//                 platforms)
//   STIMER        0 or 1, default 0: 1 has procedures log the time their
//                 phases take
// The switches GENERIC and STIMER may also be given as a word in the OPTIONS
// statement: the name sets 1, the name after NO sets 0.
// The debug-switch list that modules fetch by code (xyrcgef code 4142) is
// the DEBUG text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

enum class OptionStatus { kSet, kUnknown, kBadValue };

// Sets an option (value upper-cased except for DEBUG and FORMCHAR).
OptionStatus set_option(std::string_view name, std::string_view value);
// Sets an option and logs 100/20 (unknown) or 100/21 (bad value) when it fails.
bool set_option_logged(std::string_view name, std::string_view value);
// The option's text, or null for an unknown name.
const std::string* option_text(std::string_view name);
// Back to the defaults (and no memory budget).
void reset_options();
// The known option names.
std::vector<std::string> option_names();
// Whether the option is a switch (0 or 1) that the OPTIONS statement also
// takes as a word.
bool switch_option(std::string_view name);

// Whether a SORTSEQ value names a collating sequence the sort can use:
// ASCII (byte order) or a collating table of the host catalogue, as the
// sort library finds it (first 8 characters, any case; NORWEGIAN and
// FINNISH take the Danish and Swedish tables). And the names it knows, for
// the message that refuses another.
bool collating_sequence_known(std::string_view value);
std::string collating_sequence_names();

// Code of xyrcgef for the debug-switch list.
constexpr int kDebugSwitchList = 4142;

// Status word of xoptcgt for an unknown option.
constexpr int kOptionUnknown = static_cast<int>(0x80001020u);

}  // namespace qor::host
