#pragma once
// An object with static storage that is never destroyed, so a library thread still at work at the
// process's exit finds it intact. It lives in the library's own image, not on the heap, and the
// image stays loaded for the life of the process: a host that unloads the library after its last
// instance has stopped has nothing left on the heap, as long as the object itself then holds none.
#include <new>
#include <utility>

// For a process-wide object at namespace scope: it is built while the image is loaded, before any
// other static initialiser of the image runs and before a host can call in, so no thread can meet it
// half-built. A function-local static would be built on first use instead, and a fork during that
// first use would leave the child a guard marked "being built" that nothing there ever finishes.
// Such an object's constructor must not reach another of them: their order is not fixed.
#define QUILLON_BUILT_AT_LOAD __attribute__((init_priority(101)))

namespace quillon_platform
{
template <class T> class CNoDestructor
{
public:
    template <class... Args> explicit CNoDestructor(Args&&... args)
    {
        new (m_storage) T(std::forward<Args>(args)...);
    }
    // Trivial, so no exit handler is registered for it.
    ~CNoDestructor() = default;
    CNoDestructor(const CNoDestructor&) = delete;
    CNoDestructor& operator=(const CNoDestructor&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};
} // namespace quillon_platform
