#pragma once
// The bench host's commands, each from its arguments (after the command's name) to the
// program's exit status: 0 done, 1 failed on the way, 2 bad options or set-up (write:
// 3 for a mismatched write).

#include <string>
#include <vector>

namespace bench {

int cmd_poll(const std::vector<std::string>& argv);
int cmd_decode(const std::vector<std::string>& argv);
int cmd_write(const std::vector<std::string>& argv);

}  // namespace bench
