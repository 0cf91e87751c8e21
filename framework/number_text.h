#pragma once
// A float as C's "%.*g" prints it (widened to double), for precisions 1 to 9: the exact
// binary value rounded half to even, then fixed or exponent form, trailing zeros dropped.
// Profile 5 formats two or three numbers per rule and round; the library's general
// formatter costs several hundred instructions per number, this a few dozen.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvex {

namespace number_text_detail {

constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull};
constexpr int kMaxPow10 = 18;

// m * 2^e2 * 10^k rounded half to even to an integer, when every step fits 63 bits.
inline bool scaled(std::uint32_t m, int e2, int k, std::uint64_t& q) {
    std::uint64_t num = m;
    std::uint64_t den = 1;
    const auto times = [](std::uint64_t& x, std::uint64_t by) {
        if (x > (std::uint64_t{1} << 62) / by) return false;
        x *= by;
        return true;
    };
    if (k > kMaxPow10 || -k > kMaxPow10) return false;
    if (!(k >= 0 ? times(num, kPow10[k]) : times(den, kPow10[-k]))) return false;
    if (e2 >= 0) {
        if (e2 > 62 || !times(num, std::uint64_t{1} << e2)) return false;
    } else {
        if (-e2 > 62 || !times(den, std::uint64_t{1} << -e2)) return false;
    }
    q = num / den;
    const std::uint64_t twice_rem = 2 * (num % den);
    if (twice_rem > den || (twice_rem == den && (q & 1) != 0)) ++q;
    return true;
}

}  // namespace number_text_detail

inline char* put_general(char* out, float v, int precision) {
    namespace d = number_text_detail;
    const auto general = [&] {
        return std::to_chars(out, out + 48, static_cast<double>(v), std::chars_format::general,
                             precision)
            .ptr;
    };
    if (!std::isfinite(v) || precision < 1 || precision > 9) return general();
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    std::uint32_t m = bits & 0x7FFFFF;
    if (biased == 0 && m == 0) {
        if (negative) *out++ = '-';
        *out++ = '0';
        return out;
    }
    int e2;
    if (biased == 0) {
        e2 = -149;
    } else {
        m |= 0x800000;
        e2 = biased - 150;
    }

    // The decimal exponent: |v| lies in [2^p, 2^(p+1)), so it is floor(p * log10 2) or
    // one more; the digit count below settles which.
    const int p = e2 + 31 - __builtin_clz(m);
    int x = p >= 0 ? (p * 1233) >> 12 : -((-p * 1233 + 4095) >> 12);
    std::uint64_t q = 0;
    for (int tries = 0;; ++tries) {
        if (tries == 3 || !d::scaled(m, e2, precision - 1 - x, q)) return general();
        if (q >= d::kPow10[precision]) {
            ++x;
        } else if (q < d::kPow10[precision - 1]) {
            --x;
        } else {
            break;
        }
    }

    char digits[10];
    for (int i = precision - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + q % 10);
        q /= 10;
    }
    int last = precision;  // one past the last digit kept
    while (last > 1 && digits[last - 1] == '0') --last;

    if (negative) *out++ = '-';
    if (x < -4 || x >= precision) {
        *out++ = digits[0];
        if (last > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(last - 1));
            out += last - 1;
        }
        *out++ = 'e';
        *out++ = x < 0 ? '-' : '+';
        const int e = x < 0 ? -x : x;
        if (e < 10) *out++ = '0';
        return std::to_chars(out, out + 4, e).ptr;
    }
    if (x >= 0) {
        std::memcpy(out, digits, static_cast<std::size_t>(x + 1));
        out += x + 1;
        if (last > x + 1) {
            *out++ = '.';
            std::memcpy(out, digits + x + 1, static_cast<std::size_t>(last - x - 1));
            out += last - x - 1;
        }
        return out;
    }
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -x - 1; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(last));
    return out + last;
}

}  // namespace tarvex
