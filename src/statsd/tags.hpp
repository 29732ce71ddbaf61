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

// Two words, so that it is passed in registers: the entries and their count, with the
// kind of the entries (std::string or std::string_view) in the low bit of the count.
class TagList {
 public:
  constexpr TagList() = default;
// Keeping a view of a braced list is the point here; see the lifetime note above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  constexpr TagList(std::initializer_list<std::string_view> tags) : TagList(tags.begin(), tags.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  TagList(const std::vector<std::string>& tags) : TagList(tags.data(), tags.size()) {}
  TagList(const std::vector<std::string_view>& tags) : TagList(tags.data(), tags.size()) {}
  constexpr TagList(std::span<const std::string> tags) : TagList(tags.data(), tags.size()) {}
  constexpr TagList(std::span<const std::string_view> tags) : TagList(tags.data(), tags.size()) {}

  constexpr std::size_t size() const noexcept { return sizeAndKind_ >> 1; }
  constexpr bool empty() const noexcept { return size() == 0; }
  constexpr std::string_view operator[](std::size_t i) const noexcept {
    return holdsStrings() ? std::string_view(strings_[i]) : views_[i];
  }
  // Calls `f` with every entry in order; the kind of entries is tested once, not per entry.
  template <typename F>
  constexpr void forEach(F&& f) const {
    const std::size_t n = size();
    if (holdsStrings()) {
      for (std::size_t i = 0; i < n; ++i) f(std::string_view(strings_[i]));
    } else {
      for (std::size_t i = 0; i < n; ++i) f(views_[i]);
    }
  }

 private:
  static constexpr std::size_t kStringsBit = 1;

  constexpr TagList(const std::string* strings, std::size_t n) : strings_(strings), sizeAndKind_(n << 1 | kStringsBit) {}
  constexpr TagList(const std::string_view* views, std::size_t n) : views_(views), sizeAndKind_(n << 1) {}
  constexpr bool holdsStrings() const noexcept { return (sizeAndKind_ & kStringsBit) != 0; }

  union {
    const std::string* strings_;
    const std::string_view* views_ = nullptr;
  };
  std::size_t sizeAndKind_ = 0;
};

}  // namespace statsd
