# The planner alone: the reads of a scan and the native calls of each read,
# from shapes and flags, without any input or native code.

# A scan's shape as the planner reads it from its job and plan.
plan_job <- function(fixed, responses = 3, rank = 0L, cis = NULL, report_all = TRUE) {
  list(n = 20L, rank = rank, cis = cis, y_names = paste0("y", seq_len(responses)),
       fixed_columns = fixed, report_all = report_all, exact_kernel = FALSE)
}
plan_sizes <- function(width, fixed_block) {
  list(width = as.integer(width), threads = 1L, rows = 20, fixed_block = as.integer(fixed_block))
}

# Indices as text: "1-4" for a run, "1,3" otherwise, "none" for none.
index_text <- function(indices) {
  if (!length(indices)) return("none")
  if (length(indices) > 1L && all(diff(indices) == 1L))
    return(paste0(indices[1], "-", indices[length(indices)]))
  paste(indices, collapse = ",")
}

# Every native call of the work of `columns` under `job` and `plan`, as one
# line each: responses | scanned columns (of the scan) | fixed columns |
# degrees of freedom and in-span flags | cis ranges | the progress it adds.
planned_calls <- function(job, columns, plan, scanned_in_span = NULL, fixed_in_span = NULL) {
  if (is.null(scanned_in_span)) scanned_in_span <- logical(max(c(0L, columns)))
  if (is.null(fixed_in_span)) fixed_in_span <- logical(job$fixed_columns)
  work <- internal("plan_work")(job, columns, plan)
  lines <- character()
  progress <- 0
  while (!is.null(read <- work$next_read())) {
    calls <- internal("read_calls")(read, scanned_in_span[columns[read$columns]], fixed_in_span,
                                    work$fixed_blocks, work$df)
    for (call in calls) {
      ranges <- if (!is.null(call$ranges))
        paste(" | ranges", paste(call$ranges[, 1], call$ranges[, 2], sep = ":", collapse = " "))
      flags <- c("scanned", "fixed")[c(call$scanned_in_span, call$fixed_in_span)]
      lines <- c(lines, paste0(
        if (is.null(call$responses)) "all" else index_text(call$responses), " | ",
        index_text(columns[read$columns][call$scanned]), " | ", index_text(call$fixed),
        " | df ", call$df, if (length(flags)) paste0(" (", paste(flags, collapse = ", "), ")"),
        ranges, if (call$progress > 0) paste0(" | +", call$progress)))
      progress <- progress + call$progress
    }
    work$done(0)
  }
  list(lines = lines, progress = progress, total = work$progress)
}

test_that("a full scan's calls cover its chunks, fixed blocks and span runs in order", {
  withr::local_options(vintor.chunk_seconds = Inf)
  cases <- list(
    list(label = "chunks of 4 against fixed blocks of 2",
         job = plan_job(5), columns = 1:10, plan = plan_sizes(4, 2),
         lines = c("all | 1-4 | 1-2 | df 16 | +4", "all | 1-4 | 3-4 | df 16 | +4",
                   "all | 1-4 | 5 | df 16 | +4", "all | 5-8 | 1-2 | df 16 | +4",
                   "all | 5-8 | 3-4 | df 16 | +4", "all | 5-8 | 5 | df 16 | +4",
                   "all | 9-10 | 1-2 | df 16 | +2", "all | 9-10 | 3-4 | df 16 | +2",
                   "all | 9-10 | 5 | df 16 | +2")),
    # A piece's columns: the calls read runs of the chunk, named by the scan's columns.
    list(label = "a piece's columns", job = plan_job(1), columns = 7:11,
         plan = plan_sizes(3, 1),
         lines = c("all | 7-9 | 1 | df 16 | +3", "all | 10-11 | 1 | df 16 | +2")),
    # In-span columns of either predictor are scanned apart, each flag adding
    # a degree of freedom to the base n - 4 - K.
    list(label = "span runs of both predictors", job = plan_job(3, rank = 1L), columns = 1:6,
         plan = plan_sizes(6, 3), scanned_in_span = c(FALSE, TRUE, TRUE, FALSE, FALSE, FALSE),
         fixed_in_span = c(TRUE, FALSE, FALSE),
         lines = c("all | 1 | 1 | df 16 (fixed)", "all | 1 | 2-3 | df 15",
                   "all | 2-3 | 1 | df 17 (scanned, fixed)", "all | 2-3 | 2-3 | df 16 (scanned)",
                   "all | 4-6 | 1 | df 16 (fixed)", "all | 4-6 | 2-3 | df 15 | +6")),
    list(label = "span runs within fixed blocks", job = plan_job(4, rank = 2L), columns = 1:2,
         plan = plan_sizes(2, 2), scanned_in_span = c(TRUE, TRUE),
         fixed_in_span = c(FALSE, TRUE, TRUE, TRUE),
         lines = c("all | 1-2 | 1 | df 15 (scanned)", "all | 1-2 | 2 | df 16 (scanned, fixed) | +2",
                   "all | 1-2 | 3-4 | df 16 (scanned, fixed) | +2")),
    # Without scanned columns, one call still returns the titled table.
    list(label = "no scanned columns", job = plan_job(2), columns = integer(),
         plan = plan_sizes(1, 2), lines = "all | none | 1-2 | df 16 | +1"))
  for (case in cases) {
    planned <- planned_calls(case$job, case$columns, case$plan, case$scanned_in_span,
                             case$fixed_in_span)
    expect_identical(planned$lines, case$lines, label = case$label)
    expect_identical(planned$progress, planned$total, label = case$label)
  }
})

test_that("a cis scan's calls test each cis pair once, within ranges shifted to their columns", {
  genes <- data.frame(id = paste0("g", 1:4), chr = c(1, 1, 1, 2),
                      start = c(1000, 1500, 8000, 100), end = c(1200, 1500, 8000, 100))
  snps <- data.frame(id = paste0("s", 1:9), chr = c(1, 1, 1, 1, 1, 1, 2, 2, 1),
                     pos = c(900, 1300, 1700, 5000, 7900, 8200, 50, 400, 1100))
  window <- 250
  located <- internal("cis_columns")(cis_window(genes, snps, window), genes$id, snps$id)
  along <- genes$id[located$y_order]
  is_cis <- function(g, s) {
    gene <- genes[match(along[g], genes$id), ]
    snp <- snps[s, ]
    gene$chr == snp$chr & pmax(gene$start - snp$pos, snp$pos - gene$end, 0) <= window
  }
  # One read of two passes: the genes of chromosome 1 (along the genome)
  # against its SNPs by position (g1: s1, s9, s2; g2: s2, s3; g3: s5, s6),
  # and g4 against s7 (s8 is 300 bp away).
  job <- plan_job(1, responses = 4, cis = located)
  expect_identical(planned_calls(job, 1:9, plan_sizes(10, 1))$lines,
                   c("1-3 | 1,9,2,3,4,5,6 | 1 | df 16 | ranges 0:2 2:3 5:6 | +7",
                     "4 | 7 | 1 | df 16 | ranges 0:0 | +1"))
  # s9 in the covariates' span cuts the pass into three runs of SNPs, each
  # with the ranges shifted to it (first past last: none).
  in_span <- c(rep(FALSE, 8), TRUE)
  expect_identical(planned_calls(job, 1:9, plan_sizes(10, 1), scanned_in_span = in_span)$lines,
                   c("1-3 | 1 | 1 | df 16 | ranges 0:0 2:0 5:0",
                     "1-3 | 9 | 1 | df 17 (scanned) | ranges 0:0 1:0 4:0",
                     "1-3 | 2-6 | 1 | df 16 | ranges 0:0 0:1 3:4 | +7",
                     "4 | 7 | 1 | df 16 | ranges 0:0 | +1"))
  # Whatever the width, the flags and the columns (a piece's), the calls
  # test exactly the cis pairs of their columns.
  for (width in c(10, 3, 2, 1)) for (columns in list(1:9, 2:6)) for (flags in list(NULL, in_span)) {
    info <- paste(width, index_text(columns), !is.null(flags))
    work <- internal("plan_work")(job, columns, plan_sizes(width, 1))
    pairs <- character()
    progress <- 0
    while (!is.null(read <- work$next_read())) {
      expect_lte(length(read$columns), width)
      flags_of_read <- if (is.null(flags)) logical(length(read$columns)) else
        flags[columns[read$columns]]
      for (call in internal("read_calls")(read, flags_of_read, FALSE, work$fixed_blocks, work$df)) {
        expect_identical(call$df, 16 + any(flags_of_read[call$scanned]), info = info)
        progress <- progress + call$progress
        snp <- columns[read$columns][call$scanned]
        for (k in seq_along(call$responses)) {
          range <- call$ranges[k, ]
          if (range[2] >= range[1])
            pairs <- c(pairs, paste(call$responses[k], snp[seq(range[1], range[2]) + 1L]))
        }
      }
    }
    expected <- outer(seq_along(along), columns, function(g, s) {
      ifelse(is_cis(g, s), paste(g, s), NA)
    })
    expect_identical(sort(pairs), sort(expected[!is.na(expected)]), info = info)
    # The progress bar ends at its total.
    expect_identical(progress, work$progress, info = info)
  }
})

test_that("a cis scan's progress bar advances to its total", {
  # Its reads hold more than one pass, which once advanced the bar past its
  # total, where the bar ends and the next update fails.
  genes <- data.frame(id = paste0("g", 1:3), chr = c(1, 1, 2), start = c(100, 5000, 100),
                      end = c(200, 5000, 100))
  snps <- data.frame(id = paste0("s", 1:6), chr = c(1, 1, 1, 2, 2, 1),
                     pos = c(150, 400, 5100, 50, 900, 4900))
  d <- api_data(n = 20, p = 3, m = 6, q = 2)
  colnames(d$y) <- genes$id
  colnames(d$x) <- snps$id
  cis <- cis_window(genes, snps, 300)
  quiet <- scan_interactions(d$y, d$x, d$z, NA, cis = cis)
  expect_identical(scan_interactions(d$y, d$x, d$z, NA, cis = cis, progress = TRUE), quiet)
  expect_identical(nrow(quiet), 2L * 5L)
})

test_that("passes share a read while their columns fit, each a run of it", {
  # Passes of cis scans: consecutive, with runs of one order that may
  # overlap (a SNP run whose genes fill more than one pass).
  pass <- function(responses, columns, first, last) {
    list(responses = responses, columns = columns, ranges = cbind(first, last))
  }
  passes <- list(pass(1:2, c(5L, 3L, 8L), c(0L, 1L), c(1L, 2L)), pass(3L, c(3L, 8L), 0L, 1L),
                 pass(4:5, c(8L, 1L, 2L), c(0L, 2L), c(1L, 2L)))
  for (width in c(1, 2, 3, 5, 10)) {
    reads <- internal("reads_of_passes")(passes, width)
    got <- unlist(lapply(reads, function(read) {
      expect_lte(length(read$columns), width)
      expect_false(anyDuplicated(read$columns) > 0)
      lapply(read$passes, function(pass) {
        at <- if (is.null(pass$columns)) seq_along(read$columns) else pass$columns
        expect_identical(at, seq(at[1], length.out = length(at)))
        list(responses = pass$responses, columns = read$columns[at], ranges = pass$ranges)
      })
    }), recursive = FALSE)
    # The passes cut to the width, in order, with their ranges shifted.
    cut <- unlist(lapply(passes, function(pass) {
      lapply(split_columns(length(pass$columns), width), function(run) {
        list(responses = pass$responses, columns = pass$columns[run],
             ranges = internal("shift_ranges")(pass$ranges, run))
      })
    }), recursive = FALSE)
    expect_identical(got, cut, label = paste("width", width))
  }
  expect_identical(lengths(lapply(internal("reads_of_passes")(passes, 5), `[[`, "columns")), 5L)
  expect_identical(lengths(lapply(internal("reads_of_passes")(passes, 3), `[[`, "columns")),
                   c(3L, 3L))
})

test_that("a sharded scan's pieces are runs of one width covering every column", {
  for (case in list(list(count = 23, shards = 4, widths = c(6L, 6L, 6L, 5L)),
                    list(count = 23, shards = 30, widths = rep(1L, 23)),
                    list(count = 6, shards = 3, widths = c(2L, 2L, 2L)),
                    list(count = 0, shards = 3, widths = 0L))) {
    pieces <- internal("shard_pieces")(case$count, case$shards)
    expect_identical(lengths(pieces), case$widths)
    expect_identical(unlist(pieces), seq_len(case$count))
  }
})
