// The error-forwarding macros of code that returns std::expected: each
// unwraps one result or returns its failure unchanged from the enclosing
// function (which returns a std::expected with the same error type).
#pragma once

#include <expected>
#include <utility>

// Declares `var` as the value of the result `expr`, or returns its failure.
#define VX_TRY(var, expr)                                             \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

// Returns the failure of the std::expected<void, E> `expr`, if any.
#define VX_TRY_VOID(expr)                                                             \
    do {                                                                              \
        auto vx_try_void_r = (expr);                                                  \
        if (!vx_try_void_r) return std::unexpected(std::move(vx_try_void_r.error())); \
    } while (0)
