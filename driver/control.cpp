// Value queries and control commands.

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>

#include "driver/tarvex_ori.h"
#include "driver/write_confirmation.h"
#include "framework/log.h"
#include "plugin/tarvex_ori_host.h"

namespace {

using tarvex::kCodeCheckJson;
using tarvex::kCodeCheckJsonUnlessProfile1;
using tarvex::kCodeDocumentAddress;
using tarvex::kCodeDocumentText;
using tarvex::kCodeWriteMultiple;
using tarvex::kCodeWriteSingle;
using tarvex::kMaxWriteRegisters;

// Data older than this is no longer current for the host.
constexpr long kDataTimeoutSeconds = 61;

constexpr const char* kLogPrefix = "TARVEX_ORI::DeviceIoControl ";

// The host's buffer as the commands read it: a null buffer with a length, or a negative
// length, would send the reads outside any buffer.
bool input_readable(const void* in, int in_len) {
    // A null buffer with length 0 passes as empty input, so commands that need data check the
    // length themselves.
    return in_len >= 0 && (in != nullptr || in_len == 0);
}

// Input words are 16-bit in host byte order, at no particular alignment.
std::uint16_t input_word(const void* in, int index) {
    std::uint16_t w;
    // The index counts words, so index 1 reads bytes 2 and 3. Nothing here checks the length;
    // callers do that first.
    std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
    return w;
}

// Whether the input is JSON text. A reader that gives up by throwing (nesting beyond its
// limit) has not parsed it either.
bool parses_as_json(int code, const void* in, int in_len) {
    static const char kEmpty[] = "";
    // With length 0 the host's pointer may be null, so the reader gets an empty range over a real
    // array instead.
    const char* begin = in_len > 0 ? static_cast<const char*>(in) : kEmpty;
    try {
        Json::Reader reader;
        Json::Value root;
        // Only the verdict is used; the parsed tree is dropped on return.
        if (reader.parse(begin, begin + in_len, root, true)) return true;
        tarvex::log_line(kLogPrefix, code, " input is not JSON (", in_len, " bytes)");
    } catch (const std::exception& e) {
        tarvex::log_line(kLogPrefix, code, " input is not JSON: ", e.what());
    }
    return false;
}

// A null output buffer counts as having no room, so the size checks that follow refuse to write
// whatever size the host claimed.
int usable_size(const void* out, int out_size) { return out == nullptr ? 0 : out_size; }

}  // namespace

// No variable is served through this query: each path throws, and the order of the checks decides
// which reason the host gets.
float TARVEX_ORI::Get_Value(unsigned int, const std::string&) const {
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    const auto age = boost::posix_time::second_clock::local_time() - round_time_;
    // A special age, as from a round time that was never set, has no usable number of seconds and
    // counts as expired. An age of 60 seconds still passes, 61 does not.
    if (age.is_special() || age.total_seconds() >= kDataTimeoutSeconds)
        throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}

int TARVEX_ORI::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                int& out_len) {
    try {
        tarvex::log_line(kLogPrefix, code);
        switch (code) {
            case kCodeWriteSingle: {
                if (!input_readable(in, in_len) || in_len < 4) {
                    tarvex::log_line(kLogPrefix, code, " needs an address and a value, got ",
                                     in_len, " bytes");
                    return -1;
                }
                const std::uint16_t address = input_word(in, 0);
                const std::uint16_t value = input_word(in, 1);
                // The step routes the reply: process_payload passes it to settle_write instead of
                // copying it into the record, so it is set before the request goes out.
                step_ = tarvex::kStateWriteSingle;
                write_result_ = tarvex::WriteOutcome::Pending;
                ZRNSPDevice::OpenPort();
                // settle_write gets this along with the reply: the value for a single write, the
                // register count for a multiple one.
                write_echo_ = value;
                modbus_write_register(address, value);
                // 0 means that the request was issued; its outcome is read later through a code
                // handled by the default case.
                return 0;
            }
            case kCodeWriteMultiple: {
                // One word is the address, the rest are values: 6 bytes give 6 / 2 - 1 = 2 values,
                // 7 bytes also give 2, and 3 bytes give 0, which is refused.
                const int count = in_len / 2 - 1;
                if (!input_readable(in, in_len) || count < 1 || count > kMaxWriteRegisters) {
                    tarvex::log_line(kLogPrefix, code, " needs an address and 1 to ",
                                     kMaxWriteRegisters, " values, got ", in_len, " bytes");
                    return -1;
                }
                std::array<unsigned short, kMaxWriteRegisters> values{};
                // Word 0 is the address, so value i is input word i + 1.
                for (int i = 0; i < count; ++i)
                    values[static_cast<std::size_t>(i)] = input_word(in, i + 1);
                step_ = tarvex::kStateWriteMultiple;
                write_result_ = tarvex::WriteOutcome::Pending;
                ZRNSPDevice::OpenPort();
                write_echo_ = count;
                modbus_write_registers(input_word(in, 0), count, values.data());
                return 0;
            }
            case kCodeCheckJson:
            case kCodeCheckJsonUnlessProfile1: {
                if (!input_readable(in, in_len)) {
                    tarvex::log_line(kLogPrefix, code, " input unreadable: ", in_len, " bytes");
                    return -1;
                }
                step_ = code;
                write_result_ = tarvex::WriteOutcome::Pending;
                ZRNSPDevice::OpenPort();
                // Under profile 1 the second code skips the parse and its input goes to the base
                // class unchecked.
                const bool checked = code == kCodeCheckJson || b_mode_ != 1;
                if (checked && !parses_as_json(code, in, in_len)) return -1;
                return ZRNVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
            }
            case kCodeDocumentText:
                return write_document_text(out, usable_size(out, out_size), out_len);
            case kCodeDocumentAddress:
                return hand_out_document(out, usable_size(out, out_size), out_len);
            default: {
                // Any other code reports the last write's outcome as four bytes, Pending until a
                // reply settles it. The base class is then called with the same buffer and length.
                const auto result = static_cast<std::int32_t>(write_result_);
                if (usable_size(out, out_size) >= static_cast<int>(sizeof result)) {
                    std::memcpy(out, &result, sizeof result);
                    out_len = static_cast<int>(sizeof result);
                } else {
                    out_len = 0;
                }
                return ZRNVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
            }
        }
    } catch (const std::exception& e) {
        // The host is not prepared for exceptions from its command channel.
        tarvex::log_line(kLogPrefix, code, " failed: ", e.what());
        return -1;
    }
}
