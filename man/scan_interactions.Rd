\name{scan_interactions}
\alias{scan_interactions}
\title{Scan every interaction model y ~ x + z + x:z}
\description{
Tests the interaction term of the linear model \code{y ~ x + z + x:z} for every
combination of a column of \code{y}, a column of \code{x} and a column of \code{z},
and reports the combinations whose interaction p-value is below a threshold. No
model is fitted: each combination costs a few dot products, and the work is
spread over threads with bounded memory.
}
\usage{
scan_interactions(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                  return_table = TRUE, threads = default_threads(),
                  center = TRUE, missing = c("mean", "propagate", "error"),
                  scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                  memory_limit = getOption("vintor.memory_limit", 2^30),
                  progress = interactive(), covariates = NULL,
                  statistics = FALSE, cis = NULL, fdr = FALSE, shards = 1,
                  retries = 2, samples = c("match", "align"),
                  trans_threshold = NULL, eigenmt = FALSE, se = "classical",
                  environments = "each", test = "interaction",
                  maf_interaction = 0, min_maf = 0)
}
\arguments{
\item{y}{The responses: a numeric (double, integer or logical) matrix with one
  column per response, e.g. one per gene. A data frame of numeric columns, a
  plain vector (one column) or a matrix-like object (see Genotype files) is
  accepted too. Rows are samples.}
\item{x, z}{The two predictors, in the same forms as \code{y} and with the same
  samples in the same rows (or aligned by ID: see \code{samples}), e.g.
  genotypes coded 0/1/2 and environments. Genotypes may be a PLINK \code{.bed} file opened by
  \code{BEDMatrix::BEDMatrix()} (or its path, \code{"genotypes.bed"}, with its \code{.bim}
  and \code{.fam} beside it, which the scan opens so) or a PLINK 2 \code{.pgen} opened by
  \code{\link{pgen_matrix}()}, read a block of columns at a time.}
\item{pvalue_threshold}{Report exactly the combinations whose interaction
  p-value is below this number, in (0, 1]. \code{1} or \code{NA} reports every
  combination, also those without a p-value (see Details).}
\item{file}{\code{NULL}, or the path of a tab-separated result file to write:
  a header line (the three \code{names} and \code{pvalue}) and one line per
  reported combination. A path ending in \code{.gz} writes the file
  gzip-compressed as it goes (see Interrupting). An existing file is
  overwritten (a sharded scan returns the file instead when it holds the same
  scan, complete: see Sharded scans). A path that cannot be written fails
  before any work is done.
  The scan's summary is written beside it, as \code{<file>.summary} (see The
  whole scan).}
\item{return_table}{Return the reported combinations as a data frame.
  \code{FALSE} (only with a \code{file}) writes the file without keeping the
  records in memory.}
\item{threads}{Number of threads. The default is the option
  \code{vintor.threads} when it is set (it wins over everything below);
  else the CPUs the process may use as \code{parallelly::availableCores()}
  counts them (its CPU affinity, as \code{taskset} sets it; a cgroup CPU
  quota, as in a container; a Slurm, SGE, PBS or LSF allocation such as
  \code{SLURM_CPUS_PER_TASK}; the option \code{mc.cores}), and no more than
  the first count in \code{OMP_NUM_THREADS} or \code{OMP_THREAD_LIMIT}
  where they are set: the smallest of these. \code{OMP_THREAD_LIMIT} caps any
  count. The default is counted again when the process's CPU affinity, its
  environment variables or these options change; a CPU quota changed while R
  runs counts from the next session. A step of the scan with little work runs on fewer threads (a few
  milliseconds of work each at least), so that a busy machine does not keep
  it waiting for threads to get a core. Threads take the work in small runs
  as they come free, and the thread that started a step takes on the
  work of threads that have not yet begun theirs, then waits for those still
  at work spinning for up to 10 ms before it blocks (a busy machine runs a
  thread it wakes only at its next time slice); between steps the other threads wait
  blocked, so that an idle scan thread does not hold a core that others
  need and runs as soon as it is woken; a process forked after a scan
  (\code{parallel::mclapply()}, \code{future::plan(multicore)}) scans on
  threads of its own.}
\item{center}{Centre every column of \code{y}, \code{x} and \code{z} first
  (after filling in missing values). Keep \code{TRUE} unless the columns are
  centred already; see Details.}
\item{missing}{What to do with missing values (\code{NA} or \code{NaN}):
  \code{"mean"} replaces each by the mean of the observed values of its column,
  \code{"propagate"} leaves them, so that every combination with an affected
  column has no p-value, and \code{"error"} refuses the input.}
\item{scan}{Which predictor's columns are divided among the threads:
  \code{"auto"} takes the one with more columns (\code{x} on a tie). The
  records are the same either way and their p-values agree to rounding (a few
  units in the last place, not bit for bit: the two roles are projected in a
  different order); the choice sets the record order and can change the
  speed.}
\item{names}{The titles of the three name columns of the result (and of the
  file's header), in the order \code{y}, \code{x}, \code{z}.}
\item{memory_limit}{Bytes that the scan may hold at once, apart from the
  matrices passed in: prepared copies of the inputs, result cells and scratch
  arrays, and the records held for the table; \code{Inf} for no limit. The
  default is the option \code{vintor.memory_limit}, else 1 GiB. Larger inputs
  are scanned in chunks of columns; see Memory.}
\item{progress}{Show a progress bar (from the \pkg{cli} package). A sharded
  scan instead reports the pieces done through \pkg{progressr}, shown when the
  user has set a \pkg{progressr} handler.}
\item{covariates}{\code{NULL}, or the covariates of every model, one row per
  sample (the rows of \code{y}): a numeric matrix, a data frame (factor and
  character columns are expanded with treatment contrasts, as
  \code{model.matrix()} does) or a vector. The intercept is always in the model
  and is not given. Row names are sample IDs, checked against those of
  \code{y}, \code{x} and \code{z} (see Samples). See Covariates.}
\item{statistics}{Also report, for every record, \code{beta} (the \code{x:z}
  coefficient), \code{se} (its standard error) and \code{t} (its t statistic);
  in a cis scan also \code{distance}, the SNP's distance from its gene as the
  window measures it (see cis scans), \code{NA} for a trans pair.}
\item{cis}{\code{NULL} for every combination, or a window made by
  \code{\link{cis_window}()}: only the pairs of a \code{y} column and an
  \code{x} column that lie within the window on the same chromosome are
  tested, against every column of \code{z}. \code{x} is then always the scanned
  predictor (\code{scan = "z"} is refused), and every column of \code{y} and
  \code{x} needs a position. A window edited after \code{cis_window()} made it
  is checked again, as \code{cis_window()} checks its arguments.}
\item{trans_threshold}{With \code{cis}: \code{NULL} (the default) tests only
  the cis pairs; a number in (0, 1] also tests every other pair (trans) and
  reports those whose p-value is below it, in the same scan, while the cis pairs
  are reported under \code{pvalue_threshold}. It may not exceed
  \code{pvalue_threshold} (trans pairs are far more numerous and take the
  stricter threshold). See cis scans.}
\item{eigenmt}{In a cis scan, also compute each gene's effective number of
  tests by eigenMT for \code{\link{cis_genes}()}, reading the SNPs that lie in
  some window once more after the scan. It costs an eigendecomposition per
  window of 200 of a gene's cis SNPs, about 7 ms a window and thread at n = 500:
  on a chromosome of 250000 SNPs and 1000 genes with 1 Mb windows, 94 s on 4
  threads against 5.4 s for the scan. \code{FALSE} (the default) leaves
  \code{tests_eff} \code{NA}.}
\item{se}{The standard error of the interaction: \code{"classical"} (the
  default, from the residual variance, as \code{summary(lm())}), or a
  heteroscedasticity-consistent (sandwich) estimator, \code{"HC0"} or
  \code{"HC3"}, as \code{sandwich::vcovHC(fit, type = se)} with the t test of
  \code{lmtest::coeftest()}. See Robust and joint tests.}
\item{environments}{\code{"each"} (the default): one test per column of
  \code{z}; \code{"together"}: one F test of the interactions of \code{x}
  with all columns of \code{z} at once. A factor (or character) column of a
  data-frame \code{z} is always one environment, tested on its indicator
  columns.}
\item{test}{\code{"interaction"} (the default): the interaction(s) alone;
  \code{"joint"}: the SNP's main effect and its interaction(s) together.}
\item{maf_interaction, min_maf}{Allele filters, minor allele frequencies in
  [0, 0.5] (0, the default: none). A SNP is tested with an environment only if
  its frequency is at least \code{min_maf} over all samples and at least
  \code{maf_interaction} within each stratum of the environment: each level of
  a factor, each value of a binary column, and for a continuous column the
  samples at or above its median and those below (as tensorQTL's
  \code{maf_threshold_interaction} splits them; for a group of environments
  tested together, the strata of each). Frequencies are those of the observed
  values of \code{x}, read as allele counts or dosages in [0, 2] (other values
  are refused). Filtered pairs are not tests: the summary counts them apart as
  \code{filtered}, and with \code{statistics} the records carry \code{maf}.}
\item{fdr}{Add the column \code{fdr} to the table: the Benjamini-Hochberg
  value of each record, \code{p.adjust(pvalue, "BH", n = attr(result, "tests"))},
  against every combination tested, not only those reported (as MatrixEQTL
  computes it: conservative). A file holds no \code{fdr}; \code{read_scan(file,
  fdr = TRUE)} adds it from the file's summary; with \code{return_table = FALSE}
  a message says so.}
\item{shards}{Cut the scan into this many pieces, each run as one future under
  the user's \code{future::plan()} (on local processes, or as jobs of a cluster
  scheduler through \pkg{future.batchtools}); needs the packages
  \pkg{future} and \pkg{digest}. \code{1} (the default) scans in this R process
  and needs neither. See Sharded scans.}
\item{retries}{How many more times a piece whose future fails (an error, a
  killed worker, a cancelled job) is run again before the scan gives up.}
\item{samples}{\code{"match"}: the rows of every input must be the same samples
  in the same order, and row names are checked row by row. \code{"align"}: the
  scan takes the samples whose IDs (row names) are in every input, \code{y},
  \code{x}, \code{z} and \code{covariates}, in the order of \code{y}, and takes
  the rows of the others in that order. See Samples.}
}
\details{
\subsection{What the p-values mean}{
With \code{center = TRUE} every reported p-value is exactly the two-sided p-value
of the \code{x:z} coefficient in \code{lm(y[, k] ~ x[, i] * z[, j])}, the t test on
\code{nrow(y) - 4} degrees of freedom, up to rounding: centring the columns does
not change that test, and it is what lets the scan work on single columns. The
p-values are not adjusted for the number of combinations tested.

With \code{center = FALSE} the columns are used as given and only the interaction
column is centred. On columns that are centred already this gives the same
p-values as \code{center = TRUE}; on other data the numbers are not the p-values of
any least-squares fit.

Combinations without a p-value are reported, with \code{NaN}, only when
\code{pvalue_threshold} is \code{1} or \code{NA}. They are those with a
constant column, with an infinite value (\code{Inf} or \code{-Inf}: a
message names such columns of \code{y}, \code{x} and \code{z}, whatever
\code{missing} says), with missing values under \code{missing = "propagate"}, and
those whose test would be rounding noise, by \code{lm()}'s tolerance: a column
counts as explained when its norm after the projections is below \code{1e-7}
of its norm before them. So the interaction of a SNP with a single carrier,
which \code{x} explains (\code{lm()} reports \code{NA} for \code{x:z}), has no
p-value; nor has a \code{z} column that the \code{x} column explains (where
\code{lm()} would drop \code{z} and test \code{x:z} on \code{nrow(y) - 3}
degrees of freedom), nor a response that the two predictors explain (for
instance \code{y} and \code{x} taken from one matrix).

Near-exact fits (a huge effect, or very few samples, where \eqn{1 - r^2 <
10^{-6}}) take their statistic from the residual sum of squares of the fit, as
\code{lm()} does, so their p-values keep \code{lm()}'s accuracy. A fit whose
residual is at the level of rounding (\code{summary.lm()}'s rule, on the
centred fitted values) is an exact fit: it gets the p-value 0 (with
\code{statistics = TRUE}, \code{t = Inf} or \code{-Inf} and \code{se = 0}), as
\code{lm()} reports an exact fit, and the scan warns once, with the number of
such combinations: "essentially perfect fit: summary may be unreliable".

The p-values do not depend on the units of the data: every column is scaled
by a power of two taken from its largest magnitude before the scan, which
changes no rounding step, so columns multiplied by \eqn{2^k} give the same
p-values to the bit, and columns of any finite magnitude (1e-300 or 1e300)
the same p-values to rounding.

\code{pvalue_threshold} is exact: a combination is reported exactly when its
p-value, as reported, is below the threshold, in the table and in the file
alike.

A scan with a threshold below 1 first screens every combination: its
correlation from inner products of the columns (a matrix product of the
responses with the columns of each block), with a proven bound on how far it
can lie from the value of the exact computation. Only combinations whose
screened correlation may reach the cut-off of the threshold, and those whose
inner products are too ill-conditioned for a bound (nearly collinear
predictors, an interaction or response the predictors nearly explain, missing
values, extreme scales), are computed exactly; the others cannot be reported.
The records are therefore those of the exact computation on every
combination, to the bit. The option \code{vintor.exact_kernel = TRUE} turns
the screen off, for comparisons.
}
\subsection{Covariates}{
With covariates C the model of every combination is
\code{lm(y[, k] ~ C + x[, i] * z[, j])}, and the p-value is its two-sided t test
of the \code{x:z} coefficient on \code{nrow(y) - 4 - K} degrees of freedom,
K being the rank of the centred covariates. A covariate column that adds
nothing to the span of the others (a constant, a duplicate, a linear
combination) is dropped, with a message naming it, by \code{qr()} with
\code{lm()}'s tolerance. Missing numeric covariate values are replaced by
their column's mean under \code{missing = "mean"} and refused otherwise; a
missing factor level is refused. A character or factor column with a level
for nearly every sample (for at least 90\% of them, or so many that the model
would have no degree of freedom left) is a column of sample IDs, not a
covariate, and is refused by its name. A model needs at least one more sample
than coefficients.

The scan takes the Frisch-Waugh-Lovell route: the responses and both
predictors are cleared of an orthonormal basis of the covariates' span, and
the interaction column, formed from the centred predictors before they are
cleared, is cleared of the same basis and then of the two cleared predictor
columns.

A predictor column that lies in the covariates' span (the commonest case: sex
as a covariate and as the environment) is tested as \code{lm()} tests it: its
main effect is already in the model, it is not projected off again, and its
interactions are tested on \code{nrow(y) - 3 - K} degrees of freedom; a
message says so once per scan.
}
\subsection{Effect sizes}{
With \code{statistics = TRUE} each record also carries \code{beta}, the
\code{x:z} coefficient of its fit in the units of the data (centring changes the
main effects, never the interaction coefficient), \code{se}, its standard
error, and \code{t}, the statistic the p-value comes from, with its sign. They
equal the \code{x:z} row of \code{summary(lm(...))}. The columns follow
\code{pvalue} in the table and, in the same number format, in the file. They
cost a refit of each reported record only.
}
\subsection{Missing values}{
\code{missing = "mean"} (the default) replaces each missing value by the mean of
the observed values of its column before centring, and says once, in a message,
how many values it replaced in which matrix; the p-values are then those of
\code{lm()} on the imputed data. A column without any observed value stays
missing, with a warning that names it (its values are not counted as
replaced). \code{missing = "propagate"} warns once for each matrix
with missing values; \code{missing = "error"} refuses with their counts.
}
\subsection{Records}{
The result names the \code{y} column, the \code{x} column and the \code{z} column
of every reported combination, in this order whatever \code{scan} is.
Missing column names are made up from the argument's name and the column's
number (\code{x1}, \code{x2}, \ldots); duplicated names are kept as they are.

A column name that holds a tab or a line feed is written to the file unchanged,
which makes the file ambiguous to read back; a scan that writes a file warns
when it meets one.
}
\subsection{Memory}{
\code{memory_limit} bounds everything the scan holds at once, apart from the
matrices passed in. It counts the prepared (imputed, scaled and centred) copies
of \code{y} and of the predictor that is not scanned (8 bytes a value, and the
working copies made while preparing them); for each chunk of the scanned
predictor, its prepared copy and working copies (32 bytes a value; with covariates, 48, for the cleared copies),
\code{8 * ncol(y)} bytes of result cells per scanned column (twice that in a
thresholded scan of several fixed columns, which keeps the products of the
responses with the scanned columns for all of them) and three scratch
columns of at least \code{nrow(y)} doubles per thread; and the records: 80 bytes
for every record of the returned table (its 32 and the copy made when the parts
are joined, with room for the allocator), and, when every combination is
reported, 64 bytes for each record that one pass holds before it hands them
on. When that does not fit, fewer threads are used and the scanned predictor
is cut into chunks of columns, each scanned in turn.

These are the bytes the scan holds. Every chunk is prepared into the
memory of the first, so its pages are not mapped again for each chunk. A
file-backed predictor is also read block by block into blocks of R's, which R
would free only at a later garbage collection, so when the limit cuts such a
scan into chunks, a minor collection frees them before the next chunk is read.
The process's resident memory then stays within the limit plus a fixed
overhead of some tens of MB.

A scan that does not fit even one column on one thread is refused before any
work, saying how much it needs. So is a table of every combination
(\code{pvalue_threshold} of \code{1} or \code{NA}) that the limit cannot hold
beside the least the scan works in, with the number of records and both
figures. Under a threshold the number of records is not known in
advance: such a scan plans its working memory in half the limit, leaving the
other half for records, and stops with an error when the records held pass the
limit; its file then keeps the lines written so far. To scan more combinations
than memory can hold, write them to a \code{file} with
\code{return_table = FALSE}: only the records of one column of the other
predictor are then held at a time.
}
\subsection{Record order}{
Records come chunk by chunk of the scanned predictor (piece by piece in a
sharded scan, and chunk by chunk within a piece). Within a chunk they are
grouped by column of the other predictor (the \emph{fixed} one), then by column
of the scanned predictor, then by column of \code{y}, each in column order. With
one chunk (a scan of less than about half a second of work, unless
\code{memory_limit} is reached) and \code{x} scanned, the order is thus: by
\code{z} column, then \code{x} column, then \code{y} column. With a single fixed
column the order does not depend on the chunks. The order depends on \code{scan}
and on the chunking (see Interrupting), never on \code{threads} or
\code{progress} unless \code{memory_limit} cuts the chunks; sort the result
when order matters.
}
\subsection{Genotype files and other matrix-like inputs}{
Any of \code{y}, \code{x} and \code{z} may be a matrix-like object: one with
\code{dim()} (two counts), optionally \code{dimnames()} (or
\code{rownames()}/\code{colnames()}), and a \code{[} method for which
\code{m[, j, drop = FALSE]} returns the columns \code{j} as a numeric or logical
matrix (a plain vector of \code{nrow(m) * length(j)} values, or an object that
\code{as.matrix()} turns into such a matrix, is accepted for the block).
\code{BEDMatrix} objects (a PLINK \code{.bed} memory-mapped by the
\pkg{BEDMatrix} package), PLINK 2 \code{.pgen} files opened by
\code{\link{pgen_matrix}()} and \pkg{bigstatsr}'s \code{FBM} file-backed
matrices are such objects. The scanned predictor is read block by block, each block at
most as wide as \code{memory_limit} allows, and never converted whole: it is
read once to count its missing values (which also checks every block before
any work is done) and once to scan, one block after the other (a block is not
read while the previous one is scanned). \code{y} and the predictor that is
not scanned are read whole into memory: they are the small ones (genes and
environments). Each block gives bit for bit the results of the same columns
held in memory.

\code{BEDMatrix} counts the copies of the first allele of the \code{.bim} file
(its fifth column, \code{A1}) and names its columns \code{<variant>_<A1>},
so a positive interaction means that the \code{A1} allele raises the
response with the environment. Its missing calls are missing values like any
other (see \code{missing}). A \code{.bed} whose file no longer has the size
that its object was opened with (truncated after opening) is refused, since
reading a truncated mapped file would end the R process. \code{FBM} objects
have no dimnames: their columns get made-up names (\code{x1}, \code{x2},
\ldots) and their samples cannot be checked, unless they are named with
\code{\link{named_matrix}(fbm, rownames = ids, colnames = snps)}, which names
any matrix-like input.
}
\subsection{Samples}{
By default (\code{samples = "match"}) the rows of every input must be the same
samples in the same order; nothing is reordered. Inputs with row names (sample IDs) are compared row by row, and the
first mismatch stops the scan with an error that names it. PLINK files name
samples \code{FID_IID} (BEDMatrix's row names) where expression data usually
carries the IID alone: an ID also matches one that ends in \code{_} followed by
it, with a message saying that the IDs were matched on their IID part (once in
a session for the same inputs and IDs). The rows of \code{covariates} are
samples too: their row names are checked in the same way, but for the automatic
ones of a data frame (\code{1}, \code{2}, \ldots) and the row numbers a subset
of such a frame keeps, which are positions, not sample IDs. Inputs without row
names (vectors, unnamed matrices, \code{FBM} without
\code{\link{named_matrix}()}) are not checked.

With \code{samples = "align"} the inputs need not list the same samples, nor in
the same order: the scan keeps the samples whose IDs are in every input
(\code{y}, \code{x}, \code{z}, and \code{covariates} when given), matched by the
same rule (an ID, or \code{FID_IID} against the IID), in the order of \code{y},
and one message says how many samples each input had and how many are kept,
such as \code{samples aligned by ID: 450 in `y`, 2,504 in `x`, 450 in `z`; the
445 in all of them are kept, in the order of `y`}. The results are those of the
inputs reduced and reordered to these samples by hand, bit for bit. An input in
memory is indexed once; a matrix-like input (a \code{BEDMatrix}, an \code{FBM})
is never read whole nor copied: every block of columns is read with all its
rows and the scan's rows are taken from it (\code{memory_limit} counts the
block's full rows), also by the workers of a sharded scan. Every input must
have row names (a data frame of covariates its own, not the automatic
\code{1}, \code{2}, \ldots; an \code{FBM} through \code{\link{named_matrix}()}),
each ID once; an ID that matches several samples of another input, and fewer
than 5 samples in common, are refused with an error naming them.
}
\subsection{cis scans}{
With \code{cis}, the scan tests each gene (column of \code{y}) only against
the SNPs (columns of \code{x}) within the window, for every environment. Its
records are exactly those that the full scan would report for these pairs,
with the same p-values bit for bit. Its work follows the cis pairs: per
chromosome, genes and SNPs are sorted by position, the SNPs are cut into runs
that do not overlap, and each native pass scans one run against the genes
whose windows meet it (at most 256 genes a pass; a SNP in more windows than
that is scanned once for each group of them). Every SNP is thus prepared and
scanned once, and a pass computes only the cells of the genes whose windows
meet each block of 16 of its SNPs, not every cell of its genes and SNPs; cells
outside the windows are neither reported nor counted. Records come pass by
pass, the passes in position order along each chromosome; sort them when
order matters.

With \code{statistics = TRUE} a cis record also carries \code{distance}: 0
for a SNP within the gene (\code{start <= position <= end}), else its distance
from the nearer end, negative before the gene's start and positive after its
end, in the chromosome's coordinates.

A cis scan also keeps, per gene, its best combination over all its cis SNPs
and environments (also those not reported under the threshold) and its number
of cis tests: \code{\link{cis_genes}()} gives them as one row per gene, with
eigenMT's effective number of tests.

\code{trans_threshold} adds the trans pairs to the same scan, each SNP read
once: the pairs within the windows are reported under \code{pvalue_threshold}
and all others under \code{trans_threshold}, as MatrixEQTL reports cis and
trans in one run: each prepared run of SNPs is scanned by its cis passes and
then against every gene with the gene's cis SNPs left out, and the SNPs in no
window follow in reads of their own. Each record then has the logical column
\code{cis}; the
records of each class are exactly those of the separate scans (the cis scan,
and the full scan's records of the other pairs), with the same p-values bit for
bit. The summary keeps the test counts and histograms of each class
(\code{summary(result)$classes}), \code{fdr = TRUE} is computed within each
class against its own test count, \code{plot()} shows both classes, and the
file, \code{read_scan()} and \code{combine_scans()} keep the column:
\preformatted{window <- cis_window(gene_positions, snp_positions, 1e6)
hits <- scan_interactions(y, x, z, 1e-5, cis = window, trans_threshold = 1e-8,
                          fdr = TRUE)
table(hits$cis)
summary(hits)}
}
\subsection{Sharded scans}{
With \code{shards = k} the columns of the scanned predictor (the one that
\code{scan} picks, for every piece alike) are cut into \code{k} contiguous
pieces of \code{ceiling(p / k)} columns (fewer pieces when they do not divide
evenly), and each piece is one future of the plan set by \code{future::plan()}.
Everything lives in a work directory beside the file, \code{<file>.parts/}: the
prepared response and fixed predictor, written once and read by every piece
(they are prepared on the calling machine, so every node scans the same bits);
the piece's own columns of an in-memory predictor; and one part file per piece,
closed with a manifest (its piece, record count, size and MD5 checksum) written
only after the part is complete. The parts are merged into \code{file} in piece
order (into one gzip stream for a name ending in \code{.gz}; the parts are
plain) and the work directory is removed. Without a \code{file} the scan goes to
this session's temporary directory (\code{tempdir()}, which local workers see,
but not the nodes of a cluster: give them a \code{file} they share) under a name
made from the scan's fingerprint, so that the same call repeated after a failure
resumes it; the table is returned and the files are removed.

A file-backed scanned predictor (a \code{BEDMatrix}, an \code{FBM}, either in
a \code{\link{named_matrix}()}, or a \code{\link{pgen_matrix}()}, opened again
by its path) is not copied: each worker reopens its file
with the dimensions and names of the object as it was given (whatever
arguments it was opened with, such as BEDMatrix's \code{simple_names} or
\code{n} and \code{p}, and names set on it), without reading the \code{.fam}
and \code{.bim} again; workers print nothing. A worker loads vintor from the
library that the calling session loaded it from (also one given only to
\code{library(vintor, lib.loc = )}), ahead of its own library paths.

Every worker must see the file system of \code{file} under the same path, and
run the same R and vintor versions as the calling session; a worker that does
not is refused with an error naming its host. \code{threads} is the thread
count of each piece; when it is not given, a piece uses the default of its
worker's process (see \code{threads}: a scheduler's allocation, one core in a
local worker process).

A piece whose future fails is run again up to \code{retries} times; a piece that
still fails stops the call, once the other pieces are done, with an error naming
it and its worker's message. The finished parts are kept: repeating the same
call (same inputs, arguments and \code{shards}) runs only the pieces without a
valid part and merges, with a message such as \code{7 of 16 pieces already
done}. A part whose bytes do not match its manifest is redone, never merged. A
call that differs (other data, arguments or versions: the work directory keeps
a fingerprint of them) refuses the old parts, naming what differs; delete the
directory to start afresh.

The summary beside a merged file names the scan's fingerprint and the file's
size. The same call repeated once the file is complete does not scan again:
it says so and returns the file as it is (read with \code{read_scan()}, or its
summary with \code{return_table = FALSE}); delete the file to scan again.
Any other file in its place (of another scan, cut short or changed in size,
without a summary) is replaced by the new scan, with a message saying so.

The records are exactly those of the scan on one machine, written piece after
piece: the order of a one-machine scan whose chunks are the pieces (see Record
order). With one column in the fixed predictor this is the order of every
one-machine scan, byte for byte. With \code{return_table = TRUE} the merged
file is read back with \code{read_scan()}.
}
\subsection{The whole scan}{
Every scan counts the p-value of every combination it tests into a histogram,
whatever the threshold and also when the records go to a file only: the cells
are binned by \eqn{|r|} against edges that \code{qt()} gives at the scan's
degrees of freedom (bins 0.01 wide in \eqn{-\log_{10} p} below 2, 0.1 wide to
20, 1 wide beyond, and one for \eqn{p = 0}), so that this costs next to nothing
beside the scan. A thresholded scan may bin a cell by its screened correlation,
whose error is far below a bin. The returned table has the class
\code{vintor_scan} (and is a data frame for every other use) and carries the
scan's summary: \code{attr(result, "tests")} is the number of combinations with
a p-value (those without one, \code{NaN}, are not counted, as
\code{p.adjust()} does not count them), and \code{summary(result)} gives the
test count, the records reported, the \code{NaN} count, the smallest p-value,
the residual degrees of freedom and the genomic inflation factor
\eqn{\lambda} (the median \eqn{\chi^2_1} of all p-values over its null median:
exact when the table holds every p-value, else from the histogram, within about
1\% of \eqn{\lambda} from all p-values in scans of a few thousand tests or more). \code{plot(result)} draws the QQ plot of all p-values (observed
against expected \eqn{-\log_{10} p}: the histogram's bins in grey, the reported
records on top) and the histogram of all p-values, in base graphics. A scan
with a \code{file} writes its summary beside it as \code{<file>.summary}, a small
text file that \code{\link{read_scan}} restores onto the table it reads, and
\code{\link{combine_scans}} merges summaries (test counts and histograms are
summed). A subset of a table (\code{result[i, ]}) keeps the summary of its whole
scan. See \code{\link{summary.vintor_scan}}.
}
\subsection{Robust and joint tests}{
With \code{se = "HC0"} or \code{"HC3"} the interaction's standard error, t
and p-value are those of \code{lmtest::coeftest(fit, vcov. =
sandwich::vcovHC(fit, type = se))} for \code{fit <- lm(y ~ C + x * z)}: a t
test on the residual degrees of freedom whose variance does not assume one
residual variance for all samples. A variance that differs between
environments inflates the classical interaction test; the sandwich does not.
HC3 (squared residuals over \eqn{(1 - h_i)^2}, \eqn{h_i} the leverage) is the
one to use for small samples, HC0 for large ones, where both agree.
\code{beta} is the same; \code{se} and \code{t} (with \code{statistics})
and the threshold, test counts, histogram, lambda and \code{fdr} are those of
the robust test. A thresholded robust scan screens its cells with products
of the responses and the sandwich's terms under a proven error bound (in
single precision up to about 4000 samples), then computes every cell that
may pass exactly: it costs about two and a half times the classical thresholded scan; one that reports every p-value computes each
cell, some 20 passes over the samples.

\code{environments = "together"} tests the k interactions of \code{x} with
all k columns of \code{z} in one F test, \code{anova(lm(y ~ C + x + Z),
lm(y ~ C + x * Z))}; a factor column of \code{z} (a data frame's) is expanded
to its indicator columns (treatment contrasts, as \code{model.matrix()} makes
them) and its levels are one environment, tested together also with
\code{"each"}. \code{test = "joint"} tests the SNP's main effect with its
interaction(s), \code{anova(lm(y ~ C + Z), lm(y ~ C + x * Z))}, as GEM's
joint test. With a sandwich, these are robust Wald tests,
\code{lmtest::waldtest(small, big, vcov = function(m) sandwich::vcovHC(m,
type = se))}. Records name the environment (a factor by its name, a group by
its environments joined with "+"); with \code{statistics}, such scans add
\code{df}, the coefficients each record's test tests, and \code{beta},
\code{se} and \code{t} are \code{NaN} for tests of several coefficients.
A combination whose tested columns are explained by the others (an aliased
interaction, or an observation of leverage one under HC3) has a \code{NaN}
p-value. These tests always scan \code{x} (but for the robust 1-df test of each
column, which is the same either way). The model of a group of k
environments has 2 + K + 2k coefficients; a group that leaves no residual
degree of freedom is refused.
}

\subsection{Interrupting}{
A scan can be interrupted at any time. The scanned predictor is cut into chunks
of about half a second of work each (the option \code{vintor.chunk_seconds});
an interrupt takes effect when the native scan of the current chunk is done.
With a single fixed column (one environment, the common case) the chunks are
timed on the first chunks, and at least \code{4 * threads} columns wide; these
chunks keep the record order of a single pass. With several, their width
follows from the shape alone (20 ns per combination and a quarter of a
nanosecond per sample, response, scanned and fixed column on one thread, about
what a thresholded scan costs, and 50 ns more per combination when every one
is reported), so that the records come in the same order on every run and
thread count. The
progress bar advances chunk by chunk, an interrupt ends the scan within about a
second, and the scan releases its memory and closes the file, which then holds
the lines of every finished chunk. The file is flushed after every chunk (a
gzip file with a full flush), so that even a process that is killed leaves a
file that reads back up to its last finished chunk.

A scan with a \code{file} that stops early, on an interrupt or an error, writes
its summary marked incomplete (\code{complete} is \code{FALSE}; its test and
record counts are those of the finished chunks, which the file holds) and says
so in a message naming the file and what it keeps; \code{\link{read_scan}} then
warns that the scan is incomplete.
}
\subsection{Messages}{
Before the scan starts, a message names the constant columns of each matrix
(after imputation), whose combinations have no p-value, such as
\code{2 columns of x are constant (snp17, snp90)}. Errors name the function
that raised them, and a matrix whose row count differs from that of \code{y}
is reported with a hint when it looks transposed (its column count equals the
row count of the others).
}
}
\value{
With \code{return_table = TRUE}, a data frame with one row per reported
combination: the character columns titled by \code{names}, the double column
\code{pvalue} and, with \code{statistics = TRUE}, the double columns
\code{beta}, \code{se} and \code{t} (and \code{distance} in a cis scan), with
\code{trans_threshold} the logical column \code{cis}, and with \code{fdr = TRUE}
the double column \code{fdr}; of class \code{vintor_scan}, with the attributes \code{"tests"} and
\code{"summary"} (see The whole scan). Otherwise, invisibly, the scan's summary
(see \code{\link{summary.vintor_scan}}) with the element \code{file}, the path of
the file.
}
\seealso{
\code{\link{cis_window}} for cis scans, \code{\link{read_scan}} to read a result
file back, \code{\link{combine_scans}} to merge the results of several scans.
}
\examples{
set.seed(1)
n <- 60
y <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("gene", 1:4)))
x <- matrix(rbinom(n * 10, 2, 0.3), n, dimnames = list(NULL, paste0("snp", 1:10)))
z <- cbind(age = rnorm(n, 50, 10), smoker = rbinom(n, 1, 0.4))
y[, 2] <- y[, 2] + 0.1 * x[, 3] * (z[, "age"] - 50)

hits <- scan_interactions(y, x, z, pvalue_threshold = 0.01, threads = 2)
hits

# The same p-value from lm():
summary(lm(y[, "gene2"] ~ x[, "snp3"] * z[, "age"]))$coefficients[4, 4]

# Adjusted for covariates, with effect sizes:
covariates <- data.frame(sex = sample(c("f", "m"), n, replace = TRUE), pc1 = rnorm(n))
scan_interactions(y, x, z, pvalue_threshold = 0.01, covariates = covariates,
                  statistics = TRUE, threads = 2)

# Results straight to a file, read back later:
path <- tempfile(fileext = ".tsv")
scan_interactions(y, x, z, pvalue_threshold = 0.01, file = path,
                  return_table = FALSE, threads = 2)
read_scan(path)

# The same scan in 3 pieces, here on two local R processes:
if (requireNamespace("future", quietly = TRUE) &&
    requireNamespace("digest", quietly = TRUE)) {
  old <- future::plan(future::multisession, workers = 2)
  scan_interactions(y, x, z, pvalue_threshold = 0.01, file = path,
                    threads = 1, shards = 3)
  future::plan(old)
}
}
