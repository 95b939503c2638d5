// Data-set options written in parentheses after the name of a data set a
// step writes: KEEP=, DROP=, RENAME=(old=new ...), LABEL='text', TYPE=name.
// They are read where the name is parsed and applied when the data set is
// committed: KEEP= and DROP= name the variables as the step wrote them,
// RENAME= then gives new names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/dataset.h"
#include "host/tokenize.h"

namespace qor::host {

struct OutputOptions {
  bool keep_given = false;
  std::vector<std::string> keep, drop;
  std::vector<std::pair<std::string, std::string>> rename;
  std::optional<std::string> label, type;
};

// Reads the options from the tokens between the parentheses. False with the
// index of the token at fault (tokens.size() for a missing end) and why.
// Names are held to the rule on names by `name_ok`, which reports a name it
// refuses.
bool read_output_options(const std::vector<Token>& tokens, const std::function<bool(const Token&)>& name_ok,
                         OutputOptions* options, size_t* bad, std::string* why);

// Gives the options to an output data set of the current step.
void set_output_options(HostDataSet* ds, OutputOptions options);

// Applies the options to the data set `ds` (named `full_name` in messages)
// before it is committed; a variable they name that it does not have, or a
// new name already in use, is passed over with a warning.
void apply_output_options(const OutputOptions& options, const std::string& full_name, DataSet* ds);

}  // namespace qor::host
