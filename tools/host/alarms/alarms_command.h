#pragma once
// tarvex-host alarms: the alarm journal of a history database, one line per event in
// time order, or the alarms that stand.

#include <string>
#include <vector>

namespace alarms {

// From the arguments after "alarms" to the exit status: 0 done, 1 the journal could not
// be read, 2 bad options.
int run_command(const std::vector<std::string>& argv);

}  // namespace alarms
