#pragma once
// Console lines for the systemd journal. Under systemd (JOURNAL_STREAM naming the stream a
// line goes to) each line starts with its syslog priority, as sd-daemon(3) describes, so
// that `journalctl -p warning` picks out what went wrong; warnings and errors go to
// standard error wherever the host runs.
//
// A text handed to the console may begin with one of these prefixes; without one it is
// information. The prefix is taken off where no journal reads the stream.

#include <cstdio>
#include <string>

namespace bench {

inline constexpr const char kPriorityError[] = "<3>";
inline constexpr const char kPriorityWarning[] = "<4>";
inline constexpr const char kPriorityNotice[] = "<5>";
inline constexpr const char kPriorityInfo[] = "<6>";
inline constexpr int kInfoPriority = 6;

// Whether `fd` is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool is_journal_stream(int fd);

// Takes a leading "<0>" to "<7>" off `text`; its number, else `fallback`.
int take_priority(std::string& text, int fallback = kInfoPriority);

// Writes every line of `text` to `out`, each with "<priority>" before it when `journal`,
// and flushes.
void write_lines(std::FILE* out, int priority, const std::string& text, bool journal);

// "tarvex-host: TEXT" on standard error as an error.
void error_line(const std::string& text);

}  // namespace bench
