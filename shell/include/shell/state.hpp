#pragma once
// Values the app hands to the shell, found again by their type; and the
// table of objects the page refers to by a numeric resource id.

#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class ManagedState {
 public:
  // False (and `value` dropped) when a value of this type is managed already.
  template <typename T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
  }

  // Null when no value of this type is managed.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class ResourceTable {
 public:
  using Rid = std::uint32_t;

  template <typename T>
  Rid add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    Rid rid = next_++;
    entries_.emplace(rid, Entry{std::type_index(typeid(T)), std::move(resource)});
    return rid;
  }

  // Null when `rid` is unknown or names a resource of another type.
  template <typename T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // False when `rid` is unknown.
  bool close(Rid rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Rid, Entry> entries_;
  Rid next_ = 1;
};

}  // namespace shell
