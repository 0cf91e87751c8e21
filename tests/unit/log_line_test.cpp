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
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(n) +
                            " of " + std::to_string(kLinesEach) + " end");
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

}  // namespace
