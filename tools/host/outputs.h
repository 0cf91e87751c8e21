#pragma once
// The bench host's output files, made to live in a folder others can write to: nothing is
// written through a symbolic link or into a FIFO or device someone planted there, every
// file is created with an explicit mode, and a failed write is reported, never lost.

#include <string>

namespace bench {

// Opens `path` for appending, creating it (mode 0644) if it does not exist. Refuses a
// symbolic link and anything but a regular file; never blocks on a FIFO.
int open_output_for_append(const std::string& path, std::string& error);

// Checks that `path` is not a symbolic link and, if it exists, is a regular file.
bool output_path_usable(const std::string& path, std::string& error);

// Replaces `path` with `text`: written to a new file beside it (mkstemp, mode 0644),
// flushed to disk and renamed over it, so that readers see the old or the new document,
// whole. On failure the new file is removed and `path` is left as it was.
bool replace_file(const std::string& path, const std::string& text, std::string& error);

// An append-only log of whole lines: each line goes out in one write; a write that stops
// part-way (a full disk, a file-size limit) is cut off again, so the log never holds part
// of a line.
class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    // `line` without its newline.
    bool append(const std::string& line, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace bench
