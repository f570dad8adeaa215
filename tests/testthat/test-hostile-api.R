# Hostile inputs for the user API, each case in a child process like the
# native ones (helper-hostile.R). Messages are matched by what they must
# name (the argument at fault), not word for word.

refused <- function(pattern, warning = NULL) expect_refused(pattern, fixed = FALSE, warning = warning)

test_that("scan_interactions: bad arguments are clear errors, odd data defined results", {
  scanning <- function(...) bquote(vintor::scan_interactions(..(list(...))), splice = TRUE)
  with_data <- function(...) scanning(quote(y), quote(x), quote(z), ...)
  rows <- function(...) bquote(nrow(.(scanning(...))))
  all_rows <- function(...) rows(quote(y), quote(x), quote(z), pvalue_threshold = NA, ...)
  check_hostile_cases(list(
    # matrices
    "NULL y" = hostile_case(scanning(NULL, quote(x), quote(z)), refused("`y` must be a numeric matrix")),
    "character y" = hostile_case(scanning(quote(matrix("a", 10, 2)), quote(x), quote(z)), refused("`y` must be a numeric matrix")),
    "complex x" = hostile_case(scanning(quote(y), quote(x + 1i), quote(z)), refused("`x` must be a numeric matrix")),
    "list z" = hostile_case(scanning(quote(y), quote(x), quote(as.list(z))), refused("`z` must be a numeric matrix")),
    "function y" = hostile_case(scanning(sum, quote(x), quote(z)), refused("`y` must be a numeric matrix")),
    "array x" = hostile_case(scanning(quote(y), quote(array(x, c(10, 3, 1))), quote(z)), refused("`x` must be a numeric matrix")),
    "data frame with text" = hostile_case(scanning(quote(data.frame(a = letters[1:10])), quote(x), quote(z)), refused("`y` is a data frame with non-numeric columns")),
    "mismatched rows" = hostile_case(scanning(quote(y), quote(x[1:9, ]), quote(z)), refused("`x` has 9 rows")),
    "four rows" = hostile_case(scanning(quote(y[1:4, ]), quote(x[1:4, ]), quote(z[1:4, ])), refused("at least 5")),
    "zero rows" = hostile_case(scanning(quote(y[0, ]), quote(x[0, ]), quote(z[0, ])), refused("at least 5")),
    "no x columns" = hostile_case(quote(nrow(vintor::scan_interactions(y, x[, 0], z, pvalue_threshold = NA))), expect_result(0L)),
    "no y columns" = hostile_case(quote(nrow(vintor::scan_interactions(y[, 0], x, z, pvalue_threshold = NA))), expect_result(0L)),
    "vectors, integers and logicals" = hostile_case(quote(nrow(vintor::scan_interactions(y[, 1], round(x * 10) + 0L, z > 0, pvalue_threshold = NA))), expect_result(6L)),
    "unnamed and duplicated columns" = hostile_case(quote({colnames(x) <- c("a", "a", NA); unique(vintor::scan_interactions(unname(y), x, z, pvalue_threshold = NA)$x)}), expect_result(c("a", "x3"))),
    # values
    "Inf and NaN values" = hostile_case(quote({y[1, 1] <- Inf; x[2, 2] <- NaN; sum(is.nan(vintor::scan_interactions(y, x, z, pvalue_threshold = NA, missing = "propagate")$pvalue))}), expect_result(8L, warning = "missing value")),
    "a column without any value" = hostile_case(quote({x[, 1] <- NA; nrow(vintor::scan_interactions(y, x, z))}), expect_result(0L, warning = "without any observed value")),
    "missing values refused" = hostile_case(quote({z[3, 1] <- NA; vintor::scan_interactions(y, x, z, missing = "error")}), refused("found missing values")),
    "covariates in another sample order" = hostile_case(quote({rownames(y) <- paste0("S", 1:10); vintor::scan_interactions(y, x, z, covariates = data.frame(a = rnorm(10), row.names = paste0("S", 10:1)))}), refused("row 1 is \"S10\" in `covariates` but \"S1\" in `y`")),
    "covariates with a column of sample IDs" = hostile_case(quote(vintor::scan_interactions(y, x, z, covariates = data.frame(id = paste0("S", 1:10), a = rnorm(10)))), refused("covariate `id` has 10 different values among 10 samples")),
    "constant columns" = hostile_case(quote(sum(is.nan(vintor::scan_interactions(y, x * 0 + 1, z, pvalue_threshold = NA)$pvalue))), expect_result(12L)),
    # arguments
    "threshold 0" = hostile_case(with_data(pvalue_threshold = 0), refused("`pvalue_threshold`")),
    "threshold 2" = hostile_case(with_data(pvalue_threshold = 2), refused("`pvalue_threshold`")),
    "threshold NaN" = hostile_case(rows(quote(y), quote(x), quote(z), pvalue_threshold = NaN), expect_result(12L)),
    "threshold Inf" = hostile_case(with_data(pvalue_threshold = Inf), refused("`pvalue_threshold`")),
    "threshold text" = hostile_case(with_data(pvalue_threshold = "0.01"), refused("`pvalue_threshold`")),
    "two thresholds" = hostile_case(with_data(pvalue_threshold = c(0.1, 0.2)), refused("`pvalue_threshold`")),
    "no threads" = hostile_case(with_data(threads = 0), refused("`threads`")),
    "NA threads" = hostile_case(with_data(threads = NA), refused("`threads`")),
    "fractional threads" = hostile_case(with_data(threads = 1.5), refused("`threads`")),
    "threads beyond int" = hostile_case(with_data(threads = 1e10), refused("`threads`")),
    "the most threads an int holds" = hostile_case(all_rows(threads = .Machine$integer.max), expect_result(12L)),
    "a memory limit of one byte" = hostile_case(all_rows(memory_limit = 1), refused("`memory_limit`")),
    "no memory limit" = hostile_case(all_rows(memory_limit = Inf), expect_result(12L)),
    "negative memory limit" = hostile_case(with_data(memory_limit = -1), refused("`memory_limit`")),
    "two titles" = hostile_case(with_data(names = c("a", "b")), refused("`names`")),
    "NA title" = hostile_case(with_data(names = c("a", NA, "c")), refused("`names`")),
    "title pvalue" = hostile_case(with_data(names = c("a", "b", "pvalue")), refused("`names`")),
    "odd titles" = hostile_case(quote(names(vintor::scan_interactions(y, x, z, names = c("a\tb", "c\nd", "\xc3\xa9")))), expect_result(c("a\tb", "c\nd", "\xc3\xa9", "pvalue"))),
    "NA flag" = hostile_case(with_data(center = NA), refused("`center`")),
    "unknown scan" = hostile_case(with_data(scan = "w"), refused("`scan`")),
    "unknown missing" = hostile_case(with_data(missing = "drop"), refused("`missing`")),
    "unknown samples" = hostile_case(with_data(samples = "sort"), refused("`samples`")),
    "two samples choices" = hostile_case(with_data(samples = c("align", "match", "x")), refused("`samples`")),
    "aligned without row names" = hostile_case(with_data(samples = "align"), refused("`samples = \"align\"` matches rows by their sample IDs")),
    "results to nowhere" = hostile_case(with_data(return_table = FALSE), refused("`return_table = FALSE` needs a `file`")),
    "NA fdr" = hostile_case(with_data(fdr = NA), refused("`fdr`")),
    "fdr as text" = hostile_case(with_data(fdr = "yes"), refused("`fdr`")),
    "no shards" = hostile_case(with_data(shards = 0, file = "f"), refused("`shards`")),
    "negative retries" = hostile_case(with_data(retries = -1), refused("`retries`")),
    "NA se" = hostile_case(with_data(se = NA), refused("`se` must be one of")),
    "se as a number" = hostile_case(with_data(se = 3), refused("`se` must be one of")),
    "NA environments" = hostile_case(with_data(environments = NA_character_), refused("`environments` must be one of")),
    "two tests" = hostile_case(with_data(test = c("joint", "interaction")), refused("`test` must be one of")),
    "joint test of a scan of z" = hostile_case(with_data(test = "joint", scan = "z"), refused("always scan `x`")),
    "robust 1-df scan of z" = hostile_case(all_rows(se = "HC3", scan = "z"), expect_result(12L)),
    "infinite allele frequency" = hostile_case(with_data(maf_interaction = Inf), refused("`maf_interaction` must be a number in \\[0, 0.5\\]")),
    "NA allele frequency" = hostile_case(with_data(min_maf = NA_real_), refused("`min_maf` must be a number")),
    "allele filter of values that are no dosages" = hostile_case(scanning(quote(y), quote(x - 5), quote(z), min_maf = 0.05), refused("dosages in \\[0, 2\\]")),
    "shards without a file" = hostile_case(all_rows(shards = 2), expect_result(12L)),
    "shards into a gzip file" = hostile_case(quote({vintor::scan_interactions(y, x, z, pvalue_threshold = NA, file = "f.gz", return_table = FALSE, shards = 2); nrow(vintor::read_scan("f.gz"))}), expect_result(12L)),
    # files
    "empty file name" = hostile_case(with_data(file = ""), refused("`file`")),
    "NA file name" = hostile_case(with_data(file = NA_character_), refused("`file`")),
    "two file names" = hostile_case(with_data(file = c("a", "b")), refused("`file`")),
    "file in a missing directory" = hostile_case(with_data(file = "no/such/dir/f"), refused("cannot open `file`")),
    "file that is a directory" = hostile_case(quote({dir.create("d"); vintor::scan_interactions(y, x, z, file = "d")}), refused("cannot open `file`")),
    "tab and non-ASCII file name, tab in a column name" = hostile_case(quote({
      colnames(y)[1] <- "a\tb"
      vintor::scan_interactions(y, x, z, pvalue_threshold = NA, file = "r\t\xc3\xa9", return_table = FALSE)
      length(readLines("r\t\xc3\xa9"))
    }), expect_result(13L, warning = "tab or a line feed"))
  ))
})

test_that("genotype files, matrix-like inputs, sample IDs and cis windows: clear errors", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  bed <- function(code) bquote({
    genotypes <- round(abs(x))
    genotypes[2, 2] <- NA
    path <- write_bed(genotypes)
    .(code)
  })
  opened <- quote(suppressMessages(BEDMatrix::BEDMatrix(path)))
  scanning <- function(x = quote(x), ...) bquote(vintor::scan_interactions(y, .(x), z, ..(list(...))), splice = TRUE)
  window <- function(...) bquote(vintor::cis_window(..(list(...))), splice = TRUE)
  cis <- function(...) scanning(cis = window(...))
  edited <- function(edit) bquote({w <- vintor::cis_window(genes, snps); .(edit); .(scanning(cis = quote(w)))})
  rows <- function(code) bquote(nrow(.(code)))
  check_hostile_cases(list(
    # PLINK files
    "bed: scanned with a missing call" = hostile_case(bed(rows(bquote(suppressMessages(.(scanning(opened, pvalue_threshold = NA)))))), expect_result(12L)),
    "bed: truncated" = hostile_case(bed(quote({writeBin(readBin(path, "raw", 5), path); suppressMessages(BEDMatrix::BEDMatrix(path))})), refused("does not match the dimensions")),
    "bed: not a .bed" = hostile_case(bed(quote({writeLines("not a bed file", path); suppressMessages(BEDMatrix::BEDMatrix(path))})), refused("not a PLINK .bed")),
    "bed: truncated after it was opened" = hostile_case(bed(bquote({g <- .(opened); writeBin(readBin(path, "raw", 5), path); .(scanning(quote(g)))})), refused("`x` is a BEDMatrix of 10 x 3 whose file g.bed no longer holds 12 bytes")),
    # matrix-like objects
    "matrix-like: block of the wrong shape" = hostile_case(scanning(quote(odd_matrix(x, function(m, j) m[, 1, drop = FALSE]))), refused("`x\\[, j\\]` returned a double matrix of 10 x 1 for 3 column")),
    "matrix-like: block of text" = hostile_case(scanning(quote(odd_matrix(x, function(m, j) matrix("a", 10, length(j))))), refused("returned a character matrix")),
    "matrix-like: block of a list" = hostile_case(scanning(quote(odd_matrix(x, function(m, j) as.list(m[, j])))), refused("returned a list matrix of 10 x 3")),
    "matrix-like: `[` fails" = hostile_case(scanning(quote(odd_matrix(x, function(m, j) stop("disk gone")))), refused("reading columns of `x` failed: disk gone")),
    "matrix-like: a plain vector for the block" = hostile_case(rows(scanning(quote(odd_matrix(x, function(m, j) as.vector(m[, j]))), pvalue_threshold = NA)), expect_result(12L)),
    "matrix-like: dim() is not two counts" = hostile_case(scanning(quote(odd_matrix(x, size = c(10, -1)))), refused("whose dim\\(\\) is not two counts")),
    "matrix-like: a later block wrong, no file written" = hostile_case(quote({
      odd <- odd_matrix(x, function(m, j) if (3 %in% j) m[, 0, drop = FALSE] else m[, j, drop = FALSE])
      refused <- tryCatch(vintor::scan_interactions(y, odd, z, file = "f", memory_limit = 1), vintor_error = function(e) TRUE)
      c(refused, file.exists("f"))
    }), expect_result(c(TRUE, FALSE))),
    # sample IDs
    "samples in another order" = hostile_case(quote({rownames(y) <- 1:10; rownames(x) <- 10:1; vintor::scan_interactions(y, x, z)}), refused("row 1 is \"10\" in `x` but \"1\" in `y` \\(they hold the same IDs in another order\\)")),
    "duplicated sample IDs in the same order" = hostile_case(rows(quote({rownames(y) <- rownames(x) <- rep("s", 10); vintor::scan_interactions(y, x, z, NA)})), expect_result(12L)),
    # cis windows
    "cis: NA position" = hostile_case(cis(quote(genes), quote(transform(snps, pos = c(1, NA, 3)))), refused("`x_positions` lacks the position of 1 row\\(s\\) \\(first: x2\\)")),
    "cis: NA chromosome" = hostile_case(cis(quote(transform(genes, chr = c(1, NA))), quote(snps)), refused("`y_positions` lacks the chromosome of 1 row")),
    "cis: positions as text" = hostile_case(cis(quote(genes), quote(transform(snps, pos = as.character(pos)))), refused("column position must be numbers, not character")),
    "cis: positions as a factor" = hostile_case(cis(quote(transform(genes, start = factor(start))), quote(snps)), refused("column start must be numbers, not factor")),
    "cis: infinite end" = hostile_case(cis(quote(transform(genes, end = Inf)), quote(snps)), refused("lacks the end of 2 row")),
    "cis: unknown chromosomes" = hostile_case(cis(quote(genes), quote(transform(snps, chr = "chrUn"))), refused("share no chromosome \\(1 against Un\\)")),
    "cis: start after end" = hostile_case(cis(quote(transform(genes, end = c(200, 0))), quote(snps)), refused("1 row\\(s\\) of `y_positions` start after they end \\(first: y2\\)")),
    "cis: duplicated gene ids" = hostile_case(cis(quote(transform(genes, id = "y1")), quote(snps)), refused("holds the id \"y1\" more than once")),
    "cis: duplicated SNP ids" = hostile_case(cis(quote(genes), quote(transform(snps, id = c("x1", "x2", "x1")))), refused("`x_positions` holds the id \"x1\"")),
    "cis: negative window" = hostile_case(cis(quote(genes), quote(snps), window = -1), refused("`window` must be a number")),
    "cis: text window" = hostile_case(cis(quote(genes), quote(snps), window = "1e6"), refused("`window` must be a number")),
    "cis: NA window" = hostile_case(cis(quote(genes), quote(snps), window = NA_real_), refused("`window` must be a number")),
    "cis: two windows" = hostile_case(cis(quote(genes), quote(snps), window = c(1, 2)), refused("`window` must be a number")),
    "cis: a matrix of positions" = hostile_case(cis(quote(as.matrix(genes)), quote(snps)), refused("`y_positions` must be a data frame whose first 4 columns")),
    "cis: too few columns" = hostile_case(cis(quote(genes), quote(snps[, 1:2])), refused("`x_positions` must be a data frame whose first 3 columns")),
    "cis: columns without a position" = hostile_case(cis(quote(genes[1, ]), quote(snps)), refused("1 of the 2 columns of `y` have no position in `y_positions` \\(first: y2\\)")),
    "cis: SNP columns without a position, no file written" = hostile_case(quote({
      refused <- tryCatch(vintor::scan_interactions(y, x, z, cis = vintor::cis_window(genes, snps[1:2, ]), file = "f"),
                          vintor_error = conditionMessage)
      c(refused, file.exists("f"))
    }), expect_result(c("1 of the 3 columns of `x` have no position in `x_positions` (first: x3)", "FALSE"))),
    "cis: whole chromosomes" = hostile_case(rows(scanning(cis = window(quote(genes), quote(snps), window = Inf), pvalue_threshold = NA)), expect_result(2L * 3L * 2L)),
    "cis: a window of 0 keeps SNPs inside genes" = hostile_case(rows(scanning(cis = window(quote(genes), quote(snps), window = 0), pvalue_threshold = NA)), expect_result(2L)),
    "cis: scanning z" = hostile_case(bquote(vintor::scan_interactions(y, x, z, cis = vintor::cis_window(genes, snps), scan = "z")), refused("always scans `x`")),
    # cis and trans in one scan, and gene-level results
    "trans: no window" = hostile_case(scanning(trans_threshold = 1e-8), refused("`trans_threshold` needs `cis`")),
    "trans: threshold 0" = hostile_case(scanning(cis = window(quote(genes), quote(snps)), trans_threshold = 0), refused("`trans_threshold` must be a number in \\(0, 1\\]")),
    "trans: threshold 2" = hostile_case(scanning(cis = window(quote(genes), quote(snps)), trans_threshold = 2), refused("`trans_threshold` must be a number")),
    "trans: threshold text" = hostile_case(scanning(cis = window(quote(genes), quote(snps)), trans_threshold = "1e-8"), refused("`trans_threshold` must be a number")),
    "trans: looser than cis" = hostile_case(scanning(cis = window(quote(genes), quote(snps)), pvalue_threshold = 1e-8, trans_threshold = 1e-5), refused("is above `pvalue_threshold`")),
    "trans: every pair, classed" = hostile_case(bquote(table(.(scanning(cis = window(quote(genes), quote(snps), window = 0), pvalue_threshold = NA, trans_threshold = 1))$cis)), expect_result(table(c(rep(TRUE, 2L), rep(FALSE, 10L))))),
    "eigenmt: NA" = hostile_case(scanning(cis = window(quote(genes), quote(snps)), eigenmt = NA), refused("`eigenmt`")),
    "cis_genes: a full scan" = hostile_case(quote(vintor::cis_genes(vintor::scan_interactions(y, x, z))), refused("holds no per-gene results")),
    "cis_genes: a plain data frame" = hostile_case(quote(vintor::cis_genes(data.frame(y = "a", x = "b", z = "c", pvalue = 0.5))), refused("carries no scan summary")),
    "plot: unknown what" = hostile_case(quote(plot(vintor::scan_interactions(y, x, z, pvalue_threshold = NA), what = "manhattan")), refused("`what`")),
    "plot: genome without positions" = hostile_case(quote(plot(vintor::scan_interactions(y, x, z, pvalue_threshold = NA), what = "genome")), refused("needs the positions of the genes and SNPs")),
    "plot: genome with SNPs missing" = hostile_case(quote({pdf(NULL); plot(vintor::scan_interactions(y, x, z, pvalue_threshold = NA), what = "genome", y_positions = genes, x_positions = snps[1:2, ])}), refused("have no position in `snps`")),
    # cis windows edited after cis_window() made them
    "cis edited: negative window" = hostile_case(edited(quote(w$window <- -1)), refused("`cis\\$window` must be a number of base pairs of at least 0")),
    "cis edited: end before start" = hostile_case(edited(quote(w$genes$end[2] <- 10)), expect_refused("1 row(s) of `cis$genes` start after they end (first: y2)")),
    "cis edited: duplicated genes" = hostile_case(edited(quote(w$genes <- rbind(w$genes, w$genes[1, ]))), refused("`cis\\$genes` holds the id \"y1\" more than once")),
    "cis edited: NA SNP position" = hostile_case(edited(quote(w$snps$position[3] <- NA)), refused("`cis\\$snps` lacks the position of 1 row\\(s\\) \\(first: x3\\)")),
    "cis edited: no SNP table" = hostile_case(edited(quote(w$snps <- NULL)), refused("`cis\\$snps` must be a data frame whose first 3 columns")),
    "cis edited: an empty structure" = hostile_case(edited(quote(w <- structure(list(), class = "vintor_cis_window"))), refused("`cis\\$genes` must be a data frame whose first 4 columns")),
    "cis edited: not a list" = hostile_case(edited(quote(w <- structure("w", class = "vintor_cis_window"))), expect_refused("`cis` must be NULL or made by cis_window()"))
  ))
})

test_that("read_scan and combine_scans: bad files and tables are clear errors", {
  written <- function(lines) {
    bquote({
      writeLines(.(lines), "f", useBytes = TRUE)
      vintor::read_scan("f")
    })
  }
  good <- quote(data.frame(y = "a", x = "b", z = "c", pvalue = 0.5))
  check_hostile_cases(list(
    "read: NULL" = hostile_case(quote(vintor::read_scan(NULL)), refused("`file`")),
    "read: number" = hostile_case(quote(vintor::read_scan(1)), refused("`file`")),
    "read: missing file" = hostile_case(quote(vintor::read_scan("nothing")), refused("does not exist")),
    "read: empty file" = hostile_case(quote({file.create("f"); vintor::read_scan("f")}), refused("not a result file")),
    "read: three titles" = hostile_case(written("a\tb\tpvalue"), refused("not a result file")),
    "read: header only" = hostile_case(bquote(nrow(.(written("a\tb\tc\tpvalue")))), expect_result(0L, warning = "has no scan summary beside it")),
    "read: p-value not a number" = hostile_case(written(c("a\tb\tc\tpvalue", "1\t2\t3\tsmall")), refused("not a number on line 2")),
    "read: five fields" = hostile_case(written(c("a\tb\tc\tpvalue", "1\t2\t3\t4\t0.5")), refused("cannot read `file`")),
    "read: a cis value that is not logical" = hostile_case(written(c("a\tb\tc\tpvalue\tcis", "1\t2\t3\t0.5\tTRUE", "1\t2\t4\t0.5\tmaybe")), refused("cis value that is neither TRUE nor FALSE on line 3")),
    "read: cis before pvalue" = hostile_case(written(c("a\tb\tc\tcis\tpvalue", "1\t2\t3\tTRUE\t0.5")), refused("not a result file")),
    "read: distance without statistics" = hostile_case(written(c("a\tb\tc\tpvalue\tdistance", "1\t2\t3\t0.5\t10")), refused("not a result file")),
    "read: binary bytes" = hostile_case(quote({writeBin(as.raw(c(0xff, 0xfe, 9, 0x80, 10, 1, 2)), "f"); vintor::read_scan("f")}), refused("not a result file", warning = "invalid in this locale")),
    "read: nan, inf and non-ASCII names" = hostile_case(bquote(.(written(c("a\tb\tc\tpvalue", "\xc3\xa9\tNA\t\t-inf", "x\ty\tz\tnan")))$pvalue), expect_result(c(-Inf, NaN), warning = "has no scan summary beside it")),
    "combine: nothing" = hostile_case(quote(vintor::combine_scans()), refused("at least one result table")),
    "combine: NULL" = hostile_case(quote(vintor::combine_scans(NULL)), refused("at least one result table")),
    "combine: not a table" = hostile_case(quote(vintor::combine_scans(1:3)), refused("table 1 is not a result table")),
    "combine: list p-values" = hostile_case(bquote({t <- .(good); t$pvalue <- I(list(1)); vintor::combine_scans(t)}), refused("table 1 is not a result table")),
    "combine: other titles" = hostile_case(bquote(vintor::combine_scans(.(good), setNames(.(good), c("a", "b", "c", "pvalue")))), refused("table 2 has the titles")),
    "combine: factors and a list" = hostile_case(bquote(nrow(vintor::combine_scans(list(.(good), data.frame(y = factor("a2"), x = "b", z = "c", pvalue = 1L))))), expect_result(2L)),
    "combine: overlapping" = hostile_case(bquote(vintor::combine_scans(.(good), data.frame(y = factor("a"), x = "b", z = "c", pvalue = 1L))), refused("tables 1 and 2 both hold the combination a / b / c"))
  ))
})
