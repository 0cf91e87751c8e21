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

// m * 2^e2 * 10^k rounded half to even to an integer, when every step fits 62 bits.
inline bool scaled(std::uint32_t m, int e2, int k, std::uint64_t& q) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
    if (k > kMaxPow10 || -k > kMaxPow10 || e2 > 61 || -e2 > 61) return false;
    std::uint64_t num = m;
    std::uint64_t den = 1;
    if (k >= 0) {
        if (__builtin_mul_overflow(num, kPow10[k], &num) || num >= kLimit) return false;
    } else {
        den = kPow10[-k];
    }
    if (e2 >= 0) {
        if (num >= kLimit >> e2) return false;
        num <<= e2;
    } else {
        if (den >= kLimit >> -e2) return false;
        den <<= -e2;
    }
    q = num / den;
    const std::uint64_t twice_rem = 2 * (num % den);
    if (twice_rem > den || (twice_rem == den && (q & 1) != 0)) ++q;
    return true;
}

// q holds exactly `precision` significant digits of a value whose decimal exponent is
// x; written as %g writes them.
inline char* put_g_digits(char* out, bool negative, std::uint64_t q, int x, int precision) {
    char digits[20];
    int i = precision - 1;
    for (; q > 0xFFFFFFFFu; --i) {
        digits[i] = static_cast<char>('0' + q % 10);
        q /= 10;
    }
    // The rest in 32 bits, which a 32-bit processor divides directly.
    for (auto rest = static_cast<std::uint32_t>(q); i >= 0; --i) {
        digits[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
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
    for (int zeros = 0; zeros < -x - 1; ++zeros) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(last));
    return out + last;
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

    return number_text_detail::put_g_digits(out, negative, q, x, precision);
}

// A double that holds a float exactly (what the document's measurements are) as "%.17g"
// prints it: its exact decimal digits, taken one by one from the binary fraction, rounded
// half to even at the 17th. Null for any other double, which the caller formats itself.
inline char* put_g17_of_float(char* out, double v) {
    namespace d = number_text_detail;
    constexpr int kDigits = 17;
    if (!std::isfinite(v) || v == 0.0) return nullptr;
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) != v) return nullptr;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    std::uint32_t m = bits & 0x7FFFFF;
    if (biased == 0) return nullptr;
    m |= 0x800000;
    const int e2 = biased - 150;

    std::uint64_t q = 0;
    int x = 0;
    if (e2 >= 0) {
        if (e2 > 38) return nullptr;
        const std::uint64_t whole = std::uint64_t{m} << e2;
        int n = 1;
        while (n <= d::kMaxPow10 && whole >= d::kPow10[n]) ++n;
        x = n - 1;
        if (n <= kDigits) {
            q = whole * d::kPow10[kDigits - n];
        } else {
            const std::uint64_t unit = d::kPow10[n - kDigits];
            q = whole / unit;
            const std::uint64_t twice_rem = 2 * (whole % unit);
            if (twice_rem > unit || (twice_rem == unit && (q & 1) != 0)) ++q;
        }
    } else {
        const int s = -e2;
        if (s > 59) return nullptr;
        const std::uint64_t mask = (std::uint64_t{1} << s) - 1;
        std::uint64_t frac = std::uint64_t{m} & mask;
        q = std::uint64_t{m} >> s;
        int taken = 0;  // significant digits in q
        if (q != 0) {
            while (taken < d::kMaxPow10 && q >= d::kPow10[taken]) ++taken;
            x = taken - 1;
        } else {
            x = -1;
            while (true) {
                frac *= 10;
                q = frac >> s;
                frac &= mask;
                if (q != 0) break;
                --x;
            }
            taken = 1;
        }
        for (; taken < kDigits; ++taken) {
            frac *= 10;
            q = q * 10 + (frac >> s);
            frac &= mask;
        }
        const std::uint64_t half = std::uint64_t{1} << (s - 1);
        if (frac > half || (frac == half && (q & 1) != 0)) ++q;
    }
    if (q == d::kPow10[kDigits]) {
        q = d::kPow10[kDigits - 1];
        ++x;
    }
    return d::put_g_digits(out, negative, q, x, kDigits);
}

}  // namespace tarvex
