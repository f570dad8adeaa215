#ifndef VINTOR_SCAN_OPTIONS_H
#define VINTOR_SCAN_OPTIONS_H

// What the package's own scans ask beyond the |r| cut-off of the registered
// scan routine, and what they count while they run. A PartialResult without
// options selects and annotates records exactly as that routine does.
struct ScanOptions {
    // A record is kept exactly when its p-value is below this; the |r|
    // cut-off then only pre-selects. NaN: the cut-off alone decides.
    double pvalue_threshold;
    // With `scanned_first` set, response column k is paired only with the
    // scanned columns scanned_first[k] .. scanned_last[k] (0-based, both
    // ends included; none when first > last): no other cell of k is
    // reported or counted. Both point at one entry per response column.
    const int* scanned_first = nullptr;
    const int* scanned_last = nullptr;
};

// Counts over a whole scan, summed over its fixed columns.
struct ScanTally {
    // Reported cells whose residual is at the level of rounding.
    double perfect_fits;
};

#endif
