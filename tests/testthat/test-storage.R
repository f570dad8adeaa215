test_that("create and delete a storage through its handle", {
  handle <- call_routine("create_storage", 6L, 10L, 2L)
  expect_identical(typeof(handle), "externalptr")
  expect_null(call_routine("delete_storage", handle))
  condition <- condition_of(call_routine("delete_storage", handle))
  expect_identical(conditionMessage(condition), "external pointer is not valid")
  expect_s3_class(condition, "Rcpp::exception")
})

test_that("edge sizes give valid storages", {
  for (sizes in list(c(0, 5, 1), c(5, 0, 2), c(5, 5, 0), c(5, 5, -3), c(0, 0, 0))) {
    handle <- call_routine("create_storage", sizes[1], sizes[2], sizes[3])
    expect_null(call_routine("delete_storage", handle))
  }
})

test_that("impossible sizes fail with the allocation and length errors", {
  condition <- condition_of(call_routine("create_storage", -1L, 1L, 1L))
  expect_s3_class(condition, "std::length_error")
  for (rows in c(-5L, .Machine$integer.max)) {
    # The second count cannot be met 64 times over on any machine.
    condition <- condition_of(call_routine("create_storage", 1L, rows, if (rows < 0) 1L else 4096L))
    expect_s3_class(condition, "error")
    expect_match(class(condition)[1], "bad_array_new_length|bad_alloc")
  }
})

test_that("delete_storage refuses NULL, the fake file handle and file handles", {
  expect_identical(conditionMessage(condition_of(call_routine("delete_storage", NULL))),
                   "Expecting an external pointer: [type=NULL].")
  fake <- call_routine("create_fake_pointer")
  expect_identical(conditionMessage(condition_of(call_routine("delete_storage", fake))),
                   "external pointer is not valid")
  path <- withr::local_tempfile()
  file <- call_routine("open_output_file", path)
  on.exit(call_routine("close_output_file", file), add = TRUE)
  expect_identical(conditionMessage(condition_of(call_routine("delete_storage", file))),
                   "external pointer is not a storage handle")
})

test_that("a storage is freed once, by delete_storage or by the garbage collector", {
  # Deleted, then collected: the finalizer finds the handle cleared (a second
  # free would be reported by the sanitizer build); dropped handles are
  # freed by their finalizers (see test-leaks.R for the memory).
  handles <- lapply(1:20, function(i) call_routine("create_storage", 1L, 100L, 2L))
  for (handle in handles[1:10]) call_routine("delete_storage", handle)
  rm(handles, handle)
  gc()
  gc()
  # The freed addresses are taken again by new storages, which stay valid.
  again <- list()
  for (i in 1:20) again[[i]] <- local_storage(1L, 100L, 2L)
  gc()
  y <- matrix(rnorm(100), 100, dimnames = list(NULL, "y1"))
  x <- matrix(rnorm(100), 100, dimnames = list(NULL, "a"))
  out <- call_routine("compute_and_save_results", y, x, x, NA_real_, c("y", "x", "z"), 2L, 0L,
                      0L, again[[20]], call_routine("create_fake_pointer"))
  expect_identical(nrow(out), 1L)
})

test_that("a handle restored from a file is null and refused", {
  handle <- local_storage(1L, 1L, 1L)
  restored <- unserialize(serialize(handle, NULL))
  expect_identical(conditionMessage(condition_of(call_routine("delete_storage", restored))),
                   "external pointer is not valid")
})
