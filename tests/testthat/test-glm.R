# Fits with the package's link against fits with the default logit link.

fit_pair <- function(formula, data, family, ...) {
  # Both fits are run the same way, warnings included.
  run <- function(fam) {
    warnings <- character()
    fit <- withCallingHandlers(
      glm(formula, data = data, family = fam, ...),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(fit = fit, warnings = warnings)
  }
  list(default = run(family()), ours = run(family(link = logit_link())))
}

separated <- data.frame(x = c(1:10, 5.5), y = c(rep(0, 5), rep(1, 5), 1))

models <- list(
  grouped = list(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, esoph),
  proportion_with_weights = list(
    ncases / (ncases + ncontrols) ~ unclass(agegp) + alcgp, esoph,
    weights = quote(ncases + ncontrols)),
  binary = list(am ~ wt + hp, mtcars),
  beyond_the_cutoffs = list(y ~ x, separated)
)

test_that("fits are identical to those with the default logit link", {
  components <- c("coefficients", "fitted.values", "linear.predictors",
                  "residuals", "deviance", "null.deviance", "aic", "iter",
                  "weights", "prior.weights", "converged", "df.residual")
  for (family in list(binomial, quasibinomial)) {
    for (name in names(models)) {
      m <- models[[name]]
      args <- list(m[[1]], m[[2]], family)
      if (!is.null(m$weights)) args$weights <- eval(m$weights, m[[2]])
      fits <- do.call(fit_pair, args)
      a <- fits$default$fit
      b <- fits$ours$fit
      label <- paste(family()$family, name)
      expect_identical(fits$ours$warnings, fits$default$warnings, label = label)
      expect_identical(a[components], b[components], label = label)
      expect_identical(predict(a, type = "response"), predict(b, type = "response"),
                       label = label)
      new <- head(m[[2]], 5)
      expect_identical(predict(a, new, type = "response", se.fit = TRUE),
                       predict(b, new, type = "response", se.fit = TRUE), label = label)
      expect_identical(coef(summary(a)), coef(summary(b)), label = label)
    }
  }
})

test_that("the separated data really drive the linear predictor past the cutoffs", {
  fit <- suppressWarnings(glm(y ~ x, data = separated,
                              family = binomial(link = logit_link())))
  expect_true(any(abs(fit$linear.predictors) > 30))
  expect_identical(range(fitted(fit)),
                   c(2.2204460492503126e-16, 0.9999999999999998))
})

test_that("names and dimensions the user sees are kept", {
  fit <- glm(am ~ wt, data = mtcars, family = binomial(link = logit_link()))
  expect_identical(names(fitted(fit)), rownames(mtcars))
  expect_identical(names(residuals(fit)), rownames(mtcars))
  expect_identical(names(predict(fit, mtcars[3:4, ], type = "response")),
                   rownames(mtcars)[3:4])
  eta <- matrix(c(-1, 0, 1, 2), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(logit_link()$linkinv(eta), binomial()$linkinv(eta))
})

test_that("the link is make.link(\"logit\") but for its inverse", {
  ours <- logit_link()
  base <- make.link("logit")
  expect_s3_class(ours, "link-glm")
  expect_identical(names(ours), names(base))
  same <- setdiff(names(base), "linkinv")
  expect_identical(ours[same], base[same])
  expect_identical(binomial(link = ours)$link, "logit")
})

test_that("a malformed .Random.seed fails a fit with this link, not with the default", {
  fit <- function(link) glm(am ~ wt, data = mtcars, family = binomial(link = link))
  out <- with_seed(c(10403L, 1L), list(
    default = condition_of(fit("logit")),
    ours = condition_of(fit(logit_link())),
    r = seed_reading_error()))$value
  expect_null(out$default)
  expect_s3_class(out$ours, "error")
  expect_same_condition(out$ours, out$r)
})
