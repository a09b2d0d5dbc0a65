#pragma once

// Sets the process's heap allocator up for the profile load, once, first thing in main() before
// any other thread exists (the benchmarks call it the same way). Reading a profile builds an
// XML document of about a megabyte per year of history out of 16 KB to 512 KB blocks and frees
// it again right after; with glibc's default, self-adjusting thresholds every freed document
// was handed back to the kernel (trimmed or unmapped) and the next one faulted the same pages
// in again, which cost more than the parsing itself. Fixed thresholds keep such blocks on the
// heap for reuse. What stays mapped is bounded: at most kTrimThreshold of free memory at the
// top of the heap; blocks of kMmapThreshold and more are still mapped on their own and
// returned on free. False when the allocator refused a setting (the program works either way,
// only slower).
bool TuneMemoryAllocator();

// Hands the free memory that the fixed thresholds keep on the heap back to the kernel, once the
// profile load (the reason for keeping it) is over. The program works the same either way; it
// only keeps its resident size down for the rest of the run.
void ReturnFreeHeapMemory();
