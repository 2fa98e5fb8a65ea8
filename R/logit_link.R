#' The logit link for glm(), with this package's inverse
#'
#' A link object of class `"link-glm"` for [binomial()] and
#' [quasibinomial()]: the same as `make.link("logit")`, except that its
#' `linkinv` computes with [logit_linkinv()]. Fits with it are identical to
#' fits with the default logit link.
#'
#' `linkinv` hands back the attributes of its argument (names, dimensions),
#' as the default one does, so that predictions and fitted values keep the
#' names `glm()` and `predict()` give them. Like [logit_linkinv()], it reads
#' and writes back `.Random.seed`, so a fit with it fails where
#' `.Random.seed` has the wrong length, and warns and replaces it where it
#' is malformed otherwise (see the random-number state in
#' [logit_linkinv()]).
#'
#' A fit keeps its family, and so this link, in its call: `update()` of a
#' saved fit in a new session needs quorvel attached, or the call written
#' with `quorvel::logit_link()`.
#'
#' @return A list of class `"link-glm"` with elements `linkfun`, `linkinv`,
#'   `mu.eta`, `valideta` and `name` (`"logit"`).
#' @seealso [stats::make.link()], [stats::family()]
#' @examples
#' fit <- glm(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph,
#'            family = binomial(link = logit_link()))
#' coef(fit)
#' identical(coef(fit), coef(update(fit, family = binomial())))
#' @export
logit_link <- function() {
  link <- stats::make.link("logit")
  link$linkinv <- function(eta) {
    mu <- logit_linkinv(eta)
    attributes(mu) <- attributes(eta)
    mu
  }
  link
}
