# Fixtures for matrix-like inputs: PLINK files written by genio, and a small
# matrix-like class that records how it is read.

# Writes `genotypes` (samples in rows, 0/1/2/NA) as `<path>.bed/.bim/.fam`
# with samples F<i>_S<i> and variants of the column names at `positions` on
# chromosome 1; returns the .bed path. The .bim's first allele is "A".
write_test_bed <- function(path, genotypes, positions = seq_len(ncol(genotypes)) * 1000) {
  n <- nrow(genotypes)
  genio::write_plink(path, t(genotypes),
                     fam = data.frame(fam = paste0("F", seq_len(n)), id = paste0("S", seq_len(n)),
                                      pat = 0, mat = 0, sex = 0, pheno = -9),
                     bim = data.frame(chr = 1, id = colnames(genotypes), posg = 0,
                                      pos = positions, alt = "A", ref = "G"),
                     verbose = FALSE)
  paste0(path, ".bed")
}

# Genotypes with missing calls, named snp1, snp2, ...
test_genotypes <- function(n, m, seed = 3) {
  set.seed(seed)
  g <- matrix(rbinom(n * m, 2, 0.35), n, dimnames = list(NULL, paste0("snp", seq_len(m))))
  g[sample(length(g), max(1, length(g) %/% 40))] <- NA
  g
}

# A matrix-like object over `m` that refuses to be converted whole and
# records the columns of every block read from it in `log$reads`; with
# `log$fail_after` set, reads after that many fail.
probe_matrix <- function(m, log = new.env()) {
  log$reads <- list()
  structure(list(data = m, log = log), class = "probe_matrix")
}
dim.probe_matrix <- function(x) dim(unclass(x)$data)
dimnames.probe_matrix <- function(x) dimnames(unclass(x)$data)
`[.probe_matrix` <- function(x, i, j, ..., drop = TRUE) {
  inner <- unclass(x)
  inner$log$reads[[length(inner$log$reads) + 1L]] <- j
  if (!is.null(inner$log$fail_after) && length(inner$log$reads) > inner$log$fail_after)
    stop("the disk went away")
  inner$data[, j, drop = drop]
}
as.matrix.probe_matrix <- function(x, ...) stop("a matrix-like input was converted whole")
# Registered, so that the package's calls find them as they would a
# package's methods.
for (generic in c("dim", "dimnames", "[", "as.matrix"))
  registerS3method(generic, "probe_matrix", get(paste0(generic, ".probe_matrix")))

# Forgets the inputs whose IDs matched on their IID part, which a session
# reports once.
forget_iid_matches <- function() {
  matches <- internal("iid_matches")
  rm(list = ls(matches, all.names = TRUE), envir = matches)
}
