#include "local_time.h"

#include <cstdio>
#include <ctime>

namespace bench {

bool parse_local_time(const std::string& text, LocalTime& out) {
    LocalTime t;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &t.year, &t.month, &t.day, &t.hour,
                    &t.minute, &t.second, &tail) != 6)
        return false;
    out = t;
    return true;
}

bool local_time_seconds(const LocalTime& t, std::int64_t& seconds, long& utc_offset) {
    if (t.year < 1970 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > 31 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 60)
        return false;
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // The fields read as UTC, then moved by the local offset of that moment: mktime would
    // read the time zone anew on every call of a year's rows.
    const std::time_t as_utc = timegm(&tm);
    std::time_t at = as_utc;
    long offset = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::tm local{};
        if (localtime_r(&at, &local) == nullptr) return false;
        offset = local.tm_gmtoff;
        at = as_utc - offset;
    }
    seconds = static_cast<std::int64_t>(at);
    utc_offset = offset;
    return true;
}

bool local_seconds(const std::string& text, std::int64_t& out) {
    LocalTime t;
    long offset = 0;
    return parse_local_time(text, t) && local_time_seconds(t, out, offset);
}

}  // namespace bench
