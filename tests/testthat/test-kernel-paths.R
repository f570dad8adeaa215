# Every arrangement of the kernel's work (instruction set, scratch capacity,
# cache block, team size, remainders of p and m) against the step-by-step
# kernel, bit for bit, and the screen's column terms on every instruction
# set against their definitions, through a harness compiled from the package
# sources.

kernel_sources <- function() {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  files <- file.path(src, c("kernel.cpp", "kernel_portable.cpp", "kernel_avx2.cpp",
                            "kernel_avx512.cpp", "screen_portable.cpp", "screen_avx2.cpp",
                            "screen_avx512.cpp", "threads.cpp"))
  if (all(file.exists(files))) files else NULL
}

harness <- local({
  built <- NULL
  function() {
    if (is.null(built)) {
      files <- kernel_sources()
      if (is.null(files)) testthat::skip("the package's source tree is not available")
      here <- normalizePath(testthat::test_path())
      code <- c(sprintf('#include "%s"', c(files, file.path(here, "kernel_literal.h"))),
                readLines(file.path(here, "kernel_harness.cpp")))
      env <- new.env()
      Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = env, rebuild = FALSE,
                      verbose = FALSE)
      # Without a model the cells are those of a scan without covariates.
      for (name in c("kernel_cells", "literal_cells"))
        local({
          compiled <- env[[name]]
          env[[name]] <- function(..., model = list()) compiled(..., model)
        })
      built <<- env
    }
    built
  }
})

# Every NaN counts as one: where two NaNs meet (a missing response value and a
# zero column, say), which one's payload survives depends on the order in
# which the compiler takes a commutative operation's operands, and IEEE leaves
# it open. Every other value compares bit for bit.
bits <- function(x) {
  x <- as.double(x)
  x[is.na(x)] <- NaN
  writeBin(x, raw())
}

# Random inputs of the shapes a scan meets: responses and a fixed column of
# normal values, SNP-like 0/1/2 scanned columns.
kernel_inputs <- function(n, p, m, seed = 1) {
  set.seed(seed)
  list(y = matrix(rnorm(n * p), n, p),
       scanned = matrix(as.double(sample(0:2, n * m, replace = TRUE)), n, m),
       fixed = rnorm(n))
}

expect_kernel_matches <- function(h, inputs, isa, block, capacity, threads, label) {
  guard <- 5L
  got <- h$kernel_cells(inputs$y, inputs$scanned, inputs$fixed, isa, block, capacity, threads,
                        guard, -7)
  cells <- ncol(inputs$y) * ncol(inputs$scanned)
  expected <- h$literal_cells(inputs$y, inputs$scanned, inputs$fixed)
  expect_identical(bits(got[seq_len(cells)]), bits(expected), label = label)
  expect_identical(got[cells + seq_len(guard)], rep(-7, guard), label = paste(label, "guard"))
}

skip_unless_isa <- function(h, isa) {
  if (!h$kernel_isas()[[isa]]) skip(sprintf("the %s path cannot run on this CPU", isa))
}

for (isa in c("portable", "avx2", "avx512")) {
  test_that(sprintf("the %s path gives the step-by-step kernel's bits", isa), {
    h <- harness()
    skip_unless_isa(h, isa)
    # n, p, m cover remainders of the 8-column panels, the 4-column groups and
    # the thread shares; capacities give the in-place path (n), exactly one
    # panel (8n), and room for blocks; blocks of 0 take the default.
    cases <- rbind(
      data.frame(n = 37, p = 19, m = 11, capacity = "n", block = 0, threads = 1),
      data.frame(n = 37, p = 19, m = 11, capacity = "n", block = 3, threads = 3),
      data.frame(n = 37, p = 19, m = 11, capacity = "8n", block = 0, threads = 2),
      data.frame(n = 37, p = 19, m = 11, capacity = "8n", block = 16, threads = 4),
      data.frame(n = 37, p = 19, m = 11, capacity = "default", block = 0, threads = 1),
      data.frame(n = 37, p = 19, m = 11, capacity = "default", block = 1, threads = 5),
      data.frame(n = 37, p = 19, m = 11, capacity = "default", block = 9, threads = 3),
      data.frame(n = 50, p = 70, m = 13, capacity = "default", block = 24, threads = 7),
      data.frame(n = 50, p = 64, m = 8, capacity = "3n", block = 0, threads = 2),
      data.frame(n = 200, p = 300, m = 6, capacity = "default", block = 0, threads = 2),
      data.frame(n = 5, p = 1, m = 1, capacity = "default", block = 0, threads = 1),
      data.frame(n = 5, p = 9, m = 3, capacity = "n", block = 0, threads = 8),
      data.frame(n = 1, p = 8, m = 4, capacity = "8n", block = 0, threads = 2)
    )
    for (i in seq_len(nrow(cases))) {
      case <- cases[i, ]
      inputs <- kernel_inputs(case$n, case$p, case$m, seed = i)
      capacity <- switch(case$capacity, n = case$n, "3n" = 3 * case$n, "8n" = 8 * case$n,
                         default = native("kernel_scratch_rows")(case$n))
      label <- sprintf("%s n=%d p=%d m=%d capacity=%s block=%d threads=%d", isa, case$n,
                       case$p, case$m, case$capacity, case$block, case$threads)
      expect_kernel_matches(h, inputs, isa, case$block, capacity, case$threads, label)
    }
  })

  test_that(sprintf("degenerate inputs follow IEEE rules on the %s path", isa), {
    h <- harness()
    skip_unless_isa(h, isa)
    n <- 30
    inputs <- kernel_inputs(n, 10, 9, seed = 11)
    inputs$scanned[, 3] <- 0       # s.s = 0: its cells are NaN
    inputs$y[5, 4] <- NA           # a missing response value: its row of cells is NaN
    inputs$y[, 7] <- inputs$scanned[, 2] * 2  # cleared exactly to zeros by column 2: en = 0
    inputs$scanned[1, 6] <- NaN
    # Explained up to rounding: the interaction of a one-carrier column, the
    # fixed column by a scanned one, a response by a scanned and the fixed
    # column. No cell of theirs has a value.
    # (The kernel's meaning needs centred columns, as a scan prepares them.)
    inputs$fixed <- inputs$fixed - mean(inputs$fixed)
    one_carrier <- c(rep(0, 12), 2, rep(0, n - 13))
    inputs$scanned[, 8] <- one_carrier - mean(one_carrier)
    inputs$scanned[, 9] <- 3 * inputs$fixed
    inputs$y[, 9] <- 0.5 * inputs$scanned[, 5] - 2 * inputs$fixed
    zero_fixed <- inputs
    zero_fixed$fixed[] <- 0        # F.F = 0: every cell NaN
    for (capacity in c(n, native("kernel_scratch_rows")(n))) {
      label <- sprintf("%s capacity=%d", isa, capacity)
      expect_kernel_matches(h, inputs, isa, 0, capacity, 2, label)
      got <- h$kernel_cells(inputs$y, inputs$scanned, inputs$fixed, isa, 0, capacity, 2, 0, 0)
      cells <- matrix(got, nrow = 10)
      # Row 4 (the missing response value) is NA or NaN, whichever survives.
      expect_true(all(is.na(cells[4, ])), label = label)
      expect_true(all(is.nan(cells[-4, 3])), label = label)
      expect_true(all(is.nan(cells[-4, 6])), label = label)
      expect_true(is.nan(cells[7, 2]), label = label)
      expect_true(all(is.nan(cells[-4, 8:9])), label = label)
      expect_true(is.nan(cells[9, 5]), label = label)
      cells[7, 2] <- cells[9, 5] <- 0
      expect_false(anyNA(cells[-4, -c(3, 6, 8, 9)]), label = label)
      expect_kernel_matches(h, zero_fixed, isa, 0, capacity, 3, paste(label, "zero fixed"))
    }
  })

  test_that(sprintf("covariate models give the step-by-step kernel's bits on the %s path", isa), {
    h <- harness()
    skip_unless_isa(h, isa)
    n <- 41
    inputs <- kernel_inputs(n, 21, 9, seed = 21)
    basis <- qr.Q(qr(scale(matrix(rnorm(n * 3), n), scale = FALSE)))
    clear <- function(m) m - basis %*% crossprod(basis, m)
    centred <- list(scanned = scale(inputs$scanned, scale = FALSE),
                    fixed = inputs$fixed - mean(inputs$fixed))
    cleared <- list(y = clear(inputs$y), scanned = clear(centred$scanned),
                    fixed = drop(clear(centred$fixed)))
    for (flags in list(c(FALSE, FALSE), c(TRUE, FALSE), c(FALSE, TRUE))) {
      model <- list(scanned_centred = centred$scanned, fixed_centred = centred$fixed,
                    basis = basis, scanned_in_span = flags[1], fixed_in_span = flags[2])
      scanned <- if (flags[1]) cleared$scanned * 0 else cleared$scanned
      fixed <- if (flags[2]) cleared$fixed * 0 else cleared$fixed
      expected <- h$literal_cells(cleared$y, scanned, fixed, model = model)
      expect_false(anyNA(expected))
      for (case in list(c(n, 1), c(8 * n, 3), c(native("kernel_scratch_rows")(n), 4))) {
        got <- h$kernel_cells(cleared$y, scanned, fixed, isa, 0, case[1], case[2], 0L, 0,
                              model = model)
        expect_identical(bits(got), bits(expected),
                         label = sprintf("%s flags %s capacity %d", isa,
                                         paste(flags, collapse = "/"), case[1]))
      }
    }
  })

  test_that(sprintf("empty dimensions write exactly their cells on the %s path", isa), {
    h <- harness()
    skip_unless_isa(h, isa)
    # n = 0: every cell is 0 / 0.
    empty_rows <- h$kernel_cells(matrix(0, 0, 9), matrix(0, 0, 5), numeric(0), isa, 0, 0, 2,
                                 3L, -7)
    expect_true(all(is.nan(empty_rows[1:45])))
    expect_identical(empty_rows[46:48], rep(-7, 3))
    # p = 0 or m = 0: nothing is written, not even past the end.
    inputs <- kernel_inputs(6, 4, 3)
    expect_identical(h$kernel_cells(inputs$y[, 0, drop = FALSE], inputs$scanned, inputs$fixed,
                                    isa, 0, 48, 2, 4L, -7), rep(-7, 4))
    expect_identical(h$kernel_cells(inputs$y, inputs$scanned[, 0, drop = FALSE], inputs$fixed,
                                    isa, 0, 48, 2, 4L, -7), rep(-7, 4))
  })
}

test_that("the screen's column terms follow their definitions on every instruction set path", {
  h <- harness()
  # Lengths with and without a remainder after the rows in vectors of eight,
  # without covariates and with an orthonormal basis of three.
  for (n in c(9L, 16L, 17L, 63L, 500L)) for (K in c(0L, 3L)) {
    set.seed(n + K)
    s <- as.double(sample(0:2, n, replace = TRUE))
    s <- s - mean(s)
    f <- rnorm(n, 1)
    f_centred <- f - mean(f)
    s_centred <- s
    basis <- qr.Q(qr(scale(matrix(rnorm(n * K), n, K), scale = FALSE)))
    # The definitions (see screen.cpp): F = f - a s, and G the centred
    # interaction cleared of the basis, of s and of F.
    a <- sum(f * s) / sum(s * s)
    product <- s_centred * f_centred
    G <- product - mean(product)
    G <- G - basis %*% crossprod(basis, G)
    G <- G - sum(G * s) / sum(s * s) * s
    F <- f - a * s
    G <- G - sum(G * F) / sum(F * F) * F
    kf <- sqrt(sum(f * f) / sum(F * F))
    kg <- sqrt(sum(product^2) / sum(G * G))
    want <- list(a = a, inverse_ss = 1 / sum(s * s), inverse_ff = 1 / sum(F * F),
                 inverse_g = 1 / sqrt(sum(G * G)), fixed_term = (1 + kf)^2,
                 interaction_term = (K + 4 + kf) * kg, usable = TRUE, G = as.vector(G))
    for (isa in names(which(h$kernel_isas()))) {
      got <- h$screen_column_terms(isa, s, s_centred, f, f_centred, basis)
      expect_equal(got, want, tolerance = 1e-12, info = paste(isa, n, K))
    }
  }
})

test_that("every member's body runs once a region, by its worker or by the caller", {
  h <- harness()
  for (team in c(2L, 7L, 16L)) {
    ran <- h$team_runs(team, 500L)
    expect_identical(ran$runs, rep(500L, team), info = team)
    expect_gte(ran$on_caller, 500L)
  }
})

test_that("the built library holds no fused multiply-add outside the screen's product", {
  objdump <- Sys.which("objdump")
  if (!nzchar(objdump)) skip("objdump is not available")
  library <- system.file("libs", paste0("vintor", .Platform$dynlib.ext), package = "vintor")
  if (!nzchar(library)) skip("the installed library is not found")
  disassembly <- system2(objdump, c("-d", "-C", "--no-show-raw-insn", shQuote(library)),
                         stdout = TRUE)
  expect_gt(length(disassembly), 1000)
  # Each instruction belongs to the function whose label came last.
  labels <- grepl("^[0-9a-f]+ <.*>:$", disassembly)
  owner <- cumsum(labels)
  names <- disassembly[labels][owner[owner > 0]]
  instructions <- disassembly[owner > 0]
  # The screen's cells share the product's files but are computed as written.
  product <- grepl("vintor::screen_(portable|avx2|avx512)::|vintor::screen_product_", names) &
    !grepl("screen_cell", names, fixed = TRUE)
  fused <- grepl("\\bv?f(n)?m(add|sub)[0-9a-z]*\\b", instructions)
  expect_identical(head(instructions[fused & !product]), character(0))
  if (R.version$arch %in% c("x86_64", "amd64")) {
    # The check covers the wide paths: their vector code is in the library,
    # and the product's fused multiply-adds are found where they belong.
    expect_true(any(grepl("%ymm", instructions[!product])))
    expect_true(any(grepl("%zmm", instructions[!product])))
    # An instrumented build (sanitizers) is compiled without contraction.
    if (!any(grepl("__asan_report", instructions, fixed = TRUE)))
      expect_true(any(fused & product))
  }
})

test_that("the p-value formatter writes the bytes of %.17g", {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src", "pvalue_format.cpp"),
                       mustWork = FALSE)
  if (!file.exists(src)) skip("the package's source tree is not available")
  env <- new.env()
  code <- c(sprintf('#include "%s"', src),
            readLines(file.path(testthat::test_path(), "kernel_pvalue_harness.cpp")))
  Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = env, verbose = FALSE)

  set.seed(5)
  # Random bit patterns cover every exponent; subnormals, p-value-like
  # values and the boundaries of fixed notation are added.
  random_bits <- readBin(as.raw(sample(0:255, 8 * 20000, replace = TRUE)), "double", n = 20000)
  values <- c(random_bits[is.finite(random_bits)],
              runif(2000) * 10^-runif(2000, 0, 320),
              .Machine$double.xmin * runif(500), 4.9406564584124654e-324,
              0, -0, 1, 0.5, 0.25, 1e-5, 0.05, 1e-4, 9.9999999999999995e-5, 1e16, 1e17,
              123456789012345678, .Machine$double.xmax, -2.5e-7)
  printf_text <- sprintf("%.17g", values)  # C's formatting, two-digit exponents here
  three_digits <- sub("e([+-])([0-9])([0-9])$", "e\\10\\2\\3", printf_text)
  got <- env$format_pvalues(values, 3L, ".")
  mismatch <- which(got != three_digits)
  expect_identical(got[mismatch], three_digits[mismatch])
  expect_identical(env$format_pvalues(values, 2L, "."), printf_text)
  expect_identical(as.numeric(got), values)  # seventeen digits read back exactly
  expect_identical(env$format_pvalues(values, 3L, ","), sub(".", ",", three_digits, fixed = TRUE))

  specials <- c(NaN, -NaN, NA, Inf, -Inf, 1e-300, 1e-5)
  expect_identical(env$format_pvalues(specials, 3L, "."),
                   c("nan", "nan", "nan", "inf", "-inf", "1e-300", "1.0000000000000001e-005"))
  expect_identical(env$format_pvalues(1e-5, 2L, ".")[[1]], "1.0000000000000001e-05")
})
