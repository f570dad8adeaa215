# named_matrix(): names for the rows and columns of a matrix-like input
# (helper-scan.R has a fixture of the same name, hence vintor::).

test_that("named_matrix() gives an FBM's records real names and lets its samples be checked", {
  skip_if_not_installed("bigstatsr")
  n <- 20
  g <- test_genotypes(n, 6)
  ids <- paste0("S", 1:n)
  fbm <- bigstatsr::FBM(n, 6, init = g, backingfile = withr::local_tempfile())
  genotypes <- vintor::named_matrix(fbm, ids, colnames(g))
  set.seed(6)
  y <- matrix(rnorm(n * 2), n, dimnames = list(ids, c("gene1", "gene2")))
  z <- cbind(env = rnorm(n))
  quiet <- function(...) suppressMessages(scan_interactions(..., threads = 1))
  expected <- quiet(y, `rownames<-`(g, ids), z, NA)
  expect_identical(quiet(y, genotypes, z, NA), expected)
  expect_identical(unique(expected$x), colnames(g))
  # As the response, and with scan = "z", read whole.
  responses <- vintor::named_matrix(bigstatsr::FBM(n, 2, init = y), colnames = colnames(y))
  expect_identical(quiet(responses, genotypes, z, NA), quiet(`rownames<-`(y, NULL), g, z, NA))
  expect_identical(quiet(y, genotypes, z, NA, scan = "z"), quiet(y, g, z, NA, scan = "z"))
  expect_error(quiet(`rownames<-`(y, rev(ids)), genotypes, z),
               "row 1 is \"S1\" in `x` but \"S20\" in `y`", fixed = TRUE, class = "vintor_error")
})

test_that("a named_matrix is indexed as the named matrix it stands for", {
  skip_if_not_installed("bigstatsr")
  m <- matrix(as.double(1:30), 6, dimnames = list(paste0("S", 1:6), paste0("snp", 1:5)))
  fbm <- bigstatsr::FBM(6, 5, init = unname(m), backingfile = withr::local_tempfile())
  wrapped <- list(FBM = vintor::named_matrix(fbm, rownames(m), colnames(m)),
                  matrix = vintor::named_matrix(unname(m), rownames(m), colnames(m)),
                  # names left out are the object's own; a wrapper's are replaced
                  own = vintor::named_matrix(`colnames<-`(m, NULL), colnames = colnames(m)),
                  nested = vintor::named_matrix(vintor::named_matrix(fbm, colnames = 1:5),
                                                rownames(m), colnames(m)))
  indexings <- alist(m[, 2:3], m[1:4, ], m[, ], m[-1, c(TRUE, FALSE)], m["S3", "snp2"],
                     m[2, 3], m[2, , drop = FALSE], m[, "snp4"], m[c("S2", "S1"), 5])
  for (label in names(wrapped)) {
    expect_identical(dim(wrapped[[label]]), dim(m), label = label)
    expect_identical(dimnames(wrapped[[label]]), dimnames(m), label = label)
    expect_identical(as.matrix(wrapped[[label]]), m, label = label)
    for (indexing in indexings)
      expect_identical(eval(indexing, list(m = wrapped[[label]])), eval(indexing, list(m = m)),
                       label = paste(label, deparse(indexing)))
  }
  expect_output(print(wrapped$FBM), "named_matrix of 6 x 5 (rows named, columns named) over FBM",
                fixed = TRUE)
})

test_that("named_matrix() refuses names that do not fit, and indices it cannot resolve", {
  m <- matrix(1:12, 4)
  wrapped <- vintor::named_matrix(m, paste0("S", 1:4), paste0("c", 1:3))
  cases <- list(
    list(quote(vintor::named_matrix(m, paste0("S", 1:3))),
         "`rownames` must be NULL or 4 names, one for each of the 4 rows of `x`"),
    list(quote(vintor::named_matrix(m, colnames = c("a", NA, "c"))),
         "`colnames` has a missing name at position 2"),
    list(quote(vintor::named_matrix(m, colnames = list("a", "b", "c"))),
         "not a value of type list"),
    list(quote(vintor::named_matrix(1:4, colnames = "a")),
         "`x` must have two dimensions (a matrix or a matrix-like object such as an FBM)"),
    list(quote(wrapped[3]), "a named_matrix is indexed by rows and columns, as `m[i, j]`"),
    list(quote(wrapped[, "c4"]), "a named_matrix has no column c4"),
    list(quote(wrapped[5, ]), "a named_matrix has no row 5"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "vintor_error",
                 label = deparse(case[[1]]))
})
