#pragma once
// The devices' round times are local times, "YYYY-MM-DD HH:MM:SS" (the document's
// "更新时间" also without leading zeros): one reading of them for every output.

#include <cstdint>
#include <string>

namespace bench {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The fields of "Y-M-D h:m:s" with nothing after it; false for any other text. The
// fields are not checked here.
bool parse_local_time(const std::string& text, LocalTime& out);

// Seconds since the epoch of a local time, and the zone's offset from UTC at that moment
// (daylight saving included); false for fields out of range (years 1970 to 9999).
bool local_time_seconds(const LocalTime& t, std::int64_t& seconds, long& utc_offset);

// Both steps: the seconds of a local round time; false for text that is not one.
bool local_seconds(const std::string& text, std::int64_t& out);

}  // namespace bench
