// Floats formatted as C's "%.*g" formats them, against snprintf itself: edge values and
// random bit patterns, at the precisions the rules use.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "framework/number_text.h"

namespace {

// The asterisk takes the precision from the int argument ahead of the value, so one format serves
// each precision under test.
std::string printf_g(float v, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
    return buf;
}

// put_general returns the end of what it wrote. Both constructor arguments are evaluated before
// the string reads buf, so the text is already there.
std::string ours(float v, int precision) {
    char buf[64];
    return std::string(buf, tarvex::put_general(buf, v, precision));
}

TEST(NumberText, EdgeValuesAsPrintfWritesThem) {
    // Several values sit where %g changes form. 999999.5 rounds up to a seventh digit at precision
    // 6 and becomes "1e+06", while precision 9 keeps "999999.5"; 1e-4 and 9.99999e-5 lie around
    // the lower switch to an exponent.
    const float values[] = {
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.1f,
        25.5f,
        30.0f,
        123.45f,
        1e-4f,
        9.99999e-5f,
        1e-5f,
        99999.995f,
        999999.5f,
        1e9f,
        123456789.0f,
        1234567.5f,
        0.5f,
        2.5f,
        1e38f,
        -3e-38f,
        std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(),
        1.17549421e-38f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
    };
    for (const float v : values) {
        for (const int p : {1, 6, 9})
            EXPECT_EQ(ours(v, p), printf_g(v, p)) << v << " %." << p << "g";
    }
}

TEST(NumberText, RandomFloatsAsPrintfWritesThem) {
    std::mt19937 rng(5);
    for (int i = 0; i < 300000; ++i) {
        std::uint32_t bits = rng();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        // Random bit patterns are spread over the whole exponent range and seldom look like
        // readings, so half the draws are replaced by hundredths from -10000.00 to 9999.99.
        if (i % 2 == 0)
            v = static_cast<float>(static_cast<int>(rng() % 2000000) - 1000000) / 100.0f;
        for (const int p : {6, 9})
            ASSERT_EQ(ours(v, p), printf_g(v, p)) << bits << " %." << p << "g";
    }
}

TEST(NumberText, FloatValuedDoublesAsPrintfWritesThemWith17Digits) {
    std::mt19937 rng(11);
    for (int i = 0; i < 300000; ++i) {
        std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (i % 3 == 0)
            f = static_cast<float>(static_cast<int>(rng() % 2000000) - 1000000) / 100.0f;
        if (i % 3 == 1) f = 100.0f + static_cast<float>(rng() % 1000) * 0.37f;
        const double v = static_cast<double>(f);
        char buf[64];
        char* end = tarvex::put_g17_of_float(buf, v);
        // A null result means the function declined the value, which is allowed here. The fixed
        // checks after the loop make sure that it does accept 0.1f and does refuse 0.1.
        if (end == nullptr) continue;  // left to the general formatter
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.17g", v);
        ASSERT_EQ(std::string(buf, end), expected) << bits;
    }
    char buf[64];
    EXPECT_EQ(tarvex::put_g17_of_float(buf, 0.1), nullptr) << "not a float's value";
    char* end = tarvex::put_g17_of_float(buf, static_cast<double>(0.1f));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buf, end), "0.10000000149011612");
}

}  // namespace
