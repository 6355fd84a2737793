#pragma once
// The KS objects keep ordered lists whose appends can fail without throwing.
#include <algorithm>
#include <utility>
#include <vector>

// Appends at the tail; false (and the item left with the caller) when no
// memory is left for the entry.
template <class T, class U>
bool AppendEntry(std::vector<T>& list, U&& item) noexcept
{
    try {
        list.reserve(list.size() + 1);
    } catch (...) {
        return false;
    }
    list.push_back(std::forward<U>(item));  // cannot reallocate now
    return true;
}

// Drops every entry equal to value.
template <class T, class U>
void RemoveEntry(std::vector<T>& list, const U& value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}
