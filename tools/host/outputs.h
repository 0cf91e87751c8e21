#pragma once
// The bench host's output files, made to live in a folder others can write to: nothing is
// written through a symbolic link or into a FIFO or device someone planted there, every
// file is created with an explicit mode, and a failed write is reported, never lost.

#include <string>
#include <vector>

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

// Removes what replace_file() leaves when the host is killed mid-write: files named
// like `path` (its "{id}" standing for a data id) plus mkstemp's "." and six letters or
// digits (not all lower case: "backup" is someone's word), in `path`'s folder, that are
// regular files of this user. Nothing else goes: no link (nor what it points to), no
// other name. The names removed, in order.
std::vector<std::string> remove_leftover_temps(const std::string& path, std::string& error);

// A size for an option: bytes, or a number with K, M, G or T (powers of 1024, an
// optional "iB" or "B" after it): "500M", "2G", "64KiB". False on anything else or zero.
bool parse_size(const std::string& text, std::uint64_t& out);

// Moves a log aside: PATH.(keep-1) to PATH.keep and so on, PATH to PATH.1; the file that
// was PATH.keep is deleted (with keep 0, PATH itself), its name in `deleted`. Renames
// move names, never the files links point to.
bool rotate_files(const std::string& path, int keep, std::string& deleted, std::string& error);

// An append-only log of whole lines: each line goes out in one write; a write that stops
// part-way (a full disk, a file-size limit) is cut off again, so the log never holds part
// of a line. With a size bound, a line that would take the file past it first moves the
// file aside (rotate_files) and starts a new one, whose first line says so.
class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    // 0 bytes: no bound. `keep` old files are kept beside the current one.
    void set_rotation(std::uint64_t max_bytes, int keep) {
        max_bytes_ = max_bytes;
        keep_ = keep;
    }
    // `line` without its newline.
    bool append(const std::string& line, std::string& error);
    std::uint64_t rotations() const { return rotations_; }

private:
    bool rotate(std::string& error);
    bool append_unbounded(const std::string& out, long size_before, std::string& error);

    int fd_ = -1;
    std::string path_;
    std::uint64_t max_bytes_ = 0;
    int keep_ = 0;
    std::uint64_t rotations_ = 0;
};

}  // namespace bench
