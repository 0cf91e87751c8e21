/*
 * Splits one standard output in two by changing what descriptor 1 points to. divert() saves the
 * original, puts the log file or standard error in its place and gives out() a stream on the saved
 * one, so std::cout and the plug-in feed the log while print() still reaches the user.
 * rotate_log_if_due() and capture() switch the descriptor again, each flushing first so that
 * buffered lines land where they belong. The descriptor is the whole process's, so nothing else
 * may write during a switch.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "journal.h"
#include "outputs.h"

namespace bench {

// Asked at construction, because divert() later puts something else on descriptor 1.
Console::Console()
    : journal_out_(is_journal_stream(STDOUT_FILENO)),
      journal_err_(is_journal_stream(STDERR_FILENO)) {}

Console::~Console() { restore(); }

bool Console::divert(const std::string& target, std::string& error) {
    // A second call changes nothing: the first target stays until restore().
    if (target == "-" || saved_fd_ >= 0) return true;
    int fd = -1;
    if (target == "stderr") {
        fd = ::dup(STDERR_FILENO);
        if (fd < 0) {
            error = std::string("cannot use standard error: ") + std::strerror(errno);
            return false;
        }
    } else {
        // Like the other outputs, often in a folder others can write to.
        fd = open_output_for_append(target, error);
        if (fd < 0) {
            error = "plug-in log: " + error;
            return false;
        }
        log_path_ = target;
    }
    std::cout.flush();
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    if (saved_fd_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        error = std::string("cannot redirect standard output: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    // A second copy, because fclose() on out_ closes its descriptor and restore() still needs
    // saved_fd_.
    const int term = ::dup(saved_fd_);
    out_ = term >= 0 ? ::fdopen(term, "w") : nullptr;
    return true;
}

void Console::print(const std::string& text) const {
    std::fputs(text.c_str(), out());
    std::fflush(out());
}

void Console::say(const std::string& text) const {
    std::string line = text;
    const int priority = take_priority(line);
    // Errors (3) and warnings (4) go to standard error; 5 and 6 go to out().
    if (priority <= 4) write_lines(stderr, priority, line, journal_err_);
    else write_lines(out(), priority, line, journal_out_);
}

bool Console::rotate_log_if_due(std::string& error) {
    if (saved_fd_ < 0 || log_path_.empty() || max_bytes_ == 0) return true;
    std::cout.flush();
    std::fflush(stdout);
    struct stat st {};
    // Measures the open file itself, so the plug-in's own lines count too.
    if (::fstat(STDOUT_FILENO, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < max_bytes_)
        return true;
    std::string deleted;
    if (!rotate_files(log_path_, keep_, deleted, error)) {
        error = "plug-in log: cannot rotate: " + error;
        return false;
    }
    // Until dup2() below succeeds, descriptor 1 still refers to the renamed file, so lines are not
    // lost when this fails.
    const int fd = open_output_for_append(log_path_, error);
    if (fd < 0) {
        error = "plug-in log: cannot start a new one after rotating: " + error;
        return false;
    }
    const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0;
    ::close(fd);
    if (!moved) {
        error =
            std::string("plug-in log: cannot redirect standard output: ") + std::strerror(errno);
        return false;
    }
    std::string first = "tarvex-host: plug-in log continued";
    if (keep_ > 0) first += "; earlier lines in " + log_path_ + ".1";
    if (!deleted.empty()) first += "; " + deleted + " deleted";
    std::cout << first << std::endl;
    return true;
}

std::vector<std::string> Console::capture(const std::function<void()>& fn) {
    std::cout.flush();
    std::fflush(stdout);
    // A file in memory and not a pipe, which would block `fn` once full with nobody reading.
    const int tmp = ::memfd_create("plugin-lines", MFD_CLOEXEC);
    const int saved = tmp >= 0 ? ::dup(STDOUT_FILENO) : -1;
    if (saved < 0 || ::dup2(tmp, STDOUT_FILENO) < 0) {
        // Nothing to read back: the lines go where they always do.
        if (saved >= 0) ::close(saved);
        if (tmp >= 0) ::close(tmp);
        fn();
        return {};
    }
    try {
        fn();
    } catch (...) {
        // Puts standard output back before the exception travels on.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(tmp);
        throw;
    }
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    off_t at = 0;
    // pread() has its own offset; the shared file position stands at the end after the writes.
    while ((n = ::pread(tmp, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(tmp);
    // write() may take just part of the text, so it goes on from there.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    // "a\nb\n" gives "a" and "b": a final newline adds no empty line.
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t to = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return lines;
}

void Console::log(const std::string& line) const {
    // The plug-in writes through std::cout: the same stream keeps the lines in order.
    std::cout << line << std::endl;
}

void Console::restore() {
    if (saved_fd_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    if (out_ != nullptr) {
        std::fflush(out_);
        std::fclose(out_);
        out_ = nullptr;
    }
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    saved_fd_ = -1;
}

}  // namespace bench
