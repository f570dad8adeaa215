#ifndef VINTOR_SCAN_OPTIONS_H
#define VINTOR_SCAN_OPTIONS_H

// What the package's own scans ask beyond the |r| cut-off of the registered
// scan routine, and what they count while they run. A PartialResult without
// options selects and annotates records exactly as that routine does.
struct ScanOptions {
    // A record is kept exactly when its p-value is below this; the |r|
    // cut-off then only pre-selects. NaN: the cut-off alone decides.
    double pvalue_threshold;
};

// Counts over a whole scan, summed over its fixed columns.
struct ScanTally {
    // Reported cells whose residual is at the level of rounding.
    double perfect_fits;
};

#endif
