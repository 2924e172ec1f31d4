// The byte form of the messages between a sharded fit's coordinator and its shards: numbers in
// the machine's byte order (both ends run this code on little-endian machines), vectors and
// strings after their length. A short or malformed message fails, it is never read past.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vantrel {

class WireWriter {
public:
    template <class T>
    WireWriter& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof(T));
        return *this;
    }
    template <class T>
    WireWriter& put_vector(const std::vector<T>& values) {
        return put_array(values.data(), values.size());
    }
    template <class T>
    WireWriter& put_array(const T* values, std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        put<uint64_t>(count);
        out_.append(reinterpret_cast<const char*>(values), count * sizeof(T));
        return *this;
    }
    WireWriter& put_string(const std::string& s) { return put_array(s.data(), s.size()); }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class WireReader {
public:
    explicit WireReader(const std::string& in) : in_(in) {}

    template <class T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return value;
    }
    template <class T>
    std::vector<T> get_vector() {
        static_assert(std::is_trivially_copyable_v<T>);
        const uint64_t count = get<uint64_t>();
        if (count > (in_.size() - at_) / sizeof(T)) fail();
        std::vector<T> values(count);
        if (count) std::memcpy(values.data(), take(count * sizeof(T)), count * sizeof(T));
        return values;
    }
    std::string get_string() {
        const std::vector<char> chars = get_vector<char>();
        return std::string(chars.begin(), chars.end());
    }
    // Every byte was read.
    void finish() const {
        if (at_ != in_.size()) fail();
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("malformed shard message"); }
    const char* take(std::size_t bytes) {
        if (bytes > in_.size() - at_) fail();
        const char* p = in_.data() + at_;
        at_ += bytes;
        return p;
    }

    const std::string& in_;
    std::size_t at_ = 0;
};

}  // namespace vantrel
