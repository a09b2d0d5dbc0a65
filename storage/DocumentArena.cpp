#include "DocumentArena.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

#include <xercesc/util/OutOfMemoryException.hpp>

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Address space taken at a time: a few huge pages, so that a small file's parse maps little
// and a large one maps few chunks.
constexpr std::size_t kChunkSize = 16 * kHugePage;
constexpr std::size_t kAlignment = 16;

constexpr std::size_t RoundUp(std::size_t size, std::size_t unit) {
    return (size + unit - 1) / unit * unit;
}

} // namespace

DocumentArena::~DocumentArena() {
    for (const Chunk& chunk : chunks) {
        munmap(chunk.mapping, chunk.mappedSize);
    }
}

DocumentArena::Chunk* DocumentArena::MapChunk(std::size_t atLeast) {
    const std::size_t size = std::max(kChunkSize, RoundUp(atLeast, kHugePage));
    // One huge page more, to align the start; the address space costs nothing until touched.
    const std::size_t mappedSize = size + kHugePage;
    void* mapping = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(bytes);
    std::uint8_t* base = bytes + (RoundUp(address, kHugePage) - address);
    // Advice only: without transparent huge pages the chunk works as plain pages.
    madvise(base, size, MADV_HUGEPAGE);
    chunks.push_back(Chunk{bytes, mappedSize, base, size, 0, 0});
    return &chunks.back();
}

void* DocumentArena::allocate(XMLSize_t size) {
    if (size < kLargeBlock) {
        try {
            return ::operator new(size);
        } catch (const std::bad_alloc&) {
            throw xercesc::OutOfMemoryException();
        }
    }
    const std::size_t needed = RoundUp(size, kAlignment);
    Chunk* chunk = chunks.empty() ? nullptr : &chunks.back();
    if (chunk == nullptr || chunk->size - chunk->used < needed) {
        chunk = MapChunk(needed);
        if (chunk == nullptr) {
            throw xercesc::OutOfMemoryException();
        }
    }
    void* block = chunk->base + chunk->used;
    chunk->used += needed;
    ++chunk->live;
    return block;
}

void DocumentArena::deallocate(void* block) {
    if (block == nullptr) {
        return;
    }
    auto* bytes = static_cast<std::uint8_t*>(block);
    const auto owner = std::find_if(chunks.begin(), chunks.end(), [bytes](const Chunk& chunk) {
        return bytes >= chunk.base && bytes < chunk.base + chunk.size;
    });
    if (owner == chunks.end()) {
        ::operator delete(block);
        return;
    }
    if (--owner->live == 0) {
        munmap(owner->mapping, owner->mappedSize);
        chunks.erase(owner);
    }
}
