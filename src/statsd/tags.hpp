// TagList: a borrowed, read-only view of a list of tags, so that a submission can take
// a braced list, a vector of strings or a span of views without copying anything.
// The viewed strings must outlive the call that receives the view (a braced list lives
// until the end of the full expression, which is enough for every submission).
// Thread-safety: a view; safe to read from any thread while the strings live.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statsd {

class TagList {
 public:
  constexpr TagList() = default;
// Keeping a view of a braced list is the point here; see the lifetime note above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  constexpr TagList(std::initializer_list<std::string_view> tags) : views_(tags.begin()), size_(tags.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  TagList(const std::vector<std::string>& tags) : strings_(tags.data()), size_(tags.size()) {}
  TagList(const std::vector<std::string_view>& tags) : views_(tags.data()), size_(tags.size()) {}
  constexpr TagList(std::span<const std::string> tags) : strings_(tags.data()), size_(tags.size()) {}
  constexpr TagList(std::span<const std::string_view> tags) : views_(tags.data()), size_(tags.size()) {}

  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr std::string_view operator[](std::size_t i) const noexcept {
    return strings_ != nullptr ? std::string_view(strings_[i]) : views_[i];
  }

 private:
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace statsd
