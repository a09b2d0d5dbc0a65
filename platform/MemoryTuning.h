#pragma once

// Sets the process's heap allocator up for the profile load, once, first thing in main() before
// any other thread exists (the benchmarks call it the same way). Reading profiles allocates
// and frees, file after file, a buffer as large as the file (about 34 kB per year of history)
// and the parser's buffers; with glibc's default, self-adjusting thresholds such freed blocks
// may be handed back to the kernel (trimmed or unmapped) and the next file faults the same
// pages in again. Fixed thresholds keep such blocks on the heap for reuse. What stays mapped is
// bounded: at most kTrimThreshold of free memory at the top of the heap; blocks of
// kMmapThreshold and more are still mapped on their own and returned on free. False when the
// allocator refused a setting (the program works either way, only slower).
bool TuneMemoryAllocator();

// Hands the free memory that the fixed thresholds keep on the heap back to the kernel, once the
// profile load (the reason for keeping it) is over. The program works the same either way; it
// only keeps its resident size down for the rest of the run.
void ReturnFreeHeapMemory();
