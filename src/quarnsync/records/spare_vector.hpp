#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quarnsync {

// One spare buffer for large vectors of `T`, given back by a generation of
// prepared records that is gone and taken by the next one. Memory the
// process has used before is ready at once, while memory fresh from the
// system costs a page fault on the first touch of every page: for tens of
// megabytes that is most of the time a generation takes to build. The spare
// is the largest buffer given back; it stays until it is taken.
template <class T>
class SpareVector {
public:
    // An empty vector with room for `size` elements, in the spare when it is large enough.
    static std::vector<T> take(std::size_t size) {
        std::vector<T> taken;
        {
            const std::lock_guard lock(mutex());
            if (spare().capacity() >= size) taken.swap(spare());
        }
        taken.clear();
        taken.reserve(size);
        return taken;
    }

    // A copy of `original`, in the spare when it is large enough.
    static std::vector<T> copy(const std::vector<T>& original) {
        std::vector<T> copied = take(original.size());
        copied.assign(original.begin(), original.end());
        return copied;
    }

    // Keeps the buffer of `vector` as the spare when it is large and larger than the spare.
    static void give(std::vector<T>&& vector) {
        if (vector.capacity() * sizeof(T) < minimum_bytes) return;
        std::vector<T> given = std::move(vector);
        given.clear();
        const std::lock_guard lock(mutex());
        if (given.capacity() > spare().capacity()) spare().swap(given);
    }

private:
    // Smaller buffers are quickly had from the heap anyway.
    static constexpr std::size_t minimum_bytes = std::size_t(1) << 20;

    static std::vector<T>& spare() {
        static std::vector<T> kept;
        return kept;
    }
    static std::mutex& mutex() {
        static std::mutex guard;
        return guard;
    }
};

}  // namespace quarnsync
