#' vintor: fast exact scans of interaction models
#'
#' Tests y ~ x + z + x:z for every combination of a column of `y`, of `x`
#' and of `z`, and reports the p-value of the interaction coefficient.
#'
#' @keywords internal
#' @useDynLib vintor, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
