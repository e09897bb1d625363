// Standard containers over the firmware heap.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <molt/core/memmgr.h>

namespace molt {

template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    // Containers convert the allocator to one for their own node type, as a map does for its tree
    // nodes. There is no state to carry over.
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(molt_malloc(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { molt_free(p); }
    // Any instance can free what another allocated, so containers may hand their storage over when
    // moved instead of copying elements.
    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;
template <typename T>
using List = std::list<T, Allocator<T>>;
template <typename T>
using Deque = std::deque<T, Allocator<T>>;
template <typename K, typename V, typename C = std::less<K>>
using Map = std::map<K, V, C, Allocator<std::pair<const K, V>>>;
template <typename K, typename C = std::less<K>>
using Set = std::set<K, C, Allocator<K>>;
template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>>
using UnorderedMap = std::unordered_map<K, V, H, E, Allocator<std::pair<const K, V>>>;
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Object construction on the firmware heap.
template <typename T, typename... Args>
T* make(Args&&... args) {
    // Builds the object in place on memory from molt_malloc, so it must be released with
    // destroy(); a plain delete would pass the pointer to a different heap.
    return new (molt_malloc(sizeof(T))) T(static_cast<Args&&>(args)...);
}
template <typename T>
void destroy(T* object) {
    // Null is accepted and ignored. Otherwise the destructor runs first, while the memory is still
    // valid.
    if (object) {
        object->~T();
        molt_free(object);
    }
}

}  // namespace molt
