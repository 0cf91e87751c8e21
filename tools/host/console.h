#pragma once
// The plug-in writes its diagnostics to standard output. The bench host sends them
// elsewhere, to a log file or standard error, with the runtime's own lines beside them,
// and keeps the terminal for what the user asked for: round summaries or a document.

#include <cstdio>
#include <string>

namespace bench {

class Console {
public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // `target`: a file to append to, "stderr", or "-" to leave standard output alone.
    bool divert(const std::string& target, std::string& error);
    // Where user-facing output goes: the original standard output.
    std::FILE* out() const { return out_ != nullptr ? out_ : stdout; }
    void print(const std::string& text) const;
    // One line (without its newline) into the plug-in log, in order with the plug-in's.
    void log(const std::string& line) const;
    // Puts standard output back where it was.
    void restore();

private:
    int saved_fd_ = -1;
    std::FILE* out_ = nullptr;
};

}  // namespace bench
