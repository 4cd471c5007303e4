/*
 * Maps anonymous memory directly from the system and reads whole files into it. make_large_buffer
 * does the mapping, and read_large_file sizes one such buffer from fstat and fills it in place. A
 * LargeBuffer is the only owner of its mapping: moving hands it over, and the destructor unmaps
 * what is still held.
 */
#include "base/large_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/handles.hpp"

namespace vesk {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

}  // namespace

// The source ends up with a null data_, which is what keeps its destructor from unmapping memory
// that now belongs here.
LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        // The old mapping has to go before data_, its only pointer, is overwritten. munmap takes
        // the rounded length in mapped_, not size_.
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

LargeBuffer::~LargeBuffer() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

Result<LargeBuffer> make_large_buffer(std::size_t size) {
    LargeBuffer buffer;
    // Rounds up to whole huge pages: 5,000,000 bytes become 3 pages, or 6,291,456 bytes. Size 0
    // gives 0 here and is raised to one page below, because mmap refuses an empty mapping.
    buffer.mapped_ = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (buffer.mapped_ == 0) buffer.mapped_ = kHugePage;
    void* at =
        ::mmap(nullptr, buffer.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // data_ is still null at this point, so the destructor of buffer unmaps nothing.
    if (at == MAP_FAILED) return std::unexpected(os_error(errno));
    // Advice only: without huge pages the buffer works the same, only slower to fill.
    (void)::madvise(at, buffer.mapped_, MADV_HUGEPAGE);
    buffer.data_ = static_cast<char*>(at);
    buffer.size_ = size;
    return buffer;
}

Result<LargeBuffer> read_large_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    auto buffer = make_large_buffer(static_cast<std::size_t>(st.st_size));
    if (!buffer) return buffer;
    std::size_t done = 0;
    while (done < buffer->size()) {
        // A read may deliver less than asked, so each one continues at done. Bytes appended to the
        // file after fstat are not read.
        const ssize_t n = ::read(fd.get(), buffer->data() + done, buffer->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) return fail("the file shrank while it was read");
        done += static_cast<std::size_t>(n);
    }
    return buffer;
}

}  // namespace vesk
