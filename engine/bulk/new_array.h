// Arrays of uninitialised elements for the bulk index build; running out of memory is
// fatal ERR_NO_MEMORY, as everywhere in the engine.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "errors/errors.h"

template <typename T>
std::unique_ptr<T[]> new_array(std::size_t n) {
  std::unique_ptr<T[]> array(new (std::nothrow) T[n]);
  if (!array) fatal_error(ERR_NO_MEMORY);
  return array;
}

// An array in pages of its own, zeroed, whose front can be given back to the system once it
// has been used, so that a large array read once from the front holds only what is left.
template <typename T>
class PagedArray {
 public:
  PagedArray() = default;
  explicit PagedArray(std::size_t n) : bytes_(round_to_pages(n * sizeof(T))) {
    if (bytes_ == 0) return;
    void* pages =
        ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) fatal_error(ERR_NO_MEMORY);
    data_ = static_cast<T*>(pages);
  }
  ~PagedArray() { unmap(released_, bytes_); }
  PagedArray(PagedArray&& other) noexcept { *this = std::move(other); }
  PagedArray& operator=(PagedArray&& other) noexcept {
    if (this != &other) {
      unmap(released_, bytes_);
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
      released_ = std::exchange(other.released_, 0);
    }
    return *this;
  }

  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  // Gives back the whole pages before element n, which are not touched again: the bytes
  // given back now.
  std::size_t release_front(std::size_t n) {
    const std::size_t end = std::min(n * sizeof(T) / page_size() * page_size(), bytes_);
    if (end <= released_) return 0;
    unmap(released_, end);
    return end - std::exchange(released_, end);
  }
  static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

 private:
  static std::size_t round_to_pages(std::size_t bytes) {
    return (bytes + page_size() - 1) / page_size() * page_size();
  }
  void unmap(std::size_t from, std::size_t to) {
    if (data_ != nullptr && to > from)
      ::munmap(reinterpret_cast<std::byte*>(data_) + from, to - from);
  }

  T* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t released_ = 0;  // the bytes at the front given back
};
