// Look-ups in the ordered lists of owned records kept by the main side.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>

template <class T>
using OwnedList = std::list<std::unique_ptr<T>>;

// The first record that `match` accepts, or null.
template <class T, class Match>
T* FindFirst(const OwnedList<T>& list, Match match) {
  for (const auto& item : list)
    if (match(*item)) return item.get();
  return nullptr;
}

// Removes and destroys the first record that `match` accepts; false when none.
template <class T, class Match>
bool EraseFirst(OwnedList<T>& list, Match match) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (match(**it)) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// The record at a position counted from 0, or null past the end.
template <class T>
T* ItemAt(const OwnedList<T>& list, std::size_t position) {
  if (position >= list.size()) return nullptr;
  return std::next(list.begin(), static_cast<long>(position))->get();
}
