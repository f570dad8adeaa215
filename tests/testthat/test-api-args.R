# Arguments that scan_interactions() refuses, each with a message naming it.

test_that("bad arguments fail before any work, naming the argument", {
  d <- api_data(n = 10, p = 2, m = 2, q = 2)
  scan <- function(...) {
    args <- modifyList(list(y = d$y, x = d$x, z = d$z), list(...))
    do.call(scan_interactions, args)
  }
  cases <- list(
    list(args = list(y = letters[1:10]), error = "`y` must be a numeric matrix.*type character"),
    list(args = list(x = factor(1:10)), error = "`x` must be a numeric matrix.*class factor"),
    list(args = list(z = array(0, c(10, 2, 2))), error = "`z` must be a numeric matrix"),
    list(args = list(z = list(1:10)), error = "`z` must be a numeric matrix.*type list"),
    list(args = list(x = data.frame(a = 1:10, b = letters[1:10])),
         error = "`x` is a data frame with non-numeric columns: b"),
    list(args = list(x = d$x[-1, ]), error = "`x` has 9 rows but `y` has 10"),
    list(args = list(z = d$z[-1, ]), error = "`z` has 9 rows but `y` has 10"),
    list(args = list(y = d$y[1:4, ], x = d$x[1:4, ], z = d$z[1:4, ]),
         error = "4 rows; a scan needs at least 5"),
    list(args = list(pvalue_threshold = 0), error = "`pvalue_threshold` must be a number in \\(0, 1\\]"),
    list(args = list(pvalue_threshold = 1.5), error = "`pvalue_threshold`"),
    list(args = list(pvalue_threshold = c(0.1, 0.2)), error = "`pvalue_threshold`"),
    list(args = list(pvalue_threshold = "0.05"), error = "`pvalue_threshold`"),
    list(args = list(file = NA_character_), error = "`file` must be a single non-empty string"),
    list(args = list(file = c("a", "b")), error = "`file` must be"),
    list(args = list(return_table = FALSE), error = "`return_table = FALSE` needs a `file`"),
    list(args = list(return_table = NA), error = "`return_table` must be TRUE or FALSE"),
    list(args = list(threads = 0), error = "`threads` must be a whole number of at least 1"),
    list(args = list(threads = 1.5), error = "`threads`"),
    list(args = list(threads = NA_integer_), error = "`threads`"),
    list(args = list(center = "yes"), error = "`center` must be TRUE or FALSE"),
    list(args = list(missing = "drop"), error = "`missing` must be one of \"mean\", \"propagate\", \"error\""),
    list(args = list(scan = "y"), error = "`scan` must be one of \"auto\", \"x\", \"z\""),
    list(args = list(names = c("a", "b")), error = "`names` must be three non-empty strings"),
    list(args = list(names = c("a", NA, "c")), error = "`names` must be three"),
    list(args = list(names = c("a", "a", "c")), error = "`names` must be distinct"),
    list(args = list(names = c("a", "pvalue", "c")), error = "differ from \"pvalue\""),
    list(args = list(memory_limit = 0), error = "`memory_limit` must be a positive number"),
    list(args = list(memory_limit = NA), error = "`memory_limit`"),
    list(args = list(progress = 1), error = "`progress` must be TRUE or FALSE"),
    list(args = list(file = file.path(tempdir(), "no-such-dir", "out.tsv")),
         error = "cannot open `file` for writing: .*no-such-dir")
  )
  for (case in cases)
    expect_error(do.call(scan, case$args), case$error, class = "vintor_error",
                 info = deparse(case$args)[1])
})

test_that("the default thread count follows the option and OpenMP's variables", {
  threads <- internal("default_threads")
  withr::with_options(list(vintor.threads = 3), expect_identical(threads(), 3))
  withr::with_envvar(c(OMP_NUM_THREADS = "2,1"), expect_identical(threads(), 2L))
  withr::with_envvar(c(OMP_NUM_THREADS = NA),
                     expect_identical(threads(), as.integer(suppressWarnings(parallelly::availableCores()))))
  # A thread limit caps whatever was asked for.
  plan <- internal("plan_scan")
  withr::with_envvar(c(OMP_THREAD_LIMIT = "2"),
                     expect_identical(plan(10, 2, 100, 1, 8, Inf, FALSE, TRUE, FALSE)$threads, 2L))
})
