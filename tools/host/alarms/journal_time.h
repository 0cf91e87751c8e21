#pragma once
// Times as the journal writes and reads them: the devices' round times in local time
// ("YYYY-MM-DD HH:MM:SS"), and what a person types for --since and --until.

#include <cstdint>
#include <string>

#include "local_time.h"

namespace alarms {

// Seconds since the epoch of a local "YYYY-MM-DD HH:MM:SS"; false for any other text.
using bench::local_seconds;
// The other way round.
std::string local_text(std::int64_t t);
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" (local), or a time back from
// `now`: "90s", "30m", "12h", "7d". False with the forms it takes.
bool parse_when(const std::string& text, std::int64_t now, std::int64_t& out, std::string& error);
// "45s", "12m 05s", "3h 02m", "2d 04h".
std::string duration_text(double seconds);

}  // namespace alarms
