# Layouts and oracles of cis scans.

# Genes and SNPs on three chromosomes, named in both styles, with SNPs at the
# exact window edges, inside genes and in no gene's window, listed out of
# position order; a gene of start = end and one without any cis SNP.
cis_layout <- function() {
  genes <- data.frame(id = paste0("gene", 1:7),
                      chr = c("chr1", "chr1", "chr1", "2", "2", "chrX", "3"),
                      start = c(10000, 12000, 40000, 5000, 5000, 100, 1),
                      end = c(15000, 12000, 41000, 9000, 5000, 200, 1))
  snps <- data.frame(id = paste0("snp", 1:14),
                     chr = c(1, 1, 1, 1, 1, 1, 2, 2, 2, "X", "X", "chrX", 1, 5),
                     pos = c(7000, 6999, 18000, 18001, 12500, 37000, 4000, 9000, 14000,
                             3200, 3201, 150, 30000, 1))
  list(genes = genes, snps = snps)
}

# Whether each (gene, SNP) pair is cis, straight from the definition.
cis_oracle <- function(genes, snps, window, gene, snp) {
  g <- match(gene, genes$id)
  s <- match(snp, snps$id)
  chromosome <- function(v) sub("^chr", "", as.character(v))
  distance <- pmax(genes$start[g] - snps$pos[s], snps$pos[s] - genes$end[g], 0)
  chromosome(genes$chr[g]) == chromosome(snps$chr[s]) & distance <= window
}

# The signed distance of each SNP from its gene: negative before the start,
# positive after the end, 0 within.
distance_oracle <- function(genes, snps, gene, snp) {
  g <- match(gene, genes$id)
  s <- match(snp, snps$id)
  before <- snps$pos[s] - genes$start[g]
  after <- snps$pos[s] - genes$end[g]
  ifelse(before < 0, before, ifelse(after > 0, after, 0))
}

# Genes on two chromosomes and SNPs on three (one without genes), listed out
# of position order, so that some SNPs are in no window.
trans_fixture <- function(n = 40, p = 12, m = 60, seed = 3) {
  d <- api_data(n = n, p = p, m = m, q = 2, seed = seed)
  set.seed(seed)
  genes <- data.frame(id = colnames(d$y), chr = rep(c("1", "2"), length.out = p),
                      start = round(runif(p, 1e4, 1e6)))
  genes$end <- genes$start + round(runif(p, 0, 2e4))
  snps <- data.frame(id = colnames(d$x), chr = sample(c("chr1", "2", "7"), m, TRUE),
                     pos = round(runif(m, 1, 1.1e6)))
  c(d, list(genes = genes, snps = snps, window = 1e5))
}

# Records keyed and ordered by their names, for comparing sets.
keyed <- function(table) {
  table <- plain_table(table)
  `rownames<-`(table[order(table[[1]], table[[2]], table[[3]]), ], NULL)
}
