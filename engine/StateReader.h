#pragma once

#include <cstddef>

namespace quenvara2
{
    /** True when the bytes hold one complete tree in the framework's binary
        ValueTree form: every string terminated, every count and value size
        within the bytes that follow, nesting no deeper than a real state ever
        goes. Bytes may follow the tree.

        juce::ValueTree::readFromData trusts the counts it reads: a corrupted
        count makes it loop for billions of steps or reserve gigabytes, and deep
        nesting overflows the stack. State from a host or a file is checked with
        this before it is read.
    */
    bool isCompleteValueTree (const void* data, std::size_t numBytes) noexcept;
}
