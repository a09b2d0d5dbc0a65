#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <xercesc/framework/MemoryManager.hpp>

// Memory for the XML library's parse of one profile file. The library builds a document out of
// large blocks (16 KB, doubling up to 512 KB) and a file at the size limit makes a document of
// several hundred MB. Here those blocks come from chunks of address space that the kernel may
// back with huge pages, so such a parse costs a few hundred page faults instead of about a
// hundred thousand, which held the window up for over a second. Small requests go to the C++
// heap as usual.
//
// Blocks are carved one after another and never reused inside a chunk: a parse frees its
// document whole. A chunk goes back to the kernel when its last block is freed, and every chunk
// when the arena goes, which is after the parser and its documents (its owner sees to it).
// Used by one parser, on one thread at a time.
class DocumentArena final : public xercesc::MemoryManager {
  public:
    // Requests of this size and more are carved from chunks.
    static constexpr std::size_t kLargeBlock = 16 * 1024;

    DocumentArena() = default;
    DocumentArena(const DocumentArena&) = delete;
    DocumentArena& operator=(const DocumentArena&) = delete;
    ~DocumentArena() override;

    // Throws xercesc::OutOfMemoryException when nothing is left, as the library expects.
    void* allocate(XMLSize_t size) override;
    void deallocate(void* block) override;
    xercesc::MemoryManager* getExceptionMemoryManager() override { return this; }

    // Chunks mapped now (for tests).
    std::size_t Chunks() const { return chunks.size(); }

  private:
    struct Chunk {
        std::uint8_t* mapping = nullptr; // what mmap returned, for munmap
        std::size_t mappedSize = 0;
        std::uint8_t* base = nullptr; // aligned to a huge page
        std::size_t size = 0;
        std::size_t used = 0;
        std::size_t live = 0; // blocks carved and not yet freed
    };
    Chunk* MapChunk(std::size_t atLeast);

    std::vector<Chunk> chunks;
};
