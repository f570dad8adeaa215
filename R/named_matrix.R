# named_matrix(): row and column names for a matrix-like input that has none
# of its own, such as a bigstatsr::FBM (see ?named_matrix). The wrapper holds
# the object and its names and passes dim() and `[` through, naming every
# matrix it returns; the object itself is never copied nor changed (an FBM is
# a reference: names set on it would be shared by every copy).

named_matrix <- function(x, rownames = NULL, colnames = NULL) {
  if (inherits(x, "vintor_named_matrix")) {
    given <- unclass(x)$dimnames
    x <- unclass(x)$value
  } else {
    given <- tryCatch(dimnames(x), error = function(e) NULL)
  }
  size <- tryCatch(dim(x), error = function(e) NULL)
  if (length(size) != 2L)
    abort("`x` must have two dimensions (a matrix or a matrix-like object such as an FBM), ",
          "not ", describe_value(x))
  names <- list(dimension_names(rownames, size[[1]], "rownames", "rows"),
                dimension_names(colnames, size[[2]], "colnames", "columns"))
  # Names left out are the object's own, when it has any.
  for (k in 1:2)
    if (is.null(names[[k]]) && is.list(given) && length(given[[k]]) == size[[k]])
      names[[k]] <- as.character(given[[k]])
  structure(list(value = x, dimnames = names), class = "vintor_named_matrix")
}

dimension_names <- function(names, count, arg, what) {
  if (is.null(names)) return(NULL)
  if (is.factor(names)) names <- as.character(names)
  if (!is.atomic(names) || is.object(names) || length(names) != count)
    abort("`", arg, "` must be NULL or ", count, " names, one for each of the ", count, " ",
          what, " of `x`, not ", describe_value(names))
  if (anyNA(names)) abort("`", arg, "` has a missing name at position ", which(is.na(names))[1])
  as.character(names)
}

dim.vintor_named_matrix <- function(x) as.integer(dim(unclass(x)$value))

dimnames.vintor_named_matrix <- function(x) unclass(x)$dimnames

# Indices are resolved here (names against the wrapper's own), so that the
# object is always read by the positions of its rows and columns.
`[.vintor_named_matrix` <- function(x, i, j, ..., drop = TRUE) {
  inner <- unclass(x)
  size <- dim(inner$value)
  if (nargs() - (!missing(drop)) != 3L)
    abort("a named_matrix is indexed by rows and columns, as `m[i, j]`")
  rows <- if (!missing(i)) resolve_index(i, inner$dimnames[[1]], size[[1]], "row")
  columns <- if (!missing(j)) resolve_index(j, inner$dimnames[[2]], size[[2]], "column")
  m <- if (is.null(rows) && is.null(columns)) inner$value[, , drop = FALSE] else
    if (is.null(rows)) inner$value[, columns, drop = FALSE] else
      if (is.null(columns)) inner$value[rows, , drop = FALSE] else
        inner$value[rows, columns, drop = FALSE]
  m <- as.matrix(m)
  pick <- function(names, at) if (!is.null(names) && !is.null(at)) names[at] else names
  dimnames(m) <- list(pick(inner$dimnames[[1]], rows), pick(inner$dimnames[[2]], columns))
  if (drop) drop(m) else m
}

resolve_index <- function(index, names, count, what, owner = "a named_matrix") {
  at <- if (is.character(index)) match(index, names) else seq_len(count)[index]
  if (anyNA(at)) abort(owner, " has no ", what, " ", format(index[is.na(at)][1]))
  at
}

as.matrix.vintor_named_matrix <- function(x, ...) x[, , drop = FALSE]

print.vintor_named_matrix <- function(x, ...) {
  inner <- unclass(x)
  size <- dim(inner$value)
  counted <- function(names) if (is.null(names)) "unnamed" else "named"
  cat(sprintf("named_matrix of %d x %d (rows %s, columns %s) over %s\n", size[[1]], size[[2]],
              counted(inner$dimnames[[1]]), counted(inner$dimnames[[2]]),
              class(inner$value)[[1]]))
  invisible(x)
}
