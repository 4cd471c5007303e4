#pragma once
// A buffer of many megabytes, mapped with transparent huge pages where the system offers
// them: filling 20 MB of fresh memory otherwise costs thousands of page faults, which on a
// virtual machine take longer than the copying itself.

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace vesk {

class LargeBuffer {
public:
    LargeBuffer() = default;
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer();

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    friend Result<LargeBuffer> make_large_buffer(std::size_t size);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

/// `size` bytes, zero-filled; fails with the OS error.
Result<LargeBuffer> make_large_buffer(std::size_t size);

/// The whole content of the file at `path`; fails with the OS error.
Result<LargeBuffer> read_large_file(const char* path);

}  // namespace vesk
