// The plug-in's diagnostics stay whole lines when devices on several host threads log at
// once: a controller runs each serial line, and the devices on it, on a thread of its own.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLinesEach = 500;

TEST(LogLine, LinesFromSeveralThreadsStayWhole) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Several parts per line, as the plug-in's lines have.
            for (int n = 0; n < kLinesEach; ++n)
                tarvex::log_line("thread ", t, " line ", n, " of ", kLinesEach, " end");
        });
    for (auto& th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStdout();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kLinesEach; ++n)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(n) + " of " +
                            std::to_string(kLinesEach) + " end");
    std::istringstream lines(out);
    std::set<std::string> seen;
    int torn = 0;
    for (std::string line; std::getline(lines, line);) {
        if (expected.count(line) == 0) ++torn;
        seen.insert(line);
    }
    EXPECT_EQ(torn, 0) << "lines mixed from several threads";
    EXPECT_EQ(seen.size(), expected.size());
}

// Text from a file or a host goes into a line as printable UTF-8: what would break the
// line or a terminal, or is not UTF-8 at all, is shown as \xNN.
TEST(LogLine, PrintableKeepsUtf8TextAndEscapesEverythingElse) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain text", "bad file: ./ini/42.yaml", "bad file: ./ini/42.yaml"},
        {"Chinese signal names", "A面进线A相电压", "A面进线A相电压"},
        {"four-byte characters", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"newline and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
        {"NUL, escape, DEL", std::string("a\0b\x1b\x7f", 5), "a\\x00b\\x1b\\x7f"},
        {"a C1 control (NEL)", "a\xc2\x85", "a\\xc2\\x85"},
        {"the line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
         "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"a byte that starts nothing", "\xff\x80", "\\xff\\x80"},
        {"an overlong form", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a character cut short at the end", "\xe7\x94", "\\xe7\\x94"},
        {"a character cut short before text",
         "\xe7\x94"
         "ab",
         "\\xe7\\x94ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvex::printable(c.in), c.out) << c.what;
}

}  // namespace
