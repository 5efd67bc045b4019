#pragma once
// The storage of body data between the network and the disk. The HTTP client fills one buffer per
// transfer and the engine drops it once written; a free list hands the same warm pages out again, so
// that the path of every byte neither allocates nor faults in fresh memory.
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace jorv::core {

// Buffers of one size, shared by the whole process. At most `keep` idle buffers are kept; the buffers in
// use are bounded by the transfers' own back-pressure (a transfer holds one filling and one being written).
class BufferPool {
  public:
    static constexpr std::size_t buffer_size = 768 * 1024;
    static constexpr std::size_t keep = 64;

    // Never destroyed: a chunk may die after main has returned.
    static BufferPool& shared() {
        static BufferPool* pool = new BufferPool;
        return *pool;
    }

    void* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                void* p = idle_.back();
                idle_.pop_back();
                return p;
            }
        }
        return ::operator new(buffer_size);
    }

    void give_back(void* p) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < keep) {
                idle_.push_back(p);  // never allocates: reserved up front
                return;
            }
        }
        ::operator delete(p, buffer_size);
    }

    // Lets go of every idle buffer (when no transfer has run for a while).
    void trim() noexcept {
        std::vector<void*> idle;
        idle.reserve(keep);
        {
            std::lock_guard lock(mutex_);
            idle.swap(idle_);
        }
        for (void* p : idle) ::operator delete(p, buffer_size);
    }

    std::size_t idle() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

  private:
    BufferPool() { idle_.reserve(keep); }

    mutable std::mutex mutex_;
    std::vector<void*> idle_;
};

// Storage of exactly the pool's size comes from the pool; any other size from the heap.
template <class T>
struct PooledAllocator {
    using value_type = T;

    PooledAllocator() = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) == BufferPool::buffer_size) return static_cast<T*>(BufferPool::shared().take());
        return std::allocator<T>{}.allocate(n);
    }
    // Growing leaves the new bytes unset: they are always written at once, and clearing them first
    // would touch every byte twice. (Without these, libstdc++ also copies ranges a byte at a time.)
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) == BufferPool::buffer_size)
            BufferPool::shared().give_back(p);
        else
            std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const PooledAllocator&, const PooledAllocator&) noexcept { return true; }
};

// One piece of a body's data. Moved, never copied, between the source and the engine; reserving
// `BufferPool::buffer_size` gives it a pooled buffer.
using Chunk = std::vector<std::byte, PooledAllocator<std::byte>>;

// Appends n bytes in one copy.
inline void append(Chunk& chunk, const void* data, std::size_t n) {
    if (n == 0) return;
    auto old = chunk.size();
    chunk.resize(old + n);
    std::memcpy(chunk.data() + old, data, n);
}

inline Chunk chunk_of(const void* data, std::size_t n) {
    Chunk c;
    append(c, data, n);
    return c;
}

}  // namespace jorv::core
