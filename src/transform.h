// The transform as the package's own units call it (transform.cpp), and the
// C functions through which code built elsewhere reaches it (c_transform.cpp,
// c_doubles.cpp), with the contract quorvel.h describes. quorvel.h declares
// none of them: code built against the package finds them by their symbol
// names, and an unqualified call of logit_linkinv() there fails when it is
// compiled rather than when it is loaded.
#ifndef QUORVEL_TRANSFORM_H
#define QUORVEL_TRANSFORM_H

#include <quorvel.h>

#include <cstddef>
#include <type_traits>

Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x);

// The pool levels quorvel_logit_linkinv() prepares: its region's token, the
// transform's inside it, and one to leave the random-number scope with
// after a jump has taken the first.
constexpr int linkinv_token_levels = 3;

extern "C" SEXP quorvel_logit_linkinv_v1(SEXP x, int* status, char* message,
                                         std::size_t message_size);

extern "C" void quorvel_logit_linkinv_doubles_v1(const double* x, double* out,
                                                 std::ptrdiff_t n) noexcept;

extern "C" quorvel::doubles_function quorvel_prepare_v1() noexcept;

// The header calls each through a pointer of its own type, cast from what
// the symbol's lookup gives, where no compiler could see a mismatch.
static_assert(std::is_same<decltype(&quorvel_logit_linkinv_v1),
                           quorvel::detail::logit_linkinv_type>::value,
              "quorvel_logit_linkinv_v1() as quorvel.h calls it");
static_assert(std::is_convertible<decltype(&quorvel_logit_linkinv_doubles_v1),
                                  quorvel::doubles_function>::value,
              "quorvel_logit_linkinv_doubles_v1() as quorvel.h calls it");
static_assert(std::is_convertible<decltype(&quorvel_prepare_v1),
                                  quorvel::detail::prepare_type>::value,
              "quorvel_prepare_v1() as quorvel.h calls it");

#endif
