#ifndef VINTOR_PENDING_COLUMNS_H
#define VINTOR_PENDING_COLUMNS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vintor {

// A block of columns whose preparation waits for the call that scans them.
// The screen prepares each of its blocks of columns on the thread that
// screens it, within its own region and while the columns are in cache
// (see screened_kernel()): a read then costs one parallel region, not two,
// and its prepared columns are not read back from memory. Whatever else
// reads the block completes the preparation first. Each column is prepared
// once, with the bits an eager preparation gives it (columns are prepared
// on any thread in any grouping with the same bits). Set, completed and
// forgotten on R's thread only.
class PendingColumns {
public:
    // prepare(first, count) prepares columns first .. first + count - 1 of
    // `columns`, at most `group` at a time, at about `column_steps` steps a
    // column (see team_size()); `kept` holds what it reads until the
    // preparation is completed or forgotten.
    void defer(std::function<void(std::size_t, std::size_t)> prepare, std::size_t columns,
               std::size_t group, double column_steps, std::shared_ptr<const void> kept);
    bool pending() const { return static_cast<bool>(prepare_); }
    // Prepares those of columns first .. first + count - 1 not prepared yet:
    // on any thread, for columns no other thread prepares meanwhile.
    void prepare(std::size_t first, std::size_t count);
    // Prepares every column not prepared yet, on a team of up to `threads`,
    // and forgets the preparation.
    void complete(int threads);
    // Drops the preparation: its columns are overwritten or not needed.
    void forget();

private:
    std::function<void(std::size_t, std::size_t)> prepare_;
    std::vector<unsigned char> done_;
    std::size_t group_ = 1;
    double column_steps_ = 0.0;
    std::shared_ptr<const void> kept_;
};

}  // namespace vintor

#endif
