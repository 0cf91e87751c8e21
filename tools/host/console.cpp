#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "outputs.h"

namespace bench {

Console::~Console() { restore(); }

bool Console::divert(const std::string& target, std::string& error) {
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
    const int term = ::dup(saved_fd_);
    out_ = term >= 0 ? ::fdopen(term, "w") : nullptr;
    return true;
}

void Console::print(const std::string& text) const {
    std::fputs(text.c_str(), out());
    std::fflush(out());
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
