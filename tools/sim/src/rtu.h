// Modbus-RTU framing on the unit's side: request framing, CRC, replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex_sim {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
constexpr std::uint8_t kBroadcastAddress = 0;

constexpr std::uint8_t kExceptionIllegalFunction = 0x01;
constexpr std::uint8_t kExceptionIllegalAddress = 0x02;
constexpr std::uint8_t kExceptionIllegalValue = 0x03;

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF).
std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t size);

// Appends the CRC, low byte first, as it travels on the line.
void append_crc(std::vector<std::uint8_t>& frame);
bool crc_matches(const std::uint8_t* frame, std::size_t size);

// How long the request that starts at `data` will be, judged from the
// bytes seen so far.
struct FrameLength {
  enum Kind { kNeedMore, kKnown, kUnknownFunction } kind;
  std::size_t length;
};
FrameLength request_frame_length(const std::uint8_t* data, std::size_t available);

// On a shared bus the unit also hears other devices answer. Returns the
// length of the complete, CRC-checked answer frame at `data`, or 0.
std::size_t answer_frame_length(const std::uint8_t* data, std::size_t available);
// True while the bytes at `data` could still grow into such an answer.
bool answer_frame_pending(const std::uint8_t* data, std::size_t available);

// The largest Modbus-RTU frame: address, 253 bytes of PDU, CRC.
constexpr std::size_t kMaxRtuFrame = 256;

// What the bytes at the head of the unit's receive buffer are. While the
// line is busy a frame may still be growing; once it is quiet (`quiet`) what
// is there is all there will be.
struct FrameVerdict {
  enum Kind {
    kRequest,        // a complete, CRC-checked request of `length` bytes
    kForeignAnswer,  // another device's complete answer of `length` bytes
    kNeedMore,       // could still become a frame
    kUnframeable,    // framing is lost: drop everything until the line is quiet
  } kind;
  std::size_t length;
};
FrameVerdict judge_frame(const std::uint8_t* data, std::size_t available, bool quiet);

struct Request {
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::uint16_t start = 0;
  std::uint16_t count = 0;  // registers to read or write (1 for function 06)
  std::uint8_t byte_count = 0;
  std::vector<std::uint16_t> values;  // written values (06, 16)
};

// Decodes a complete, CRC-checked request frame. Functions other than 03,
// 06 and 16 keep only unit and function.
Request parse_request(const std::uint8_t* frame, std::size_t size);
// The same for a request PDU (function code first) addressed to `unit`, as
// Modbus TCP carries it.
Request parse_pdu(std::uint8_t unit, const std::uint8_t* pdu, std::size_t size);

// unit + pdu + CRC.
std::vector<std::uint8_t> make_frame(std::uint8_t unit, const std::vector<std::uint8_t>& pdu);
std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t code);

}  // namespace tarvex_sim
