# The genome plot of a cis/trans scan: records at their SNP's position against
# their gene's start, chromosomes end to end.

# Five chromosomes named in both styles; chromosome 2's length is a gene's
# end, 10's a gene's end past every SNP, 1's a SNP past every gene.
genome_layout_fixture <- function() {
  list(genes = data.frame(id = paste0("g", 1:5), chr = c("chr1", "2", "chrX", "10", "chr2"),
                          start = c(100, 50, 10, 5, 300), end = c(200, 80, 20, 900, 350)),
       snps = data.frame(id = paste0("rs", 1:5), chr = c("1", "chr2", "X", "chrM", "chr10"),
                         pos = c(500, 60, 30, 16, 400)))
}

# Opens a null device for the calling test.
local_null_device <- function(env = parent.frame()) {
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off(), envir = env)
}

# 22 chromosomes of human lengths, 3000 genes and 20000 SNPs; records mostly
# cis (a SNP within 1 Mb of its gene), the rest anywhere, a few with p = 0
# and without a p-value.
simulated_scan <- function(seed = 1) {
  set.seed(seed)
  mb <- c(248, 242, 198, 190, 181, 171, 159, 145, 138, 134, 135, 133, 114, 107, 102, 90, 83,
          80, 59, 64, 47, 51) * 1e6
  chromosome <- sample(22, 3000, TRUE, prob = mb)
  start <- round(runif(3000) * mb[chromosome])
  genes <- data.frame(id = paste0("gene", 1:3000), chr = paste0("chr", chromosome),
                      start = start, end = start + 5e4)
  snps <- data.frame(id = paste0("rs", 1:20000), chr = c(1:22, sample(22, 19978, TRUE, mb)),
                     pos = round(runif(20000) * 2e8))
  snps$pos <- pmin(snps$pos, mb[as.integer(snps$chr)])
  cis <- sample(3000, 2500, TRUE)
  near <- vapply(cis, function(g) {
    on <- which(snps$chr == chromosome[g] & abs(snps$pos - start[g]) < 1e6)
    if (length(on)) on[1] else NA_integer_
  }, 1L)
  cis <- cis[!is.na(near)]
  records <- data.frame(y = genes$id[c(cis, sample(3000, 800, TRUE))],
                        x = snps$id[c(near[!is.na(near)], sample(20000, 800, TRUE))], z = "env")
  records$pvalue <- 10^-(5 + rexp(nrow(records), 1 / 5))
  records$pvalue[1:3] <- c(0, 0, NaN)
  records$cis <- seq_len(nrow(records)) <= length(cis)
  list(records = records, genes = genes, snps = snps)
}

test_that("a record sits at its SNP's position against its gene's start, chromosomes end to end", {
  f <- genome_layout_fixture()
  # BEDMatrix names carry the allele; a name twice is looked up once.
  records <- data.frame(y = c("g1", "g5", "g4", "g3", "g1"),
                        x = c("rs1", "rs2_A", "rs5", "rs4", "rs1"),
                        z = "env", pvalue = c(1e-3, 1e-8, 0, 1e-5, NaN),
                        cis = c(TRUE, NA, FALSE, TRUE, TRUE))
  local_null_device()
  drawn <- with_calls_recorded("genome_coordinates", {
    expect_identical(withVisible(internal("genome_plot")(records, f$genes, f$snps)),
                     list(value = records, visible = FALSE))
  })
  expect_null(drawn$error)
  # Chromosomes 1, 2, 10, X, MT of lengths 500, 350, 900, 30, 16.
  starts <- c("1" = 0, "2" = 500, "10" = 850, X = 1750, MT = 1780)
  expect_identical(drawn$calls[[1]]$value, unname(starts[c("1", "2", "10", "MT", "1")] +
                                                    c(500, 60, 400, 16, 500)))
  expect_identical(drawn$calls[[2]]$value, unname(starts[c("1", "2", "10", "X", "1")] +
                                                    c(100, 300, 5, 10, 100)))
  layout <- internal("genome_layout")(
    internal("position_table")(f$genes, "genes", c("id", "chromosome", "start", "end")),
    internal("position_table")(f$snps, "snps", c("id", "chromosome", "position")))
  expect_identical(layout$length, c(500, 350, 900, 30, 16))
  expect_identical(layout$total, 1796)

  codes <- internal("chromosome_codes")(c("chrUn_a", "MT", "chrY", "10", "23", "chr2", "1",
                                          "GL000192.1", "22", "un_b", "chrM"))
  expect_identical(unique(internal("chromosome_order")(codes)),
                   c("1", "2", "10", "22", "X", "Y", "MT", "GL000192.1", "Un_a", "un_b"))
})

test_that("p = 0 is drawn as the strongest record, or at 330 when no p-value is finite", {
  scores <- internal("log_pvalue_scores")
  expect_identical(scores(c(1e-3, 0, NaN, 1e-10)), c(3, 10, NaN, 10))
  expect_identical(scores(c(0, 0)), c(330, 330))
  expect_identical(scores(numeric()), numeric())
  sizes <- internal("point_sizes")(c(5, 10, 25))
  expect_identical(range(sizes$cex), c(0.5, 1.8))
  expect_true(all(sizes$key$score >= 5 & sizes$key$score <= 25))
  expect_identical(internal("point_sizes")(c(7, 7))$cex, c(1, 1))
})

test_that("thousands of records, none, one chromosome and NaN p-values draw the genome", {
  s <- simulated_scan()
  path <- withr::local_tempfile(fileext = ".png")
  labels <- withr::with_png(path, width = 900, height = 900, with_calls_recorded("spaced_labels", {
    internal("genome_plot")(s$records, s$genes, s$snps, main = "a scan")
  }))
  expect_null(labels$error)
  expect_gt(file.size(path), 10000)
  # On either axis the large chromosomes are all labelled, not all the small.
  expect_length(labels$calls, 2)
  for (call in labels$calls) {
    expect_true(all(call$value[1:10]))
    expect_false(all(call$value[15:22]))
  }

  local_null_device()
  plain <- s$records[!s$records$cis, c("y", "x", "z", "pvalue")]
  for (records in list(plain, s$records[0, ], s$records[3, ])) {
    expect_identical(internal("genome_plot")(records, s$genes, s$snps), records)
  }
  one <- s$genes$chr == "chr1"
  chromosome1 <- s$records[s$records$y %in% s$genes$id[one] & s$records$cis, ]
  expect_gt(nrow(chromosome1), 10)
  expect_identical(internal("genome_plot")(chromosome1, s$genes[one, ],
                                           s$snps[s$snps$chr == "1", ]), chromosome1)
  expect_identical(internal("genome_plot")(s$records[0, ], s$genes[0, ], s$snps[0, ]),
                   s$records[0, ])
})

test_that("records without positions and bad tables are refused", {
  f <- genome_layout_fixture()
  records <- data.frame(y = c("g1", "g9", "g8", "g9"), x = "rs1", pvalue = 0.01)
  plot <- function(records, genes = f$genes, snps = f$snps) {
    internal("genome_plot")(records, genes, snps)
  }
  local_null_device()
  cases <- list(
    list(records, "2 of the 3 columns of `y` have no position in `genes` (first: g9)"),
    list(data.frame(y = "g1", x = c("rs1", "rs9", "rs2_A", "rs9_A"), pvalue = 0.01),
         "2 of the 4 columns of `x` have no position in `snps` (first: rs9)"),
    list(records[, 1:2], "`records` must be a data frame of genes, SNPs and their pvalue column"),
    list(as.matrix(records), "`records` must be a data frame"),
    list(records[1, ], genes = f$genes[, 1:3],
         "`genes` must be a data frame whose first 4 columns are id, chromosome, start, end"),
    list(records[1, ], snps = transform(f$snps, pos = as.character(pos)),
         "`snps`'s column position must be numbers, not character"),
    list(records[1, ], snps = rbind(f$snps, f$snps[2, ]),
         "`snps` holds the id \"rs2\" more than once"))
  for (case in cases) {
    message <- case[[length(case)]]
    expect_error(do.call(plot, case[-length(case)]), message, fixed = TRUE,
                 class = "vintor_error", label = message)
  }
})
