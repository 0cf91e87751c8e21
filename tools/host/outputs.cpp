/*
 * Writes the host's output files in two ways: whole documents are replaced through a temporary
 * file and a rename, and logs grow by appended lines. Both work on descriptors they opened
 * themselves, and failures come back as text in `error`. EventLog builds on the free functions:
 * open() and rotate() get their descriptor from open_output_for_append(), and append() measures
 * the file, rotates it through rotate_files() when the bound would be passed, and then writes the
 * line. remove_leftover_temps() is the counterpart of replace_file() and depends on its naming of
 * temporary files.
 */
#include "outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

namespace {

// open() reduces this by the process's umask, while fchmod() in replace_file() sets it exactly.
constexpr mode_t kOutputMode = 0644;

std::string errno_text(int e) { return std::strerror(e); }

bool write_all(int fd, const char* data, std::size_t len, std::string& error) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        // Interrupted before anything was written: the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is treated as a failure too, since retrying it could loop forever. It sets no
        // errno, hence the fixed text.
        if (n <= 0) {
            error = n < 0 ? errno_text(errno) : "nothing written";
            return false;
        }
        // A short write is continued: if 4 of 10 bytes went out, the next round starts at byte 4
        // with 6 left.
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool output_path_usable(const std::string& path, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, so a link is refused even when its target is a regular file
    // or does not exist.
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing file is usable because it can be created. A missing folder gives the same
        // errno and passes here; the later open or mkstemp reports it.
        if (errno == ENOENT) return true;
        error = "cannot use " + path + ": " + errno_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = path + " is a symbolic link; refusing to write through it";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    return true;
}

int open_output_for_append(const std::string& path, std::string& error) {
    if (!output_path_usable(path, error)) return -1;
    // O_NOFOLLOW and O_EXCL close the window between the check above and the open; a FIFO
    // put there meanwhile makes the non-blocking open fail instead of waiting for a reader.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    // Each round opens an existing file or, if there is none, creates it exclusively. If another
    // process creates it between the two calls, the second open fails with EEXIST and the next
    // round opens that file. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kOutputMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // ELOOP is what O_NOFOLLOW yields when the last part of the path is a link, so it gets the
        // same wording as the earlier check.
        error = errno == ELOOP ? path + " is a symbolic link; refusing to write through it"
                               : "cannot open " + path + ": " + errno_text(errno);
        return -1;
    }
    struct stat st {};
    // Asks about the file actually opened rather than the name, which may have changed since the
    // check: a device, for instance, can open without error and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return -1;
    }
    // A regular file, so writes may block again as writes to a disk do.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    // The temporary file sits in the same folder because rename() works only within one file
    // system. mkstemp writes the chosen letters over the X's, so `temp` holds the real name
    // afterwards.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + errno_text(errno);
        return false;
    }
    std::string why;
    bool ok = true;
    // Keeps the first failure: later steps cannot overwrite `why`, and errno is read before
    // another call changes it. write_all fills `why` itself, which is then kept.
    const auto step = [&](bool step_ok) {
        if (ok && !step_ok) {
            ok = false;
            if (why.empty()) why = errno_text(errno);
        }
    };
    // mkstemp creates the file readable and writable by its owner alone, so the wider mode has to
    // be set explicitly.
    step(::fchmod(fd, kOutputMode) == 0);
    if (ok) step(write_all(fd, text.data(), text.size(), why));
    // A full disk may only show when the data reach it.
    if (ok) step(::fsync(fd) == 0);
    // Not guarded by `ok`, so the descriptor is closed on failure as well. It comes before the
    // rename because close() can still report a write error.
    step(::close(fd) == 0);
    // The last step, so an earlier failure leaves `path` untouched. rename() replaces the name
    // itself: a link at `path` is replaced, not followed.
    if (ok) step(::rename(temp.c_str(), path.c_str()) == 0);
    if (!ok) {
        ::unlink(temp.c_str());
        error = "cannot write " + path + ": " + why;
    }
    return ok;
}

namespace {

// Whether `name` is `stem` (with "{id}" for one or more digits) + "." + six letters or
// digits, as mkstemp makes them from "XXXXXX" (not all lower case, see below).
bool is_temp_of(const std::string& name, const std::string& stem) {
    // With the stem "out-{id}.json" the head is "out-" and the tail ".json";
    // "out-1001.json.aB3xYz" then matches with 4 + 4 + 5 + 7 = 20 characters.
    const std::size_t id = stem.find("{id}");
    const std::string head = id == std::string::npos ? stem : stem.substr(0, id);
    const std::string tail = id == std::string::npos ? "" : stem.substr(id + 4);
    // The 7 is the dot and six characters. This minimum length comes first and rejects names too
    // short for head, tail and suffix.
    if (name.size() < head.size() + tail.size() + 7 || name.compare(0, head.size(), head) != 0)
        return false;
    std::size_t at = head.size();
    if (id != std::string::npos) {
        const std::size_t digits_from = at;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0) ++at;
        if (at == digits_from) return false;
    }
    // The length must now match exactly, which also keeps the index of the dot inside the name.
    if (name.size() != at + tail.size() + 7 || name.compare(at, tail.size(), tail) != 0 ||
        name[at + tail.size()] != '.')
        return false;
    // mkstemp draws from upper and lower case letters and digits: a suffix of lower case
    // letters only is a word ("backup"), someone's own file more likely than ours.
    bool drawn = false;
    for (std::size_t i = at + tail.size() + 1; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) == 0) return false;
        // One digit or capital is enough: "abc12d" counts as drawn. A real temporary file whose
        // six characters all happen to be lower case is therefore left in place.
        drawn = drawn || std::islower(c) == 0;
    }
    return drawn;
}

}  // namespace

std::vector<std::string> remove_leftover_temps(const std::string& path, std::string& error) {
    std::vector<std::string> removed;
    const std::size_t slash = path.rfind('/');
    // "out/x.json" gives "out" and "x.json", "x.json" gives ".", and "/x.json" gives "/". The
    // folder is taken literally; "{id}" has its meaning only in the last part of the path.
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    if (stem.empty() || stem.find('/') != std::string::npos) return removed;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        // A folder that does not exist holds no leftovers, so that is not an error.
        if (errno != ENOENT) error = "cannot look into " + folder + ": " + errno_text(errno);
        return removed;
    }
    // On success the listing owns `dir`, and closedir() closes both; the descriptor is closed by
    // hand only when this fails. Until then `dir` ties the checks and removals below to the folder
    // that was listed, even if its path is renamed meanwhile.
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        error = "cannot look into " + folder + ": " + errno_text(errno);
        ::close(dir);
        return removed;
    }
    // Names are collected before anything is deleted, because it is unspecified how readdir()
    // behaves for entries removed during the walk.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing))
        if (is_temp_of(e->d_name, stem)) names.push_back(e->d_name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        // The name itself, never what a link names; only files this user made.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // A failure does not stop the loop. The first one is kept in `error`, so a caller should
        // pass it in empty and look at it as well as at the returned names.
        if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(name);
        else if (error.empty()) error = "cannot remove " + folder + "/" + name + ": " + errno_text(errno);
    }
    ::closedir(listing);
    return removed;
}

bool parse_size(const std::string& text, std::uint64_t& out) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0)
        ++digits;
    // Fifteen digits stay far below the 64-bit limit, so stoull() below cannot overflow.
    if (digits == 0 || digits > 15) return false;
    std::string unit = text.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int shift = 0;
    if (!unit.empty()) {
        const std::string letters = "KMGT";
        const auto at = letters.find(unit[0]);
        const std::string rest = unit.substr(1);
        // "B" alone means bytes and has to be tested first, since it is not one of the four
        // letters and would be refused by the next branch.
        if (unit == "B") {
            shift = 0;
        } else if (at == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
            return false;
        } else {
            // K is at 0 and gives 10, G at 2 gives 30: "64KiB" becomes 64 << 10 = 65536.
            shift = 10 * (static_cast<int>(at) + 1);
        }
    }
    const std::uint64_t n = std::stoull(text.substr(0, digits));
    // Tested before shifting, as a shift would silently drop the high bits: for T the limit is
    // UINT64_MAX >> 40 = 16777215, so "16777216T" is refused.
    if (n == 0 || (shift > 0 && n > (UINT64_MAX >> shift))) return false;
    out = n << shift;
    return true;
}

bool rotate_files(const std::string& path, int keep, std::string& deleted, std::string& error) {
    deleted.clear();
    const auto name = [&](int i) { return i == 0 ? path : path + "." + std::to_string(i); };
    // Frees the last place first. With keep 0 that is `path` itself and the loop below does
    // nothing. A file that does not exist is no error.
    if (::unlink(name(keep).c_str()) == 0) {
        deleted = name(keep);
    } else if (errno != ENOENT) {
        error = "cannot delete " + name(keep) + ": " + errno_text(errno);
        return false;
    }
    // Runs from the oldest down so that each target is already vacated: with keep 2, PATH.1 goes
    // to PATH.2 and then PATH to PATH.1. The other way round would overwrite files. Gaps in the
    // numbering are skipped, and on a failure the moves already made stay.
    for (int i = keep - 1; i >= 0; --i) {
        if (::rename(name(i).c_str(), name(i + 1).c_str()) != 0 && errno != ENOENT) {
            error = "cannot rename " + name(i) + " to " + name(i + 1) + ": " + errno_text(errno);
            return false;
        }
    }
    return true;
}

EventLog::~EventLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool EventLog::open(const std::string& path, std::string& error) {
    fd_ = open_output_for_append(path, error);
    if (fd_ < 0) error = "cannot open event log: " + error;
    // Kept for rotate(), which reopens the same name, and for the error messages.
    path_ = path;
    return fd_ >= 0;
}

bool EventLog::rotate(std::string& error) {
    std::string deleted;
    if (!rotate_files(path_, keep_, deleted, error)) {
        error = "cannot rotate event log: " + error;
        return false;
    }
    // The old descriptor is closed only once the new one exists. It follows the file and not the
    // name, so after a failure fd_ still points to the log that was moved.
    const int fd = open_output_for_append(path_, error);
    if (fd < 0) {
        // Go on in the moved file rather than lose lines.
        error = "cannot start a new event log after rotating: " + error;
        return false;
    }
    ::close(fd_);
    fd_ = fd;
    ++rotations_;
    // The new file's first line tells a reader where the earlier lines went and what
    // the bound dropped.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // Makes a JSON string: quotes and backslashes are escaped, control characters are dropped.
    const auto quoted = [](const std::string& text) {
        std::string q = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') q += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) q += c;
        }
        return q + "\"";
    };
    // With keep 0 there is no older file, so "rotated" is empty and "deleted" names the log's own
    // path.
    std::string first = std::string("{\"time\":\"") + stamp +
                        "\",\"rotated\":" + quoted(keep_ > 0 ? path_ + ".1" : std::string()) +
                        (deleted.empty() ? std::string() : ",\"deleted\":" + quoted(deleted)) +
                        "}\n";
    // A line that cannot be written here is no loss: the next append reports the disk.
    ssize_t n = 0;
    do {
        n = ::write(fd_, first.data(), first.size());
    } while (n < 0 && errno == EINTR);
    // A partly written first line is removed by emptying the new file, so that the next line does
    // not continue a torn one.
    if (n > 0 && static_cast<std::size_t>(n) != first.size()) {
        const int cut = ::ftruncate(fd_, 0);
        static_cast<void>(cut);
    }
    return true;
}

bool EventLog::append(const std::string& line, std::string& error) {
    // With no log open this succeeds without doing anything, so callers can append
    // unconditionally.
    if (fd_ < 0) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = "cannot write event log " + path_ + ": " + errno_text(errno);
        return false;
    }
    const std::string out = line + '\n';
    // With a bound of 100 and 90 bytes in the file, a line of 10 including its newline still fits
    // and one of 11 rotates. An empty file is not rotated, so a line longer than the bound is
    // written there instead of causing rotation after rotation.
    if (max_bytes_ > 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + out.size() > max_bytes_) {
        std::string why;
        if (!rotate(why)) {
            // Over the bound rather than lost; the failure is reported all the same.
            std::string written;
            // fd_ still refers to the file measured above, so st_size is valid for cutting back.
            // The result is false even when the line was written; a caller that repeats it would
            // log it twice.
            if (append_unbounded(out, st.st_size, written))
                error = why + " (the line went into the current file)";
            else error = why + "; " + written;
            return false;
        }
        // fd_ is now the new file, which may already hold its first line. The old size would make
        // a later cut extend this file instead of shortening it.
        if (::fstat(fd_, &st) != 0) {
            error = "cannot write event log " + path_ + ": " + errno_text(errno);
            return false;
        }
    }
    return append_unbounded(out, st.st_size, error);
}

// `size_before` must be the file's length just before the write, since a partial line is undone by
// truncating to it. One write and no loop: a short write counts as a failure here, unlike in
// write_all().
bool EventLog::append_unbounded(const std::string& out, long size_before, std::string& error) {
    ssize_t n = -1;
    do {
        n = ::write(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(out.size())) return true;
    // Saved because ftruncate() may change errno before the message is built.
    const int e = errno;
    // Part of a line would be read as a broken event: what was written is cut off again.
    if (n > 0 && ::ftruncate(fd_, size_before) != 0) {
        error = "cannot write event log " + path_ + ": " + std::to_string(n) + " of " +
                std::to_string(out.size()) +
                " bytes written, and cannot cut them off: " + errno_text(errno);
        return false;
    }
    error = "cannot write event log " + path_ + ": " +
            (n < 0 ? errno_text(e)
                   : std::to_string(n) + " of " + std::to_string(out.size()) +
                         " bytes written (cut off again)");
    return false;
}

}  // namespace bench
