// The event log and the plug-in's log in a long run: moved aside at their size, a fixed
// number of old files kept, nothing lost in between.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "outputs.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using tarvex_test::Scratch;

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(EventLogRotation, MovesTheLogAsideAtItsSizeAndKeepsTheNewestFiles) {
    Scratch dir;
    const std::string path = (dir / "events.jsonl").string();
    bench::EventLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    constexpr std::uint64_t kBound = 4096;
    log.set_rotation(kBound, 2);
    const std::string pad(90, 'x');
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(log.append("{\"n\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}", error))
            << error;

    EXPECT_GT(log.rotations(), 2u);
    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_TRUE(fs::exists(path + ".2"));
    EXPECT_FALSE(fs::exists(path + ".3")) << "two old files kept, no more";
    for (const std::string& p : {path, path + ".1", path + ".2"})
        EXPECT_LE(fs::file_size(p), kBound) << p;

    // Oldest to newest, the kept files hold one unbroken run of lines up to the last,
    // each file opening with a line that says where the earlier ones went.
    std::vector<int> numbers;
    for (const std::string& p : {path + ".2", path + ".1", path}) {
        const auto lines = lines_of(p);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("\"rotated\":\"" + path + ".1\""), std::string::npos)
            << lines.front();
        EXPECT_NE(lines.front().find("\"deleted\":\"" + path + ".2\""), std::string::npos)
            << "the bound dropped the oldest file and says so: " << lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i)
            numbers.push_back(std::stoi(lines[i].substr(5)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 399);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

TEST(EventLogRotation, WithoutABoundTheLogOnlyGrows) {
    Scratch dir;
    const std::string path = (dir / "events.jsonl").string();
    bench::EventLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.append(std::string(100, 'y'), error));
    EXPECT_EQ(log.rotations(), 0u);
    EXPECT_EQ(fs::file_size(path), 100u * 101u);
    EXPECT_FALSE(fs::exists(path + ".1"));
}

TEST(EventLogRotation, AnOldFileThatIsALinkIsMovedNotFollowed) {
    Scratch dir;
    const std::string path = (dir / "events.jsonl").string();
    const fs::path victim = dir / "someone-elses";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, path + ".1");
    bench::EventLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    log.set_rotation(200, 1);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(log.append(std::string(60, 'z'), error)) << error;
    EXPECT_EQ(lines_of(victim), std::vector<std::string>{"keep me"});
}

TEST(SizeOption, ReadsBytesAndBinaryUnits) {
    const struct {
        const char* text;
        std::uint64_t bytes;  // 0: refused
    } cases[] = {{"4096", 4096},
                 {"500M", 500ULL << 20},
                 {"2G", 2ULL << 30},
                 {"64KiB", 64ULL << 10},
                 {"1t", 1ULL << 40},
                 {"10MB", 10ULL << 20},
                 {"0", 0},
                 {"", 0},
                 {"M", 0},
                 {"-5M", 0},
                 {"5X", 0},
                 {"1.5G", 0},
                 {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        std::uint64_t out = 0;
        EXPECT_EQ(bench::parse_size(c.text, out), c.bytes != 0) << c.text;
        if (c.bytes != 0) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

// Standard output diverted to a file, as poll does with the plug-in's lines.
TEST(PluginLogBound, RotatesTheDivertedLogBetweenRoundsAndCapturesLines) {
    Scratch dir;
    const std::string path = (dir / "plugin.log").string();
    bench::Console console;
    std::string error;
    ASSERT_TRUE(console.divert(path, error)) << error;
    console.set_log_bound(1000, 1);
    for (int i = 0; i < 60; ++i) std::cout << "line " << i << " of the plug-in" << std::endl;
    EXPECT_TRUE(console.rotate_log_if_due(error)) << error;
    std::cout << "after" << std::endl;
    const auto captured = console.capture([] { std::cout << "one\ntwo" << std::endl; });
    console.restore();

    EXPECT_EQ(captured, (std::vector<std::string>{"one", "two"}));
    const auto moved = lines_of(path + ".1");
    ASSERT_EQ(moved.size(), 60u);
    EXPECT_EQ(moved.back(), "line 59 of the plug-in");
    const auto now = lines_of(path);
    ASSERT_EQ(now.size(), 4u);
    EXPECT_NE(now[0].find("plug-in log continued; earlier lines in " + path + ".1"),
              std::string::npos)
        << now[0];
    EXPECT_EQ(now[1], "after");
    EXPECT_EQ(now[2], "one") << "captured lines still reach the log";
}

}  // namespace
