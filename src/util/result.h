#pragma once
// The one error and result type that crosses module boundaries. An error carries the message the
// user or the front end sees, word for word.
//
// A Result must not be dropped silently: the compiler warns (an error in this build) on a call
// whose Result nobody reads. A result dropped on purpose is written `(void)call();` with a comment
// that says why nothing needs to happen on failure.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace corvale {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  bool operator==(const Error&) const = default;
};

template <class T>
class Result;

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;

// std::expected with Error, under a name the compiler checks for use. It adds no state and
// converts to and from std::expected<T, Error> implicitly.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;

  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}

  // From a Result of another type, its value or its error. Without these, std::expected's value
  // constructor takes the whole Result as the value wherever T can be built from it: a failed
  // Result<int> would become a Result<bool> holding true. A Result of Results keeps the inner one
  // as its value (an answer that carries its own error).
  template <class U>
  requires(!std::is_void_v<T> && !is_result_v<T> && !std::is_same_v<U, T> &&
           std::is_constructible_v<T, const U&>) constexpr explicit(!std::is_convertible_v<const U&, T>)
      Result(const Result<U>& r)
      : Base(r ? Base(std::in_place, *r) : Base(std::unexpect, r.error())) {}
  template <class U>
  requires(!std::is_void_v<T> && !is_result_v<T> && !std::is_same_v<U, T> &&
           std::is_constructible_v<T, const U&>) constexpr explicit(!std::is_convertible_v<const U&, T>)
      Result(Result<U>& r)
      : Result(std::as_const(r)) {}
  template <class U>
  requires(!std::is_void_v<T> && !is_result_v<T> && !std::is_same_v<U, T> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>) Result(Result<U>&& r)
      : Base(r ? Base(std::in_place, std::move(*r)) : Base(std::unexpect, std::move(r.error()))) {}
};

// Comparisons are those of std::expected. They are spelled out for Result so that each one is an
// exact match: otherwise std::expected's comparison with a plain value would take a Result on the
// right as that value, and two equal errors would compare unequal.
template <class T, class U>
constexpr bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}

template <class T, class E>
constexpr bool operator==(const Result<T>& a, const std::unexpected<E>& e) {
  return static_cast<const std::expected<T, Error>&>(a) == e;
}

namespace detail {
template <class U>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<Result<U>> = true;
template <class U>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<std::unexpected<E>> = true;
}  // namespace detail

template <class T, class U>
requires(!std::is_void_v<T> && !detail::kIsResult<U> && !detail::kIsUnexpected<U>) constexpr bool operator==(
    const Result<T>& a, const U& v) {
  return static_cast<const std::expected<T, Error>&>(a) == v;
}

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace corvale
