/*
 * Checks that a byte range holds one complete tree in the framework's binary ValueTree layout,
 * without trusting any count or allocating. isCompleteValueTree wraps the bytes in a TreeScanner,
 * whose scanTree reads in order a type name, a property count, each property's name and value
 * (scanVar), a child count, then each child recursively. Every read goes through remaining(),
 * skip, readByte or readCompressedInt, and these refuse to move past end, so truncated or
 * corrupted data fails instead of overrunning. Names and string values must also be strict UTF-8,
 * and nesting of trees and arrays stops at maxDepth.
 */
#include "StateReader.h"

#include <cstdint>
#include <cstring>

namespace quenvara2
{
namespace
{
    // Strict UTF-8: the framework re-encodes strings when it writes them, and a
    // malformed sequence comes out with a different length than it went in,
    // which would corrupt every state saved after it.
    bool isValidUtf8 (const std::uint8_t* text, std::size_t length) noexcept
    {
        std::size_t i = 0;

        while (i < length)
        {
            const auto lead = text[i];
            std::size_t continuation = 0;
            // low and high bound only the first continuation byte. Narrowing them for E0, ED, F0
            // and F4 rejects overlong forms, surrogates and code points above U+10FFFF. For
            // example, E0 80 80 fails because 0x80 is below 0xa0.
            std::uint8_t low = 0x80, high = 0xbf;

            // Bare continuation bytes 80 to BF, and C0, C1 and F5 to FF, all reach the final else
            // and fail.
            if (lead < 0x80)                     { ++i; continue; }
            else if (lead >= 0xc2 && lead <= 0xdf) continuation = 1;
            else if (lead == 0xe0)               { continuation = 2; low = 0xa0; }
            else if (lead >= 0xe1 && lead <= 0xec) continuation = 2;
            else if (lead == 0xed)               { continuation = 2; high = 0x9f; }
            else if (lead >= 0xee && lead <= 0xef) continuation = 2;
            else if (lead == 0xf0)               { continuation = 3; low = 0x90; }
            else if (lead >= 0xf1 && lead <= 0xf3) continuation = 3;
            else if (lead == 0xf4)               { continuation = 3; high = 0x8f; }
            else                                 return false;

            // The last continuation byte sits at i + continuation and must be inside the range.
            // For example, E2 at index 0 with length 2 needs index 2, so it fails.
            if (i + continuation >= length)
                return false;

            for (std::size_t k = 1; k <= continuation; ++k)
            {
                const auto byte = text[i + k];
                const auto min = k == 1 ? low : (std::uint8_t) 0x80;
                const auto max = k == 1 ? high : (std::uint8_t) 0xbf;

                if (byte < min || byte > max)
                    return false;
            }

            i += continuation + 1;
        }

        return true;
    }

    // Mirrors juce::ValueTree::readFromStream and juce::var::readFromStream,
    // but every read is checked against the end of the data.
    class TreeScanner
    {
    public:
        TreeScanner (const std::uint8_t* begin, std::size_t size) noexcept
            : position (begin), end (begin + size) {}

        bool scanTree (int depth) noexcept
        {
            if (depth > maxDepth)
                return false;

            std::size_t typeLength = 0;

            if (! scanString (typeLength) || typeLength == 0)
                return false;

            int numProperties = 0;

            // Each property takes at least one byte, so a larger count cannot be real, and the
            // loop is bounded before it starts. A count of 1,000,000 with 300 bytes left fails at
            // once.
            if (! readCompressedInt (numProperties) || numProperties < 0 || (std::size_t) numProperties > remaining())
                return false;

            for (int i = 0; i < numProperties; ++i)
            {
                std::size_t nameLength = 0;

                if (! scanString (nameLength) || nameLength == 0 || ! scanVar (depth))
                    return false;
            }

            int numChildren = 0;

            if (! readCompressedInt (numChildren) || numChildren < 0 || (std::size_t) numChildren > remaining())
                return false;

            for (int i = 0; i < numChildren; ++i)
                if (! scanTree (depth + 1))
                    return false;

            return true;
        }

    private:
        static constexpr int maxDepth = 32;

        enum Marker : std::uint8_t
        {
            markerInt = 1, markerBoolTrue = 2, markerBoolFalse = 3, markerDouble = 4,
            markerString = 5, markerInt64 = 6, markerArray = 7, markerBinary = 8, markerUndefined = 9
        };

        std::size_t remaining() const noexcept { return (std::size_t) (end - position); }

        bool skip (std::size_t numBytes) noexcept
        {
            if (numBytes > remaining())
                return false;

            position += numBytes;
            return true;
        }

        bool readByte (std::uint8_t& result) noexcept
        {
            if (remaining() < 1)
                return false;

            result = *position++;
            return true;
        }

        bool readCompressedInt (int& result) noexcept
        {
            std::uint8_t sizeByte = 0;

            if (! readByte (sizeByte))
                return false;

            // The low seven bits give how many little-endian magnitude bytes follow, and the top
            // bit marks a negative value. For example, 82 10 01 is two bytes of magnitude 0x0110 =
            // 272, negated to -272.
            const auto numBytes = (std::size_t) (sizeByte & 0x7f);

            if (numBytes > 4 || numBytes > remaining())
                return false;

            std::uint32_t magnitude = 0;

            for (std::size_t i = 0; i < numBytes; ++i)
                magnitude |= (std::uint32_t) position[i] << (8 * i);

            position += numBytes;

            // Capping the magnitude keeps the int conversion and negation from overflowing, so
            // -2^31 is rejected too.
            if (magnitude > 0x7fffffffu)
                return false;

            result = (sizeByte & 0x80) != 0 ? -(int) magnitude : (int) magnitude;
            return true;
        }

        bool scanString (std::size_t& length) noexcept
        {
            // The search is bounded by the bytes left. The terminator is excluded from length and
            // consumed at 302.
            const auto* terminator = static_cast<const std::uint8_t*> (std::memchr (position, 0, remaining()));

            if (terminator == nullptr)
                return false;

            length = (std::size_t) (terminator - position);

            if (! isValidUtf8 (position, length))
                return false;

            position = terminator + 1;
            return true;
        }

        bool scanVar (int depth) noexcept
        {
            int numBytes = 0;

            if (! readCompressedInt (numBytes))
                return false;

            // A size of zero or less carries no marker and no payload, so nothing more is
            // consumed.
            if (numBytes <= 0)
                return true;

            if ((std::size_t) numBytes > remaining())
                return false;

            std::uint8_t marker = 0;
            // The check above leaves at least one byte, so this read cannot fail. payload excludes
            // the marker byte.
            readByte (marker);
            const auto payload = (std::size_t) numBytes - 1;

            switch (marker)
            {
                // The numeric markers skip their fixed width whatever payload says.
                case markerInt:        return skip (4);
                case markerInt64:      return skip (8);
                case markerDouble:     return skip (8);
                case markerBoolTrue:
                case markerBoolFalse:  return true;
                case markerString:
                {
                    if (payload > remaining())
                        return false;

                    const auto* terminator = static_cast<const std::uint8_t*> (std::memchr (position, 0, payload));
                    // The text ends at the first zero inside the payload, or at its end if there
                    // is none. Only that text is checked as UTF-8, but the whole payload is
                    // skipped.
                    const auto textLength = terminator != nullptr ? (std::size_t) (terminator - position) : payload;
                    return isValidUtf8 (position, textLength) && skip (payload);
                }

                case markerBinary:     return skip (payload);

                case markerArray:
                {
                    // Array nesting counts against the same limit as tree nesting.
                    if (depth + 1 > maxDepth)
                        return false;

                    int numElements = 0;

                    if (! readCompressedInt (numElements) || numElements < 0 || (std::size_t) numElements > remaining())
                        return false;

                    for (int i = 0; i < numElements; ++i)
                        if (! scanVar (depth + 1))
                            return false;

                    return true;
                }

                // markerUndefined and unknown markers skip their declared payload.
                default:               return skip (payload);
            }
        }

        const std::uint8_t* position;
        const std::uint8_t* const end;
    };
}

bool isCompleteValueTree (const void* data, std::size_t numBytes) noexcept
{
    // Null or empty input never holds a tree.
    if (data == nullptr || numBytes == 0)
        return false;

    TreeScanner scanner (static_cast<const std::uint8_t*> (data), numBytes);
    return scanner.scanTree (0);
}
}
