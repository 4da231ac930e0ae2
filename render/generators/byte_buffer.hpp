// byte_buffer.hpp - a generator's output buffer: it grows without clearing
// what it adds, so that a generator writes its bytes in place, and it goes
// to the Output in blocks large enough that a buffered Output passes them
// straight on.
#ifndef VW3_GENERATORS_BYTE_BUFFER_HPP
#define VW3_GENERATORS_BYTE_BUFFER_HPP

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vw3::generators {

// What a generator collects before it writes: at least the buffer of a
// buffered Output, so that the block is not copied again there.
inline constexpr std::size_t kWriteBlock = 64 * 1024;

class ByteBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char *data() { return data_.get(); }
    const char *data() const { return data_.get(); }
    std::string_view view() const { return {data_.get(), size_}; }
    std::string_view view(std::size_t from, std::size_t to) const { return {data_.get() + from, to - from}; }
    // Room for `n` more bytes at the end; set_end() or grow() says how many were written.
    char *reserve(std::size_t n) {
        if (cap_ - size_ < n) {
            const std::size_t cap = std::max(cap_ * 2, size_ + n + 256);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            cap_ = cap;
        }
        return data_.get() + size_;
    }
    void set_end(const char *end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    void resize_down(std::size_t n) { size_ = n; }
    void append(const char *p, std::size_t n) {
        char *at = reserve(n);
        if (n != 0) std::memcpy(at, p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(std::size_t n, char c) {
        char *at = reserve(n);
        if (n != 0) std::memset(at, c, n);
        size_ += n;
    }
    void push(char c) { *reserve(1) = c, ++size_; }
    void clear() { size_ = 0; }
    // The bytes before `at` go; those from it move to the front.
    void drop_front(std::size_t at) {
        if (at == 0) return;
        if (at < size_) std::memmove(data_.get(), data_.get() + at, size_ - at);
        size_ -= std::min(at, size_);
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, cap_ = 0;
};

} // namespace vw3::generators

#endif
