/*
 * Turns integers and doubles into bytes, lowest byte first, and back. The typed writers funnel
 * into put_le and the typed readers into take_le; both work by shifting, which keeps the host's
 * byte order out of the result. A reader's start position must not exceed its size, because the
 * room left is an unsigned subtraction that would otherwise wrap.
 */
#include "little_endian.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantrel {

namespace {

[[noreturn]] void fail_end_of_buffer() {
    throw std::runtime_error("Vantrel deserialize: unexpected end of buffer");
}

}  // namespace

void ByteWriter::put_le(uint64_t bits, int width) {
    // The value 0x0102 at width 4 is appended as 02 01 00 00.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void ByteWriter::put_bool(bool v) { put_le(v ? 1 : 0, 1); }
void ByteWriter::put_i32(int32_t v) { put_le(static_cast<uint32_t>(v), 4); }
void ByteWriter::put_u32(uint32_t v) { put_le(v, 4); }
void ByteWriter::put_i64(int64_t v) { put_le(static_cast<uint64_t>(v), 8); }

void ByteWriter::put_f64(double v) {
    // Copies the bit pattern instead of converting the value, so -0.0 and infinities come back
    // unchanged.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le(bits, 8);
}

void ByteWriter::put_raw(const char* data, size_t size) { out_.append(data, size); }

void ByteWriter::put_count(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vantrel serialize: count too large for the format");
    put_i32(static_cast<int32_t>(n));
}

uint64_t ByteReader::take_le(int width) {
    // Checked before any byte is read; a failed read leaves the position where it was.
    if (static_cast<size_t>(width) > size_ - pos_) fail_end_of_buffer();
    // Each byte goes through unsigned char first: where char is signed, 0xff would otherwise widen
    // to all ones and overwrite the higher bytes.
    uint64_t bits = 0;
    for (int i = 0; i < width; ++i)
        bits |= static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += width;
    return bits;
}

uint8_t ByteReader::u8() { return static_cast<uint8_t>(take_le(1)); }
bool ByteReader::flag() { return u8() != 0; }
int32_t ByteReader::i32() { return static_cast<int32_t>(static_cast<uint32_t>(take_le(4))); }
uint32_t ByteReader::u32() { return static_cast<uint32_t>(take_le(4)); }
int64_t ByteReader::i64() { return static_cast<int64_t>(take_le(8)); }

double ByteReader::f64() {
    const uint64_t bits = take_le(8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

size_t ByteReader::count(size_t min_element_size) {
    const int32_t n = i32();
    if (n < 0) throw std::length_error("vector::_M_default_append");
    // The product is taken in 64 bits. Ten elements of 8 bytes need 80 bytes, so 79 remaining
    // bytes throw here, before the caller allocates.
    if (static_cast<uint64_t>(n) * min_element_size > size_ - pos_) fail_end_of_buffer();
    return static_cast<size_t>(n);
}

}  // namespace vantrel
