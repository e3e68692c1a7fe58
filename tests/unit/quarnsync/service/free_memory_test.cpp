#include "quarnsync/service/free_memory.hpp"

#include "quarnsync/service/status_pages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarnsync {
namespace {

// What a pass leaves behind: blocks freed between small ones that stay, so
// that the heap cannot give them back from its top.
TEST(GiveBackFreeMemory, ReturnsFreedBlocksLyingBetweenKeptOnes) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only glibc's heap keeps such blocks";
#endif
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks away from reuse";
#endif
    constexpr std::size_t blocks = 4096;
    constexpr std::size_t block_size = 16 * 1024;
    std::vector<void*> freed;
    std::vector<void*> kept;
    volatile unsigned char seen = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        freed.push_back(std::malloc(block_size));
        kept.push_back(std::malloc(64));
        std::memset(freed.back(), static_cast<int>(block), block_size);
        seen = seen + static_cast<const unsigned char*>(freed.back())[block_size - 1];
    }
    for (void* block : freed) std::free(block);
    const std::uint64_t before = resident_memory_bytes();

    give_back_free_memory();

    const std::uint64_t after = resident_memory_bytes();
    for (void* block : kept) std::free(block);
    // Of the 64 MiB freed, at least half comes back.
    EXPECT_LT(after + blocks * block_size / 2, before) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace quarnsync
