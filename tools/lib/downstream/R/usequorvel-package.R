# The R function probabilities() is written by Rcpp::compileAttributes(),
# into R/RcppExports.R, with its C++ side in src/RcppExports.cpp.
