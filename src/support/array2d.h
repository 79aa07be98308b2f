#pragma once
// The 1-based two-dimensional array of the working data: element (i, j) of an ni x nj array
// is entry (j - 1) * ni + i, so i runs fastest.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace surfgen {

template <class T>
class Array2D {
  static_assert(std::is_trivial_v<T>, "elements are left uninitialised");

 public:
  Array2D() = default;

  // Gives the array ni x nj elements, uninitialised; an extent <= 0 gives an empty array.
  // Returns false, leaving the array empty, when the memory is refused.
  bool allocate(std::int32_t ni, std::int32_t nj) {
    std::int64_t ei = ni > 0 ? ni : 0;
    std::int64_t ej = nj > 0 ? nj : 0;
    std::int64_t count = ei * ej;
    data_.reset();
    ni_ = nj_ = 0;
    if (count > 0) {
      if (static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) return false;
      const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
      void* block = nullptr;
      // Large arrays on huge pages where the system offers them: the terrain search jumps
      // between rows, and small pages would make nearly every jump a TLB miss.
      const std::size_t align = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
      if (posix_memalign(&block, align, bytes) != 0) return false;
      if (bytes >= kHugePage) madvise(block, bytes, MADV_HUGEPAGE);
      data_.reset(static_cast<T*>(block));
    }
    ni_ = static_cast<std::int32_t>(ei);
    nj_ = static_cast<std::int32_t>(ej);
    return true;
  }

  std::int32_t ni() const { return ni_; }
  std::int32_t nj() const { return nj_; }
  std::size_t size() const { return static_cast<std::size_t>(ni_) * static_cast<std::size_t>(nj_); }

  T& operator()(std::int32_t i, std::int32_t j) { return data_[index(i, j)]; }
  const T& operator()(std::int32_t i, std::int32_t j) const { return data_[index(i, j)]; }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }

 private:
  std::size_t index(std::int32_t i, std::int32_t j) const {
    return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(ni_) +
           static_cast<std::size_t>(i - 1);
  }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> data_;
  std::int32_t ni_ = 0;
  std::int32_t nj_ = 0;
};

}  // namespace surfgen
