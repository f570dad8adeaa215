# cis scans: the pairs of a gene and a SNP within a window on one chromosome.

test_that("a cis scan gives exactly the full scan's records of the cis pairs", {
  layout <- cis_layout()
  d <- api_data(n = 30, p = 7, m = 14, q = 3)
  colnames(d$y) <- layout$genes$id
  colnames(d$x) <- layout$snps$id
  window <- 3000
  cis <- cis_window(layout$genes, layout$snps, window)
  full <- scan_interactions(d$y, d$x, d$z, NA)
  in_cis <- cis_oracle(layout$genes, layout$snps, window, full$y, full$x)
  expected <- sorted_records(full[in_cis, ])
  # gene1: snp1 (3000 before), snp3 (3000 after), snp5 (inside), not snp2
  # or snp4; gene2 (a point): snp5; gene3: snp6; gene4: snp7, snp8; gene5:
  # snp7; gene6: snp10, snp12 (on "X" and "chrX"); gene7: none.
  expect_identical(sum(in_cis) / 3, 10)
  for (limit in c(Inf, limit_for_width(d, 1, threads = 2))) for (threshold in c(NA, 0.3)) {
    info <- paste(limit, threshold)
    out <- scan_interactions(d$y, d$x, d$z, threshold, cis = cis, memory_limit = limit,
                             threads = 2)
    want <- if (is.na(threshold)) expected else expected[expected$pvalue < threshold, ]
    expect_identical(sorted_records(out), `rownames<-`(want, NULL), info = info)
  }
  # The file holds the table's records.
  path <- withr::local_tempfile()
  out <- scan_interactions(d$y, d$x, d$z, NA, cis = cis, file = path)
  # The file keeps the records, not their positions.
  expect_identical(read_scan(path), `attr<-`(out, "positions", NULL))
  # No pair at all: a titled empty table.
  far <- cis_window(transform(layout$genes, start = start + 1e7, end = end + 1e7), layout$snps, 0)
  expect_identical(plain_table(scan_interactions(d$y, d$x, d$z, NA, cis = far)),
                   plain_table(full[0, ]))
})

test_that("cis passes read responses, SNP runs, covariate-cleared columns and statistics in place", {
  # One pass of three genes, listed out of position order, the middle one
  # without a cis SNP; a SNP in the covariates' span splits the pass's SNPs
  # into runs scanned on their own.
  genes <- data.frame(id = c("gC", "gA", "gB", "gD"), chr = c(1, 1, 1, 2),
                      start = c(5000, 1000, 3000, 100), end = c(5100, 1100, 3100, 200))
  snps <- data.frame(id = paste0("s", 1:8), chr = c(1, 1, 1, 1, 1, 1, 2, 2),
                     pos = c(5200, 900, 1050, 1200, 4900, 5050, 150, 9000))
  d <- api_data(n = 30, p = 4, m = 8, q = 2, seed = 4)
  colnames(d$y) <- genes$id
  colnames(d$x) <- snps$id
  cis <- cis_window(genes, snps, 200)
  located <- internal("cis_columns")(cis, genes$id, snps$id)
  expect_identical(genes$id[located$y_order], c("gA", "gB", "gC", "gD"))
  expect_identical(lapply(internal("cis_passes")(located, 1:8, Inf), `[[`, "responses"),
                   list(1:3, 4L))
  covariates <- cbind(c1 = rnorm(30), in_span = d$x[, "s3"])
  for (case in list(list(covariates = NULL, statistics = TRUE),
                    list(covariates = covariates, statistics = FALSE),
                    list(covariates = covariates, statistics = TRUE))) {
    scan <- function(...) {
      suppressMessages(scan_interactions(d$y, d$x, d$z, NA, covariates = case$covariates,
                                         statistics = case$statistics, threads = 2, ...))
    }
    full <- plain_table(scan())
    expected <- full[cis_oracle(genes, snps, 200, full$y, full$x), ]
    if (case$statistics)
      expected$distance <- distance_oracle(genes, snps, expected$y, expected$x)
    out <- plain_table(scan(cis = cis))
    key <- function(table) table[order(table$y, table$x, table$z), ]
    expect_identical(`rownames<-`(key(out), NULL), `rownames<-`(key(expected), NULL),
                     info = paste(!is.null(case$covariates), case$statistics))
    expect_identical(nrow(out), 2L * 7L)
  }
})

test_that("a cis scan scans each SNP with a cis gene once, in passes of runs of genes", {
  set.seed(5)
  genes <- data.frame(id = paste0("g", 1:40), chr = "1", start = sort(runif(40, 0, 1e6)))
  genes$end <- genes$start + runif(40, 0, 5e4)
  snps <- data.frame(id = paste0("s", 1:300), chr = "chr1", pos = sample(1e6, 300))
  d <- api_data(n = 20, p = 40, m = 300, q = 2)
  colnames(d$y) <- genes$id
  colnames(d$x) <- snps$id
  cis <- cis_window(genes, snps, 4e4)
  is_cis <- outer(seq_len(40), seq_len(300), function(g, s) {
    cis_oracle(genes, snps, 4e4, genes$id[g], snps$id[s])
  })
  for (limit in c(Inf, limit_for_width(d, 16))) {
    scans <- with_calls_recorded("native_scan_call", {
      out <- scan_interactions(d$y, d$x, d$z, NA, cis = cis, memory_limit = limit)
    })
    expect_null(scans$error)
    # Each pass reads its runs of responses and SNPs in place: (first, count).
    shapes <- vapply(scans$calls, function(call) {
      options <- call$args[[3]]
      c(options$response_columns[2], options$scanned_columns[2])
    }, numeric(2))
    expect_identical(sum(shapes[2, ]), as.double(sum(colSums(is_cis) > 0)))
    expect_true(all(shapes[1, ] <= internal("cis_pass_genes")))
    expect_identical(nrow(out), as.integer(sum(is_cis) * 2))
    # Screened, each pass computes only the genes whose windows meet a block
    # of its SNPs: the same records and counts as every cell from the kernel.
    screened <- scan_interactions(d$y, d$x, d$z, 0.2, cis = cis, memory_limit = limit)
    expect_identical(sorted_records(screened), sorted_records(out[out$pvalue < 0.2, ]))
    expect_gt(nrow(screened), 0)
    expect_identical(summary(screened)[c("tests", "nan", "counts", "smallest_pvalue")],
                     summary(out)[c("tests", "nan", "counts", "smallest_pvalue")])
  }
})

test_that("cis passes hold every cis pair once, also where a SNP is in more windows than a pass holds genes", {
  set.seed(6)
  # Genes crowded at one spot, with long windows, and others spread out.
  starts <- c(rep(5e5, 300), runif(100, 0, 2e6))
  genes <- data.frame(id = paste0("g", seq_along(starts)), chr = "1", start = starts,
                      end = starts + runif(length(starts), 0, 2e4))
  snps <- data.frame(id = paste0("s", 1:2000), chr = "1", pos = sample(2e6, 2000))
  located <- internal("cis_columns")(cis_window(genes, snps, 1e5), genes$id, snps$id)
  along <- genes$id[located$y_order]
  for (width in c(Inf, 500, 7)) for (spare in c(Inf, 3)) {
    info <- paste(width, spare)
    passes <- internal("cis_passes")(located, seq_along(snps$id), width, spare)
    pairs <- do.call(rbind, lapply(passes, function(pass) {
      do.call(rbind, lapply(seq_along(pass$responses), function(k) {
        if (pass$ranges[k, 2] < pass$ranges[k, 1]) return(NULL)
        cbind(pass$responses[k], pass$columns[seq(pass$ranges[k, 1], pass$ranges[k, 2]) + 1L])
      }))
    }))
    expected <- which(outer(along, snps$id, function(g, s) {
      cis_oracle(genes, snps, 1e5, g, s)
    }), arr.ind = TRUE)
    key <- function(m) sort(m[, 1] * 1e4 + m[, 2])
    expect_identical(key(pairs), key(expected), info = info)
    expect_true(all(vapply(passes, function(pass) {
      pass_pairs <- sum(pmax(pass$ranges[, 2] - pass$ranges[, 1] + 1, 0))
      length(pass$columns) <= width && length(pass$responses) <= internal("cis_pass_genes") &&
        all(diff(pass$responses) == 1L) &&
        (length(pass$columns) == 1 ||
           length(pass$responses) * length(pass$columns) <= spare * pass_pairs)
    }, logical(1))), info = info)
  }
})

test_that("cis scans refuse columns without a position and other scan directions", {
  layout <- cis_layout()
  d <- api_data(n = 12, p = 3, m = 14, q = 1)
  colnames(d$x) <- layout$snps$id
  cis <- cis_window(layout$genes, layout$snps)
  colnames(d$y) <- c("a", "b", "gene1")
  expect_error(scan_interactions(d$y, d$x, d$z, cis = cis),
               "2 of the 3 columns of `y` have no position in `y_positions` \\(first: a\\)")
  colnames(d$y) <- layout$genes$id[1:3]
  expect_error(scan_interactions(d$y, d$x, d$z, cis = cis, scan = "z"), "always scans `x`")
  expect_error(scan_interactions(d$y, d$x, d$z, cis = list()), "made by cis_window")
  # BEDMatrix-style column names carry the counted allele.
  colnames(d$x) <- paste0(layout$snps$id, "_A")
  expect_identical(nrow(scan_interactions(d$y, d$x, d$z, NA, cis = cis)), 3L * 7L)
  expect_output(print(cis), "cis window of 1,000,000 bp around 7 gene\\(s\\) and 14 SNP\\(s\\)")
})

test_that("every scan checks its window again, as edited since it was made or checked", {
  layout <- cis_layout()
  d <- api_data(n = 20, p = 7, m = 14, q = 1)
  colnames(d$y) <- layout$genes$id
  colnames(d$x) <- layout$snps$id
  scan <- function(window) scan_interactions(d$y, d$x, d$z, NA, cis = window)
  cis <- cis_window(layout$genes, layout$snps, 3000)
  expected <- scan(cis)
  edited <- cis
  edited$snps$position[5] <- NA
  for (i in 1:2)
    expect_error(scan(edited), "`cis\\$snps` lacks the position of 1 row\\(s\\) \\(first: snp5\\)")
  expect_identical(scan(cis), expected)
  # A copy of the window, checked afresh after another window, scans alike;
  # the window edited to the other's width scans as the other.
  other <- cis_window(layout$genes, layout$snps, 0)
  expect_identical(scan(unserialize(serialize(cis, NULL))), expected)
  narrowed <- cis
  narrowed$window <- 0
  expect_identical(scan(narrowed), scan(other))
  expect_lt(nrow(scan(other)), nrow(expected))
})

test_that("PLINK's chromosome numbers are the sex chromosomes and MT, and lone chromosomes are named", {
  genes <- data.frame(id = c("gX", "gY", "gM", "g1", "g7"),
                      chr = c("chrX", "chrY", "chrM", "chr1", "chr7"), start = 1000, end = 2000)
  # 25 (XY) is the pseudo-autosomal part of X, at X's positions.
  snps <- data.frame(id = paste0("s", 1:8), chr = c(23, 24, 26, 25, "x", "MT", 1, 9),
                     pos = 1500)
  expect_message(cis <- cis_window(genes, snps, 0),
                 paste("no SNP lies on chromosome\\(s\\) 7 of `y_positions`, whose genes have no",
                       "cis pair; no gene lies on chromosome\\(s\\) 9 of `x_positions`\n"))
  expect_identical(cis$snps$chromosome, c("X", "Y", "MT", "X", "X", "MT", "1", "9"))
  d <- api_data(n = 20, p = 5, m = 8, q = 1)
  colnames(d$y) <- genes$id
  colnames(d$x) <- snps$id
  full <- scan_interactions(d$y, d$x, d$z, NA)
  pairs <- c("gX s1", "gX s4", "gX s5", "gY s2", "gM s3", "gM s6", "g1 s7")
  expected <- sorted_records(full[paste(full$y, full$x) %in% pairs, ])
  expect_identical(sorted_records(scan_interactions(d$y, d$x, d$z, NA, cis = cis)),
                   `rownames<-`(expected, NULL))
  expect_identical(nrow(expected), 7L)
  # Tables whose chromosomes all meet are silent.
  expect_no_message(cis_window(genes[1:4, ], snps[1:7, ]))
})
