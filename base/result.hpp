#pragma once
// Errors are values: a fallible call gives either its value or an error text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// The kind matters only where a caller must tell errors apart without reading
// their words (an I/O error of the packet layer, a dropped link...).
enum class ErrorKind { other, addr_not_available, invalid_data, unexpected_eof, timed_out, closed, not_found };

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

// Adds the caller's context in front of an error text: "context: error".
inline std::unexpected<Error> fail(std::string_view context, const Error& e) {
  std::string t(context);
  t += ": ";
  t += e.text;
  return std::unexpected<Error>(Error{std::move(t), e.kind});
}

inline Result<void> ok() { return {}; }

}  // namespace qm

// Early-return helper for Result chains: QM_TRY(auto v, f()); / QM_TRY_VOID(g());
#define QM_CAT_(a, b) a##b
#define QM_CAT(a, b) QM_CAT_(a, b)
#define QM_TRY(decl, expr)                                                   \
  auto QM_CAT(qm_try_, __LINE__) = (expr);                                   \
  if (!QM_CAT(qm_try_, __LINE__)) return std::unexpected(QM_CAT(qm_try_, __LINE__).error()); \
  decl = std::move(*QM_CAT(qm_try_, __LINE__))
#define QM_TRY_VOID(expr)                                                    \
  do {                                                                       \
    auto qm_try_v_ = (expr);                                                 \
    if (!qm_try_v_) return std::unexpected(qm_try_v_.error());               \
  } while (0)
