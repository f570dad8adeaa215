#ifndef VINTOR_BED_FILE_H
#define VINTOR_BED_FILE_H

#include <cstddef>
#include <string>

#include "preparation.h"

// A PLINK 1 .bed file of `samples` x `variants` genotypes, mapped read-only:
// three magic bytes (0x6c 0x1b, then 0x01 for variant-major), then each
// variant's 2-bit codes, four samples a byte from the low bits up, its last
// byte padded. The file is checked when it is opened, so that a read of the
// mapping never runs past its end.
namespace vintor {

class BedFile {
public:
    // Throws std::runtime_error naming `path` when the file cannot be read,
    // is not a .bed, is sample-major or does not hold 3 + variants *
    // ceiling(samples / 4) bytes.
    BedFile(const std::string& path, std::size_t samples, std::size_t variants);
    ~BedFile();
    BedFile(const BedFile&) = delete;
    BedFile& operator=(const BedFile&) = delete;

    std::size_t samples() const { return samples_; }
    std::size_t variants() const { return variants_; }

    // The samples' counts of the first allele of variant `variant` (0-based)
    // into `out`: 00 (homozygous first allele) is 2, 10 (heterozygous) 1,
    // 11 (homozygous second allele) 0 and 01 (missing) INT_MIN, which is
    // R's integer NA.
    void decode(std::size_t variant, int* out) const;

    // Prepares variant `variant` into `out` (samples() doubles) and the
    // exponent of its scale into `exponent` bit for bit as the preparation's
    // prepare_integers() does the counts decode() gives, from the counts of
    // its four codes and, for a column whose missing calls are imputed and
    // which is centred, one sum over its values in order. Returns false,
    // with nothing written, for a variant that needs the general steps: one
    // whose missing calls stay missing, or all of whose calls are missing.
    bool prepare(std::size_t variant, const Preparation& how, double* out,
                 double* exponent) const;

    // Asks the caches for the bytes of a variant.
    void prefetch(std::size_t variant) const;

    // Asks the system to read the bytes of variants first .. first + count
    // - 1 ahead of their use (a hint; nothing is waited for).
    void read_ahead(std::size_t first, std::size_t count) const;

private:
    const unsigned char* codes(std::size_t variant) const;

    std::size_t samples_;
    std::size_t variants_;
    std::size_t stride_;
    std::size_t size_;
    void* mapping_;
};

}  // namespace vintor

#endif
