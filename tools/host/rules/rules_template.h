#pragma once
// A rule file to fill in, naming what the catalog holds, in a form a device loads as it
// stands: no report and no line in any round until ids are filled in.

#include <string>

#include "rules_catalog.h"
#include "rules_check.h"

namespace rules {

// Profiles 1 and 3 have rule-file entries; empty for any other.
std::string rule_template(const Catalog& catalog, int profile, Syntax syntax);

}  // namespace rules
