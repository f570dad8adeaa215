#ifndef VINTOR_THREADS_H
#define VINTOR_THREADS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>

// How many threads a parallel region runs on, and how it runs them: the one
// place that decides both, so that every region of the package follows the
// same rules. A region states the threads it was asked for and about how
// much work it holds, and runs its team with run_team(), handing out its
// items through a WorkQueue.
namespace vintor {

// A thread's least share of a region's work, in steps of about a
// nanosecond of one core (a multiply-add of a vectorised loop, a value read
// and converted): about a millisecond. A thread costs the region its wake-up
// and its wait for the slowest; on a machine whose cores are all busy either
// waits for a time slice, and shares of 0.25 ms ran slower there, 4 ms kept
// too many threads idle on both busy and idle machines (bench/RESULTS.md).
constexpr double least_thread_work = 1e6;

// The team for a region asked for `requested` threads with `work` steps
// (see least_thread_work): at least 1 and at most requested; no more than
// one per least_thread_work of work (or per the number of steps in the
// environment variable VINTOR_LEAST_THREAD_WORK, with which the tests run
// tiny data on many threads); never more than 256 or the processor count,
// whichever is larger (threads beyond the processors only share them).
int team_size(int requested, double work = std::numeric_limits<double>::infinity());

// Runs body(t) for every t in 0 .. team - 1, t = 0 on the calling thread and
// the others on the package's own workers, and returns when all have
// returned; once its own body is done, the caller runs those of workers that
// have not started theirs. Workers wait for work blocked on a condition
// variable, so that on a busy machine a waiting worker leaves its core to
// others and is run as soon as it is woken. The caller waits for members
// still running their bodies spinning for up to 10 ms, then blocked: a busy
// machine runs a woken caller only at its next time slice.
// A process forked after a scan starts workers of its own. A worker that
// cannot be started leaves its body to the calling thread, after its own.
// The first exception a body throws is thrown again here once every body
// has ended. Called from one thread at a time (R's); the bodies must not
// touch R's API.
void run_team(int team, const std::function<void(int)>& body);

// Ends the workers: before the library is unloaded.
void stop_workers();

// The CPUs the calling thread may run on (its affinity mask), or 0 where
// the system does not say.
int allowed_cpus();

// The items 0 .. count - 1 of a region, each taken once, in increasing
// order, by whichever thread asks next: a thread the machine holds back
// delays the region by one item at most.
class WorkQueue {
public:
    explicit WorkQueue(std::size_t count) : count_(count) {}
    // The next item into `item`; false when every item is taken.
    bool take(std::size_t& item) {
        item = next_.fetch_add(1, std::memory_order_relaxed);
        return item < count_;
    }

private:
    std::atomic<std::size_t> next_{0};
    const std::size_t count_;
};

// body(item) for every item of [0, count) on a team of `team`, items handed
// out one at a time.
template <class Body>
void for_each_item(int team, std::size_t count, Body body) {
    WorkQueue queue(count);
    run_team(team, [&](int) {
        for (std::size_t item; queue.take(item);) body(item);
    });
}

}  // namespace vintor

#endif
