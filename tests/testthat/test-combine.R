# combine_results merges result tables by column position.

result_df <- function(y, x, z, pvalue, titles = c("y", "x", "z", "pvalue")) {
  table <- data.frame(y, x, z, pvalue, stringsAsFactors = FALSE)
  names(table) <- titles
  table
}

combine <- function(...) call_routine("combine_results", list(...))

test_that("rows follow list order, titles come from the first table", {
  a <- result_df(c("y1", "y2", "y3"), c("x1", "x1", "x2"), c("z1", "z2", "z1"), c(0.1, 0.2, 0.3))
  b <- result_df(c("g4", "g5"), c("s4", "s5"), c("e4", "e5"), c(0.4, 0.5),
                 titles = c("gene", "snp", "env", "p"))
  empty <- a[0, ]
  expect_identical(combine(a), a)
  out <- combine(a, empty, b)
  expect_identical(names(out), names(a))
  expect_identical(out$y, c(a$y, b$gene))
  expect_identical(out$x, c(a$x, b$snp))
  expect_identical(out$z, c(a$z, b$env))
  expect_identical(out$pvalue, c(a$pvalue, b$p))
  expect_identical(combine(empty, b[0, ]), empty)
})

test_that("columns are read by position and converted", {
  base <- result_df(c("a", NA), c("b", "c"), c("d", "e"), c(0.5, 1))
  cases <- list(
    factors = result_df(factor(c("a", NA)), factor(c("b", "c")), factor(c("d", "e")), c(0.5, 1)),
    integer_pvalue = result_df(c("a", NA), c("b", "c"), c("d", "e"), c(1L, 0L)),
    extra_columns = cbind(result_df(c("a", NA), c("b", "c"), c("d", "e"), c(0.5, 1)), q = 1:2),
    # Not a data frame: made into one by as.data.frame().
    list = list(y = c("a", NA), x = c("b", "c"), z = c("d", "e"), pvalue = c(0.5, 1)),
    numbers_as_names = result_df(c(1.5, NA), c("b", "c"), c("d", "e"), c(0.5, 1))
  )
  for (case in names(cases)) {
    out <- combine(base, cases[[case]])
    expect_identical(names(out), names(base), info = case)
    expect_type(out$y, "character")
    expect_identical(out$y[1:2], base$y, info = case)
    expect_true(is.na(out$y[4]), info = case)
    expect_identical(out$x[3:4], c("b", "c"), info = case)
    expect_type(out$pvalue, "double")
  }
  expect_identical(combine(base, cases$integer_pvalue)$pvalue, c(0.5, 1, 1, 0))
  expect_identical(combine(base, cases$numbers_as_names)$y[3], "1.5")
})

test_that("strings are shared with their encoding", {
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  out <- combine(result_df(latin, "x", "z", 0.5))
  expect_identical(Encoding(out$y), "latin1")
  expect_identical(out$y, latin)
})

test_that("unusable tables are refused with clear errors", {
  good <- result_df("a", "b", "c", 0.5)
  list_column <- good
  list_column$x <- list("b")
  character_pvalue <- good
  character_pvalue$pvalue <- "0.5"
  untitled <- structure(list("a", "b", "c", 0.5), class = "data.frame", row.names = 1L)
  expect_error(call_routine("combine_results", list()), "no result tables to combine")
  expect_error(combine(good, list_column), "Not compatible with STRSXP: [type=list].",
               fixed = TRUE)
  expect_error(combine(good, character_pvalue),
               "Not compatible with requested type: [type=character; target=double].",
               fixed = TRUE)
  expect_error(combine(good, good[1:3]), "result table 2 has 3 columns; four are needed")
  expect_error(combine(untitled), "the first result table needs four titles")
  expect_error(combine(good, new.env()), "Could not convert using R function: as.data.frame.",
               fixed = TRUE)
})
