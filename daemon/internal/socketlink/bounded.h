// A map that keeps at most a given number of keys, the oldest leaving first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>

namespace quiv::socketlink::detail {

template <class K, class V>
struct Bounded {
  std::map<K, V> m;
  std::deque<K> order;
  // Adds or replaces; a new key goes to the end and the oldest leaves past cap.
  void Put(const K& k, V v, std::size_t cap) {
    auto [it, fresh] = m.insert_or_assign(k, std::move(v));
    if (!fresh) return;
    order.push_back(k);
    while (order.size() > cap) {
      m.erase(order.front());
      order.pop_front();
    }
  }
  void Erase(const K& k) {
    if (m.erase(k) == 0) return;
    order.erase(std::remove(order.begin(), order.end(), k), order.end());
  }
  bool Has(const K& k) const { return m.count(k) > 0; }
};

}  // namespace quiv::socketlink::detail
