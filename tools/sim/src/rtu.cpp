/*
 * Finds Modbus RTU frames in a growing receive buffer, parses requests and builds answers.
 * judge_frame decides what the buffered bytes are, using the length rules and the CRC; a frame it
 * accepts as a request can go to parse_request, which does not check the CRC again. parse_pdu and
 * exception_pdu work without unit address or CRC, and make_frame adds both. Nothing here keeps
 * state between calls.
 */
#include "rtu.h"

namespace tarvex_sim {

std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

void append_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Four bytes are the least a frame can have: unit, function and CRC. The CRC's low byte comes
// first, as append_crc writes it.
bool crc_matches(const std::uint8_t* frame, std::size_t size) {
  if (size < 4) return false;
  const std::uint16_t crc = crc16_modbus(frame, size - 2);
  return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

FrameLength request_frame_length(const std::uint8_t* data, std::size_t available) {
  if (available < 2) return {FrameLength::kNeedMore, 0};
  switch (data[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      // unit, function, two 16-bit fields, CRC
      return {FrameLength::kKnown, 8};
    case 0x0F:
    case 0x10:
      // unit, function, start, count, byte count, data, CRC
      if (available < 7) return {FrameLength::kNeedMore, 0};
      // Seven bytes up to the byte count plus two of CRC: two registers, with a byte count of 4,
      // make 13.
      return {FrameLength::kKnown, 9u + data[6]};
    default: return {FrameLength::kUnknownFunction, 0};
  }
}

namespace {

// Returns 0 both when fewer than three bytes are there and when the function's answer length is
// not known.
std::size_t expected_answer_length(const std::uint8_t* data, std::size_t available) {
  if (available < 3) return 0;
  if (data[1] & 0x80) return 5;  // exception answer
  if (data[1] == 0x03 || data[1] == 0x04) return 5u + data[2];
  if (data[1] == 0x10) return 8;
  return 0;
}

}  // namespace

std::size_t answer_frame_length(const std::uint8_t* data, std::size_t available) {
  const std::size_t length = expected_answer_length(data, available);
  return length != 0 && available >= length && crc_matches(data, length) ? length : 0;
}

bool answer_frame_pending(const std::uint8_t* data, std::size_t available) {
  const std::size_t length = expected_answer_length(data, available);
  return length != 0 && available < length;
}

// `quiet` means no more bytes are expected, so a verdict must then be reached. A request is tried
// before an answer, and kNeedMore comes with length 0.
FrameVerdict judge_frame(const std::uint8_t* data, std::size_t available, bool quiet) {
  if (available == 0) return {FrameVerdict::kNeedMore, 0};
  const FrameLength probe = request_frame_length(data, available);
  const bool complete = probe.kind == FrameLength::kKnown && available >= probe.length;
  if (complete && crc_matches(data, probe.length)) return {FrameVerdict::kRequest, probe.length};
  if (const std::size_t answer = answer_frame_length(data, available); answer != 0) {
    return {FrameVerdict::kForeignAnswer, answer};
  }
  if (quiet) {
    // A function whose length only the quiet line tells: the whole of it.
    if (probe.kind == FrameLength::kUnknownFunction && available <= kMaxRtuFrame &&
        crc_matches(data, available)) {
      return {FrameVerdict::kRequest, available};
    }
    return {FrameVerdict::kUnframeable, available};
  }
  // No frame is longer than this, so what has not framed by now never will;
  // without the bound a line that never goes quiet would grow the buffer.
  if (available > kMaxRtuFrame) return {FrameVerdict::kUnframeable, available};
  // Eight bytes can look like a complete read request with a bad CRC and yet begin a longer
  // answer: with 20 data bytes that answer takes 25, so wait for the rest.
  if (!complete || answer_frame_pending(data, available)) return {FrameVerdict::kNeedMore, 0};
  return {FrameVerdict::kUnframeable, available};  // a bad CRC
}

// Too short a PDU, or another function, leaves the remaining fields at their defaults.
Request parse_pdu(std::uint8_t unit, const std::uint8_t* pdu, std::size_t size) {
  Request r;
  r.unit = unit;
  if (size == 0) return r;
  r.function = pdu[0];
  const auto word = [&](std::size_t at) {
    return static_cast<std::uint16_t>((pdu[at] << 8) | pdu[at + 1]);
  };
  if (r.function == kReadHoldingRegisters && size >= 5) {
    r.start = word(1);
    r.count = word(3);
  } else if (r.function == kWriteSingleRegister && size >= 5) {
    r.start = word(1);
    r.count = 1;
    r.values.push_back(word(3));
  } else if (r.function == kWriteMultipleRegisters && size >= 6) {
    r.start = word(1);
    r.count = word(3);
    r.byte_count = pdu[5];
    // Stops at the declared byte count or the end of the data, whichever is first, and drops an
    // odd last byte. `values` can thus hold fewer words than `count` says.
    for (std::size_t at = 6; at + 1 < 6u + r.byte_count && at + 1 < size; at += 2)
      r.values.push_back(word(at));
  }
  return r;
}

Request parse_request(const std::uint8_t* frame, std::size_t size) {
  if (size < 4) {
    Request r;
    r.unit = size > 0 ? frame[0] : 0;
    r.function = size > 1 ? frame[1] : 0;
    return r;
  }
  // Unit address first, the CRC last.
  return parse_pdu(frame[0], frame + 1, size - 3);
}

std::vector<std::uint8_t> make_frame(std::uint8_t unit, const std::vector<std::uint8_t>& pdu) {
  std::vector<std::uint8_t> frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  append_crc(frame);
  return frame;
}

std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

}  // namespace tarvex_sim
