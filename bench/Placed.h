#pragma once

// An object built at a chosen distance from a 64-byte boundary. The 8-wide
// model step's speed depends on where a model slot lies against a 32-byte
// boundary (a slot on one and a slot 16 bytes off it differ by a tenth or more
// on some processors), and where a host's allocator puts the processor decides
// which a user gets. So a benchmark names the placement rather than take the
// heap's or the stack's, and two builds are compared at the same placements.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

template <typename Object>
class Placed
{
public:
    /** Builds the object at 64n + offset; offset must keep its alignment. */
    template <typename... Args>
    explicit Placed (int offset, Args&&... args)
        : storage (static_cast<char*> (std::aligned_alloc (64, roundedSize)))
    {
        if (storage == nullptr)
            throw std::bad_alloc();

        object = new (storage + offset) Object (std::forward<Args> (args)...);
    }

    ~Placed()
    {
        object->~Object();
        std::free (storage);
    }

    Placed (const Placed&) = delete;
    Placed& operator= (const Placed&) = delete;

    Object& operator*() const noexcept   { return *object; }
    Object* operator->() const noexcept  { return object; }

private:
    static constexpr size_t roundedSize = (sizeof (Object) + 64 + 63) / 64 * 64;
    char* storage;
    Object* object = nullptr;
};
