\name{probabilities}
\alias{probabilities}
\title{Probabilities from Linear Predictors on the Logit Scale}
\description{
The inverse of the logit link, computed in C++ by \code{quorvel::logit_linkinv()}.
}
\usage{
probabilities(eta)
}
\arguments{
\item{eta}{A numeric vector.}
}
\value{
A double vector of the same length as \code{eta}, without attributes.
}
\examples{
probabilities(c(-1, 0, 1))
}
