/*
 * Tracks, one byte per column, which columns of a deferred block are prepared. defer() arms the
 * block, prepare() fills gaps from scanning threads, and complete() sweeps up the rest before
 * forget() releases the input.
 */
#include "pending_columns.h"
#include "threads.h"

#include <algorithm>

namespace vintor {

void PendingColumns::defer(std::function<void(std::size_t, std::size_t)> prepare,
                           std::size_t columns, std::size_t group, double column_steps,
                           std::shared_ptr<const void> kept) {
    forget();
    done_.assign(columns, 0);
    group_ = std::max<std::size_t>(group, 1);
    column_steps_ = column_steps;
    kept_ = std::move(kept);
    prepare_ = std::move(prepare);
}

void PendingColumns::prepare(std::size_t first, std::size_t count) {
    const std::size_t end = std::min(done_.size(), first + count);
    for (std::size_t c = first; c < end;) {
        if (done_[c]) {
            ++c;
            continue;
        }
        // With groups of 4 and only column 2 done, columns 0 to 5 go as runs 0-1 and 3-5.
        std::size_t until = c + 1;
        while (until < end && until - c < group_ && !done_[until]) ++until;
        prepare_(c, until - c);
        std::fill(done_.begin() + static_cast<std::ptrdiff_t>(c),
                  done_.begin() + static_cast<std::ptrdiff_t>(until), 1);
        c = until;
    }
}

void PendingColumns::complete(int threads) {
    if (!pending()) return;
    const std::size_t left = static_cast<std::size_t>(std::count(done_.begin(), done_.end(), 0));
    // Runs start at multiples of the group, so no two threads share a column: 10 columns in groups
    // of 4 make 3 runs, the last clipped to 2.
    const std::size_t runs = (done_.size() + group_ - 1) / group_;
    for_each_item(team_size(threads, column_steps_ * static_cast<double>(left)), runs,
                  [&](std::size_t run) { prepare(run * group_, group_); });
    forget();
}

void PendingColumns::forget() {
    prepare_ = nullptr;
    done_.clear();
    kept_.reset();
}

}  // namespace vintor
