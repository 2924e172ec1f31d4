// Little-endian encoding of fixed-width values, independent of the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vantrel {

// Appends values to a growing byte string.
class ByteWriter {
public:
    void put_bool(bool v);  // 1 or 0
    void put_i32(int32_t v);
    void put_u32(uint32_t v);
    void put_i64(int64_t v);
    void put_f64(double v);
    void put_raw(const char* data, size_t size);
    // An element or byte count as i32; throws std::length_error when it does not fit.
    void put_count(size_t n);

    const std::string& bytes() const { return out_; }
    std::string release() { return std::move(out_); }

private:
    void put_le(uint64_t bits, int width);
    std::string out_;
};

// Reads values from a byte string it does not own. Every read past the end throws
// std::runtime_error "Vantrel deserialize: unexpected end of buffer".
class ByteReader {
public:
    ByteReader(const char* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {}

    bool flag();  // any non-zero byte is true
    int32_t i32();
    uint32_t u32();
    int64_t i64();
    double f64();

    // An i32 element count of a vector whose elements take at least min_element_size bytes
    // each. A negative count throws std::length_error "vector::_M_default_append"; a count
    // that the remaining bytes cannot hold throws the end-of-buffer error, so that no vector
    // is ever sized beyond the input.
    size_t count(size_t min_element_size);

    size_t position() const { return pos_; }

private:
    uint8_t u8();
    uint64_t take_le(int width);
    const char* data_;
    size_t size_;
    size_t pos_;
};

}  // namespace vantrel
