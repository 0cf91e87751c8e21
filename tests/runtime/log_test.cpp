// The runtime's own diagnostic lines go where the program says, and to standard output
// when it says nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "support/test_device.h"

namespace {

// A device bound to no line: its requests are refused with a line of the runtime's.
struct Unbound : TestDevice {
    int read(int start, int count) { return modbus_read_registers(start, count); }
};

TEST(RuntimeLog, LinesGoToTheSinkTheProgramSets) {
    std::vector<std::string> lines;
    runtime::set_log_sink([&lines](const std::string& line) { lines.push_back(line); });
    Unbound dev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev.read(0x100, 4), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    runtime::set_log_sink({});
    EXPECT_EQ(lines, std::vector<std::string>{"SPModbus no line for request at 256"});
    EXPECT_EQ(printed.find("SPModbus"), std::string::npos) << printed;

    testing::internal::CaptureStdout();
    EXPECT_EQ(dev.read(0x100, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus no line for request at 256\n");
}

}  // namespace
