/*
 * Writes console text either plainly or with a syslog priority before each line. error_line asks
 * is_journal_stream which form standard error needs, then hands the text to write_lines.
 */
#include "journal.h"

#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace bench {

bool is_journal_stream(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr || *named == '\0') return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    unsigned long long device = 0, inode = 0;
    char tail = 0;
    // Exactly two fields must match: "8:123x" also fills tail, gives 3 and is refused.
    if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

int take_priority(std::string& text, int fallback) {
    if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        const int priority = text[1] - '0';
        text.erase(0, 3);
        return priority;
    }
    return fallback;
}

void write_lines(std::FILE* out, int priority, const std::string& text, bool journal) {
    if (!journal) {
        std::fputs(text.c_str(), out);
    } else {
        // The priority must be a single digit, as it becomes one character.
        const char prefix[4] = {'<', static_cast<char>('0' + priority), '>', '\0'};
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t nl = text.find('\n', from);
            const std::size_t to = nl == std::string::npos ? text.size() : nl + 1;
            std::fputs(prefix, out);
            std::fwrite(text.data() + from, 1, to - from, out);
            from = to;
        }
        // Ends an unfinished last line so that the next prefix starts a line: "a\nb" at priority 3
        // becomes "<3>a\n<3>b\n".
        if (!text.empty() && text.back() != '\n') std::fputc('\n', out);
    }
    std::fflush(out);
}

void error_line(const std::string& text) {
    // Looked up once, at the first error; later changes to the stream go unnoticed.
    static const bool journal = is_journal_stream(STDERR_FILENO);
    write_lines(stderr, 3, "tarvex-host: " + text + "\n", journal);
}

}  // namespace bench
