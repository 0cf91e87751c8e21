#pragma once
// What one step of a line's exchange came to, as its back ends report it to the queued
// line, and the reply frame they hand over.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace runtime {

struct Outcome {
    enum class Kind {
        Ok,
        Refused,  // no answer, or one that could not be taken: asking again may help
        Final,    // the unit's considered answer or a request it cannot take: not asked again
        HungUp,   // the line itself has gone: reopened behind the devices' backs
    };
    Kind kind = Kind::Ok;
    std::string what;
    // Refused because the reply had the bytes of another request's recent reply: the
    // unit's blocks may hold equal bytes, or it may be a copy.
    bool like_another = false;

    static Outcome ok() { return {}; }
    static Outcome refused(std::string what) { return {Kind::Refused, std::move(what)}; }
    static Outcome final(std::string what) { return {Kind::Final, std::move(what)}; }
    static Outcome hung_up(std::string what) { return {Kind::HungUp, std::move(what)}; }

    bool good() const { return kind == Kind::Ok; }
};

// The longest frame of either transport: an MBAP header and 254 bytes, or RTU's 256.
constexpr int kMaxAdu = 260;

// One whole reply as its transport framed it, checksum or transaction id checked.
struct Reply {
    std::array<std::uint8_t, kMaxAdu> bytes{};
    int length = 0;
    int offset = 0;  // where the function code sits; the unit address is just before it

    std::uint8_t unit() const { return bytes[static_cast<std::size_t>(offset - 1)]; }
    std::uint8_t function() const { return bytes[static_cast<std::size_t>(offset)]; }
    // The byte `i` places after the function code.
    std::uint8_t at(int i) const { return bytes[static_cast<std::size_t>(offset + i)]; }
    // The bytes after the function code, without a checksum.
    int data_length(int checksum) const { return length - offset - 1 - checksum; }
};

// What a line counts as it goes, for its status.
struct LineCounters {
    // Bytes thrown away because they arrived outside an exchange: late, repeated or noise.
    std::atomic<std::uint64_t> discarded{0};
    // Replies refused because they could not be proved to answer the request under way.
    std::atomic<std::uint64_t> doubtful{0};
};

// Classifies a failed read or write: the descriptor or the peer gone, or a passing fault.
Outcome io_failure(int error, const char* what);

}  // namespace runtime
