#pragma once
// tarvex-host rules: what a rule file can name, a template to fill in, a check of a
// written one and which file a device would load.

#include <string>
#include <vector>

namespace rules {

// The arguments after "rules"; returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace rules
