// What the machine lets a program have, for the front ends and tools: how much memory it may
// hold, and how a failed allocation ends it.
#pragma once

#include <cstddef>
#include <string>

// Bytes this process may hold at most: the machine's physical memory, or less where the
// process's control group, address-space limit or data limit allows less. A setting whose
// buffers need more than this cannot run, and is refused before anything is allocated for it.
size_t memory_limit_bytes();

// "3.2 TB", "62.8 GB", "512 MB": a byte count for a message (decimal units, three digits).
std::string format_bytes(double bytes);

// From now on an allocation that fails anywhere, on any thread, writes "<program>: out of
// memory\n" to standard error, calls `cleanup` (which must only undo what a user would otherwise
// be left with, such as a raw terminal) and ends the process with status 1, instead of aborting.
// The process ends at once, without running destructors, since other threads may still be using
// what they would release.
void end_on_allocation_failure(const char* program, void (*cleanup)() = nullptr);
