/*
 * Maps a .bed file read-only and turns its 2-bit codes into integer allele counts or directly into
 * scaled, optionally centred doubles. The constructor compares the header and the exact size with
 * the dimensions it is given before it maps anything, and the readers rely on that: they find a
 * variant by arithmetic alone and do not check its index. Whole bytes go through two tables built
 * during static initialisation, one giving the counts of a byte's four samples, the other tallying
 * its codes. Where mmap is not available the constructor throws, so no object exists to read from.
 */
#include "bed_file.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vintor {
namespace {

constexpr std::size_t header_bytes = 3;
constexpr unsigned char magic[header_bytes] = {0x6c, 0x1b, 0x01};

// The first allele's count of each 2-bit code.
constexpr int code_counts[4] = {2, std::numeric_limits<int>::min(), 1, 0};

// The four counts of each byte value, lowest code first.
struct ByteTable {
    // Byte 0xE4 holds the codes 00, 01, 10, 11 from the low bits up, so its row is 2, INT_MIN, 1,
    // 0.
    int counts[256][4];
    ByteTable() {
        for (int byte = 0; byte < 256; ++byte)
            for (int k = 0; k < 4; ++k) counts[byte][k] = code_counts[(byte >> (2 * k)) & 3];
    }
};
const ByteTable table;

// The four 16-bit lanes of entry b count the codes 00, 01, 10 and 11 of byte b.
struct CodeCountTable {
    // Byte 0x00 puts 4 in the lowest lane; byte 0xE4 puts 1 in each lane. Adding entries therefore
    // tallies four codes with one addition, as long as no lane passes 65535.
    std::uint64_t lanes[256];
    CodeCountTable() {
        for (int byte = 0; byte < 256; ++byte) {
            lanes[byte] = 0;
            for (int k = 0; k < 4; ++k)
                lanes[byte] += std::uint64_t{1} << (16 * ((byte >> (2 * k)) & 3));
        }
    }
};
const CodeCountTable code_count_table;

// frexp()'s exponent of the largest of the magnitudes `values` (none
// negative), or 0 when all are zero: the preparation's scale_exponent() of
// finite values.
int largest_exponent(const double* values, std::size_t count) {
    // For a top of 2.0, which is 0.5 * 2^2, the result is 2; for 1.0 it is 1.
    double top = 0.0;
    for (std::size_t k = 0; k < count; ++k) top = values[k] > top ? values[k] : top;
    if (!(top > 0.0)) return 0;
    int exponent = 0;
    std::frexp(top, &exponent);
    return exponent;
}

// value * 2^-exponent as the preparation's scale_values() computes it.
double scaled(double value, int exponent) {
    // The power is applied in two halves because 2^-exponent alone can overflow: for exponent
    // -1073 the factors are 2^536 and 2^537, both finite, while 2^1073 is not.
    const int half = -exponent / 2;
    return value * std::ldexp(1.0, half) * std::ldexp(1.0, -exponent - half);
}

// The 2-bit code of sample i among a variant's bytes.
inline unsigned code_at(const unsigned char* bytes, std::size_t i) {
    return (bytes[i / 4] >> (2 * (i % 4))) & 3u;
}

std::runtime_error file_error(const std::string& path, const std::string& what) {
    return std::runtime_error("the file " + path + " " + what);
}

}  // namespace

#ifndef _WIN32

// The stride rounds up to whole bytes, so 5 samples take 2. A constructor that throws never
// reaches the destructor, which is why each failure after open() closes the descriptor itself.
BedFile::BedFile(const std::string& path, std::size_t samples, std::size_t variants)
    : samples_(samples), variants_(variants), stride_((samples + 3) / 4), size_(0),
      mapping_(nullptr) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0) throw file_error(path, "cannot be opened");
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        throw file_error(path, "cannot be read");
    }
    size_ = static_cast<std::size_t>(status.st_size);
    unsigned char header[header_bytes] = {0, 0, 0};
    const bool read_header = size_ >= header_bytes &&
        pread(descriptor, header, header_bytes, 0) == static_cast<ssize_t>(header_bytes);
    if (!read_header || header[0] != magic[0] || header[1] != magic[1]) {
        close(descriptor);
        throw file_error(path, "is not a PLINK .bed file (its first bytes are not 0x6c 0x1b)");
    }
    if (header[2] != magic[2]) {
        close(descriptor);
        throw file_error(path, "is a sample-major .bed; only variant-major files (PLINK 1.9 "
                               "and later) are read");
    }
    // With 5 samples and 3 variants this is 3 + 3 * 2 = 9 bytes. Demanding equality also catches a
    // .fam or .bim that belongs to another file.
    const std::size_t expected = header_bytes + variants * stride_;
    if (size_ != expected) {
        close(descriptor);
        throw file_error(path, "holds " + std::to_string(size_) + " bytes, not the " +
                                   std::to_string(expected) + " of " + std::to_string(samples) +
                                   " samples (.fam) x " + std::to_string(variants) +
                                   " variants (.bim)");
    }
    // The mapping outlives the descriptor, which can be closed at once whether or not mmap
    // succeeded.
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (mapped == MAP_FAILED) throw file_error(path, "cannot be mapped");
    mapping_ = mapped;
}

BedFile::~BedFile() {
    if (mapping_ != nullptr) munmap(mapping_, size_);
}

void BedFile::read_ahead(std::size_t first, std::size_t count) const {
    if (first >= variants_ || count == 0) return;
    // Compared by subtraction, so that a huge count cannot wrap around as first + count could.
    if (count > variants_ - first) count = variants_ - first;
    // madvise takes a page-aligned start.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(codes(first));
    const std::uintptr_t end = start + count * stride_;
    // With 4096-byte pages a start of 10000 moves down to 8192; the length below grows by the same
    // 1808 bytes, so the end stays put.
    const std::uintptr_t aligned = start - start % page;
    madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_WILLNEED);
}

#else

BedFile::BedFile(const std::string& path, std::size_t samples, std::size_t variants)
    : samples_(samples), variants_(variants), stride_((samples + 3) / 4), size_(0),
      mapping_(nullptr) {
    throw file_error(path, "cannot be mapped on this system");
}

BedFile::~BedFile() {}

void BedFile::read_ahead(std::size_t, std::size_t) const {}

#endif

// The caller must keep `variant` below variants(). With a stride of 2, variant 3 starts at byte 9.
const unsigned char* BedFile::codes(std::size_t variant) const {
    return static_cast<const unsigned char*>(mapping_) + header_bytes + variant * stride_;
}

void BedFile::decode(std::size_t variant, int* out) const {
    const unsigned char* bytes = codes(variant);
    const std::size_t whole = samples_ / 4;
    for (std::size_t b = 0; b < whole; ++b)
        std::memcpy(out + 4 * b, table.counts[bytes[b]], sizeof table.counts[0]);
    // Only the samples that exist are copied from the last byte: for 6 samples, 2 of its 4 counts.
    // A full row would write past the end of `out`.
    const std::size_t rest = samples_ - 4 * whole;
    if (rest > 0) std::memcpy(out + 4 * whole, table.counts[bytes[whole]], rest * sizeof(int));
}

// Tallies the codes first, then carries one double per code through scaling, imputation and
// centring, and only at the end looks up each sample's value. The arithmetic is thus done on four
// values instead of on n.
bool BedFile::prepare(std::size_t variant, const Preparation& how, double* out,
                      double* exponent) const {
    const unsigned char* bytes = codes(variant);
    const std::size_t n = samples_;
    // counts[c]: the samples of code c. Lanes of 16 bits hold 4 a byte, so
    // they are emptied every 16000 bytes.
    std::size_t counts[4] = {0, 0, 0, 0};
    const std::size_t whole = n / 4;
    // A full batch adds at most 64000 to a lane, which fits in 16 bits; a lane that overflowed
    // would carry into its neighbour and spoil two counts.
    for (std::size_t first = 0; first < whole; first += 16000) {
        std::uint64_t lanes = 0;
        const std::size_t last = first + 16000 < whole ? first + 16000 : whole;
        for (std::size_t b = first; b < last; ++b) lanes += code_count_table.lanes[bytes[b]];
        for (int c = 0; c < 4; ++c) counts[c] += (lanes >> (16 * c)) & 0xffff;
    }
    // The samples of a partly filled last byte are counted singly, so that its padding is not
    // taken for genotypes.
    for (std::size_t i = 4 * whole; i < n; ++i) ++counts[code_at(bytes, i)];
    const std::size_t missing = counts[1];
    // Leaving here when all calls are missing also keeps the imputation below from dividing by
    // zero.
    if (n == 0 || missing == n || (missing > 0 && !how.impute)) return false;
    // Each step below is the general one's on the one value of each code:
    // every value of a code comes out the same. A code's counts enter only
    // through sums, which are exact (multiples of 2^-2 below 2^62) but for
    // the centring of an imputed column, taken in order as the general one.
    const std::size_t present = (counts[0] > 0) + (counts[2] > 0) + (counts[3] > 0);
    // A constant column is set to exact zeros below, since subtracting a rounded mean could leave
    // a tiny residue that the second scaling would blow up.
    const bool constant = how.center && present == 1;
    double values[4] = {2.0, 0.0, 1.0, 0.0};
    double magnitudes[4];
    // Codes that do not occur must not set the scale: a column of ones and zeros gets exponent 1,
    // not the 2 that an absent 2.0 would give.
    for (int c = 0; c < 4; ++c) magnitudes[c] = counts[c] > 0 ? values[c] : 0.0;
    const int before = largest_exponent(magnitudes, 4);
    for (int c = 0; c < 4; ++c) values[c] = scaled(values[c], before);
    const long double observed_sum = static_cast<long double>(counts[0]) * values[0] +
        static_cast<long double>(counts[2]) * values[2] +
        static_cast<long double>(counts[3]) * values[3];
    // For counts of one 2, one 1, two 0 and one missing, the scaled values are 0.5, 0.25 and 0,
    // the sum is 0.75 and the imputed value 0.75 / 4 = 0.1875.
    if (missing > 0)
        values[1] = static_cast<double>(observed_sum / static_cast<long double>(n - missing));
    if (!how.center) {
        for (std::size_t i = 0; i < n; ++i) out[i] = values[code_at(bytes, i)];
        *exponent = before;
        return true;
    }
    long double sum = observed_sum;
    if (missing > 0) {
        sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += values[code_at(bytes, i)];
    }
    const double mean = static_cast<double>(sum / static_cast<long double>(n));
    // In the same example the mean is 0.1875, leaving 0.3125, 0.0625 and -0.1875, and 0 for the
    // missing call. The largest gives exponent -1, so the values double to 0.625, 0.125, -0.375
    // and 0. The stored exponent is 2 - 1 = 1, and 0.625 * 2^1 is 1.25, which is 2 less the
    // unscaled mean of 0.75.
    for (int c = 0; c < 4; ++c) {
        values[c] = constant ? 0.0 : values[c] - mean;
        magnitudes[c] = counts[c] > 0 ? std::fabs(values[c]) : 0.0;
    }
    const int after = largest_exponent(magnitudes, 4);
    for (int c = 0; c < 4; ++c) values[c] = scaled(values[c], after);
    for (std::size_t i = 0; i < n; ++i) out[i] = values[code_at(bytes, i)];
    *exponent = static_cast<double>(before) + static_cast<double>(after);
    return true;
}

void BedFile::prefetch(std::size_t variant) const {
    const unsigned char* bytes = codes(variant);
    for (std::size_t b = 0; b < stride_; b += 64) __builtin_prefetch(bytes + b);
}

}  // namespace vintor
