#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "DocumentArena.h"

namespace {

// Blocks of every size the library asks for stay usable and apart, and a chunk goes back to
// the kernel with its last block, whatever the order of the frees.
TEST(DocumentArena, CarvesLargeBlocksAndReturnsEachChunkWithItsLastBlock) {
    DocumentArena arena;
    std::vector<std::pair<std::uint8_t*, std::size_t>> blocks;
    // Small requests, the document heap's growing blocks, and one block larger than a chunk.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{200}, DocumentArena::kLargeBlock, std::size_t{32} << 10,
          std::size_t{512} << 10, std::size_t{40} << 20, std::size_t{512} << 10}) {
        auto* block = static_cast<std::uint8_t*>(arena.allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << size;
        std::memset(block, static_cast<int>(blocks.size() + 1), size);
        blocks.emplace_back(block, size);
    }
    // The 40 MB block has a chunk of its own, the last 512 KB one a new chunk after it.
    EXPECT_EQ(arena.Chunks(), 3u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [block, size] = blocks[i];
        EXPECT_EQ(block[0], i + 1) << "block " << i << " was overwritten";
        EXPECT_EQ(block[size - 1], i + 1) << "block " << i << " was overwritten";
    }

    arena.deallocate(blocks[5].first); // the 40 MB block: its chunk goes
    EXPECT_EQ(arena.Chunks(), 2u);
    arena.deallocate(blocks[3].first);
    arena.deallocate(blocks[0].first); // small ones go to the heap
    arena.deallocate(blocks[1].first);
    EXPECT_EQ(arena.Chunks(), 2u) << "a chunk went while a block in it was still in use";
    arena.deallocate(blocks[2].first);
    arena.deallocate(blocks[4].first);
    EXPECT_EQ(arena.Chunks(), 1u);
    arena.deallocate(blocks[6].first);
    EXPECT_EQ(arena.Chunks(), 0u);
    arena.deallocate(nullptr);

    // After everything went, the arena serves again.
    void* again = arena.allocate(DocumentArena::kLargeBlock);
    EXPECT_EQ(arena.Chunks(), 1u);
    arena.deallocate(again);
}

} // namespace
