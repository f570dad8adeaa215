# samples = "align": the samples in every input, by ID, in the order of y.

# `m` with the row names `ids`.
with_ids <- function(m, ids) `rownames<-`(m, ids)

test_that("aligned inputs scan as the same inputs aligned by hand", {
  d <- api_data(n = 40, p = 3, m = 6, q = 2)
  ids <- paste0("S", 1:40)
  set.seed(8)
  covariates <- data.frame(pc1 = rnorm(40), sex = sample(c("f", "m"), 40, replace = TRUE),
                           row.names = ids)
  # y holds 34 of the samples and two of its own; z lacks three of y's.
  in_y <- c(sample(40, 34), 41, 42)
  in_x <- sample(40)
  in_z <- sample(setdiff(1:40, in_y[1:3]))
  in_covariates <- sample(40)
  y <- with_ids(rbind(d$y, d$y[1:2, ] + 1)[in_y, ], paste0("S", in_y))
  # PLINK's FID_IID matches the IID alone.
  x <- with_ids(d$x[in_x, ], paste0("F", in_x, "_S", in_x))
  z <- with_ids(d$z[in_z, ], ids[in_z])
  kept <- in_y[in_y %in% in_z]
  for (case in list(list(), list(scan = "z"), list(statistics = TRUE, pvalue_threshold = 0.3))) {
    scan <- function(...) {
      suppressMessages(do.call(scan_interactions,
                               modifyList(list(..., pvalue_threshold = NA), case)))
    }
    hand <- scan(y = y[paste0("S", kept), ], x = d$x[kept, ], z = d$z[kept, ],
                 covariates = covariates[kept, ])
    aligned <- scan(y = y, x = x, z = z, covariates = covariates[in_covariates, ],
                    samples = "align")
    expect_identical(aligned, hand, info = deparse(case))
  }
  expect_message(scan_interactions(y, x, z, NA, covariates = covariates, samples = "align"),
                 paste("vintor: samples aligned by ID: 36 in `y`, 40 in `x`, 37 in `z`, 40 in",
                       "`covariates`; the 31 in all of them are kept, in the order of `y`"),
                 fixed = TRUE)
  # Inputs already in one order give the scan that matches them.
  expect_identical(suppressMessages(scan_interactions(with_ids(d$y, ids), with_ids(d$x, ids),
                                                      with_ids(d$z, ids), NA, samples = "align")),
                   scan_interactions(d$y, d$x, d$z, NA))
})

test_that("file-backed inputs are aligned block by block, also in a sharded scan", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_if_not_installed("bigstatsr")
  n <- 30
  g <- test_genotypes(n, 11)
  # The .fam names samples F1_S1, F2_S2, ...
  bed <- suppressMessages(BEDMatrix::BEDMatrix(write_test_bed(withr::local_tempfile(), g)))
  fbm <- vintor::named_matrix(bigstatsr::FBM(n, ncol(g), init = g,
                                             backingfile = withr::local_tempfile()),
                      rownames = paste0("S", 1:n), colnames = paste0(colnames(g), "_A"))
  set.seed(9)
  in_y <- c(sample(n, 24), 31)
  y <- matrix(rnorm(25 * 2), 25, dimnames = list(paste0("S", in_y), c("gene1", "gene2")))
  z <- matrix(rnorm(n), n, dimnames = list(paste0("S", n:1), "env"))
  kept <- in_y[in_y <= n]
  hand_x <- g[kept, ]
  colnames(hand_x) <- paste0(colnames(g), "_A")
  hand_y <- y[paste0("S", kept), ]
  hand_z <- z[paste0("S", kept), , drop = FALSE]
  # Reads of a few columns at a time; x held whole when z is scanned.
  limits <- c(Inf, max(limit_for_width(list(y = hand_y, x = hand_x, z = hand_z), 4),
                       limit_for_width(list(y = hand_y, x = hand_z, z = hand_x), 4)))
  for (limit in limits) for (scan in c("x", "z")) for (x in list(bed, fbm)) {
    info <- paste(limit, scan, class(x)[1])
    aligned <- suppressMessages(scan_interactions(y, x, z, NA, scan = scan, memory_limit = limit,
                                                  samples = "align"))
    expect_identical(aligned, scan_interactions(hand_y, hand_x, hand_z, NA, scan = scan,
                                                memory_limit = limit), info = info)
  }
  # Every block read once to survey and once to scan, never the whole object.
  probe <- probe_matrix(bed[, ])
  expect_identical(suppressMessages(scan_interactions(y, probe, z, NA, samples = "align",
                                                      memory_limit = limits[2])),
                   suppressMessages(scan_interactions(y, bed, z, NA, samples = "align")))
  widths <- lengths(unclass(probe)$log$reads)
  expect_identical(sum(widths), 2L * ncol(g))
  expect_lt(max(widths), ncol(g))

  skip_if_not_installed("future")
  skip_if_not_installed("digest")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  for (x in list(bed, fbm))
    expect_identical(suppressMessages(scan_interactions(y, x, z, NA, shards = 3,
                                                        samples = "align")),
                     scan_interactions(hand_y, hand_x, hand_z, NA), info = class(x)[1])
})

test_that("samples that cannot be aligned are refused, naming why", {
  d <- api_data(n = 12, p = 2, m = 3, q = 1)
  ids <- paste0("S", 1:12)
  y <- with_ids(d$y, ids)
  x <- with_ids(d$x, ids)
  z <- with_ids(d$z, ids)
  cases <- list(
    list(x = unname(d$x), error = "but `x` has no row names"),
    list(x = unname(d$x), z = d$z[, 1], error = "but `x`, `z` have no row names"),
    # A data frame's automatic row names are positions, not IDs.
    list(covariates = data.frame(pc = rnorm(12)), error = "`covariates` has no row names"),
    list(x = with_ids(d$x, paste0("T", 1:12)),
         error = paste0("no samples are in every input \\(12 in `y`, 12 in `x`, 12 in `z`\\); a ",
                        "scan needs at least 5 .* No ID of `x` is in `y` \\(\"T1\", \"T2\", ",
                        "\"T3\", ... against \"S1\", \"S2\", \"S3\", ...\\)")),
    list(z = with_ids(d$z, c(ids[1:4], paste0("T", 5:12))),
         error = "only 4 samples are in every input"),
    list(x = with_ids(d$x, replace(ids, 7, "S1")), error = "`x` holds \"S1\" more than once"),
    list(x = with_ids(d$x, c("F1_S1", "F2_S1", ids[3:12])),
         error = "\"S1\" of `y` matches more than one sample by the FID_IID rule \\(\"F1_S1\", \"F2_S1\"\\)"),
    list(y = with_ids(d$y, c("S1", "F1_S1", ids[3:12])),
         error = "\"S1\" of `x` matches both \"S1\" and \"F1_S1\" of `y`"))
  for (case in cases) {
    args <- modifyList(list(y = y, x = x, z = z), case[names(case) != "error"])
    expect_error(suppressMessages(do.call(scan_interactions, c(args, pvalue_threshold = NA,
                                                               samples = "align"))),
                 case$error, class = "vintor_error", info = case$error)
  }
  # The default refuses inputs in another order, as before.
  expect_error(scan_interactions(y, with_ids(d$x[12:1, ], rev(ids)), z, NA),
               "rows of `x` and `y` are not the same samples in the same order")
  expect_error(scan_interactions(y, x, z, NA, samples = "reorder"),
               "`samples` must be one of \"match\", \"align\"")
})
