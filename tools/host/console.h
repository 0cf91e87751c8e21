#pragma once
// The plug-in writes its diagnostics to standard output. The bench host sends them
// elsewhere, to a log file or standard error, with the runtime's own lines beside them,
// and keeps the terminal for what the user asked for: round summaries or a document.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // `target`: a file to append to, "stderr", or "-" to leave standard output alone.
    bool divert(const std::string& target, std::string& error);
    // Where user-facing output goes: the original standard output.
    std::FILE* out() const { return out_ != nullptr ? out_ : stdout; }
    void print(const std::string& text) const;
    // A console line with its priority (journal.h): warnings and errors on standard error,
    // the rest where print() goes; under the journal each line carries its priority.
    void say(const std::string& text) const;
    // One line (without its newline) into the plug-in log, in order with the plug-in's.
    void log(const std::string& line) const;
    // Puts standard output back where it was.
    void restore();

    // A bound on a log file (not on "stderr" or "-"): 0 bytes, none. `keep` old files.
    void set_log_bound(std::uint64_t max_bytes, int keep) {
        max_bytes_ = max_bytes;
        keep_ = keep;
    }
    // Moves the log file aside once it has passed its bound and goes on in a new one
    // (outputs' rotate_files). Only while nothing writes to standard output: between
    // rounds. False with the reason; the old file is then written on.
    bool rotate_log_if_due(std::string& error);

    // Runs `fn` and returns the lines it wrote to standard output (the plug-in's), which
    // still reach the log as well.
    std::vector<std::string> capture(const std::function<void()>& fn);

private:
    bool journal_out_ = false;  // standard output and error as the program got them
    bool journal_err_ = false;
    int saved_fd_ = -1;
    std::FILE* out_ = nullptr;
    std::string log_path_;  // the file standard output goes to, if it is one
    std::uint64_t max_bytes_ = 0;
    int keep_ = 0;
};

}  // namespace bench
