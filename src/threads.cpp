#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace vintor {

int team_size(int requested, double work) {
    if (requested <= 1) return 1;
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    int team = std::min(requested, std::max(256, processors));
    double least = least_thread_work;
    if (const char* given = std::getenv("VINTOR_LEAST_THREAD_WORK")) least = std::atof(given);
    if (!(least > 0.0) || work >= least * team) return team;
    // Also for a NaN estimate: one thread.
    return work >= least ? static_cast<int>(std::floor(work / least)) : 1;
}

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long the caller spins, without yielding, for the members still running
// their bodies at a region's end before it blocks: two and a half ticks of
// Linux's usual scheduler clock (HZ = 250). On a busy machine a member that
// was preempted holds the region until its next time slice, often a tick
// or more away; a caller that blocked meanwhile, once woken, then waited
// for a time slice of its own as well, at nearly every region's end
// (bench/RESULTS.md). On an idle machine the members end within an item.
constexpr auto caller_spin = std::chrono::milliseconds(10);

// Whether ready() became true within `time`, checking without a break.
template <class Ready>
bool spin(Ready ready, std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
    }
}

// Workers started on demand and kept between regions. Each has a slot: a
// region hands a member its body and a new ticket there, and a worker out
// of work blocks on the slot's condition variable at once; a region wakes
// only its members, and only those asleep. A worker that polled for the
// next region, yielding as it polled, gave its core at the first yield to
// a busy machine's other thread for that thread's whole time slice (3-4 ms
// here, traced), and so missed the regions that followed; one that spun
// would take the core from others. A thread woken after it slept is mostly
// run at once (bench/HISTORY.md). A member's body is run by whoever claims
// its ticket first: its worker, or the caller once its own body is done
// (see claim()), so that a region whose items are all taken does not wait
// for a worker the machine has not yet run. `mutex` guards `sleeping`,
// `stopping`, `error` and the blocking waits; tickets, claims and the count
// of running members are atomic.
class Workers {
public:
    // The workers 1 .. count - 1 that run could be given (fewer when a
    // thread cannot be started).
    int reserve(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            while (static_cast<int>(threads.size()) + 1 < count) {
                slots.push_back(std::make_unique<Slot>());
                threads.emplace_back(&Workers::serve, this, static_cast<int>(threads.size()) + 1,
                                     std::ref(*slots.back()));
            }
        } catch (...) {
            // Out of threads or memory: a smaller team.
            slots.resize(threads.size());
        }
        return std::min(count, static_cast<int>(threads.size()) + 1);
    }

    // body(t) on workers 1 .. team - 1; wait() waits for them.
    void start(int team, const std::function<void(int)>& body) {
        std::lock_guard<std::mutex> lock(mutex);
        error = nullptr;
        members = team;
        running.store(team - 1, std::memory_order_relaxed);
        for (int t = 1; t < team; ++t) {
            Slot& slot = *slots[static_cast<std::size_t>(t - 1)];
            slot.job = &body;
            slot.ticket.fetch_add(1, std::memory_order_release);
            if (slot.sleeping) slot.wake.notify_one();
        }
    }

    // Runs on the caller the bodies of the members whose workers have not
    // started them yet; the first exception of those is returned.
    std::exception_ptr claim_unstarted() {
        std::exception_ptr first;
        for (int t = 1; t < members; ++t) {
            Slot& slot = *slots[static_cast<std::size_t>(t - 1)];
            if (!claim(slot)) continue;
            try {
                (*slot.job)(t);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
            running.fetch_sub(1, std::memory_order_acq_rel);
        }
        return first;
    }

    // The first exception of the workers' bodies, once they have all ended.
    std::exception_ptr wait() {
        const auto done = [this] { return running.load(std::memory_order_acquire) == 0; };
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        if (!spin(done, caller_spin)) {
            lock.lock();
            waiting = true;
            finished.wait(lock, done);
            waiting = false;
        } else {
            lock.lock();
        }
        return error;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            for (const std::unique_ptr<Slot>& slot : slots) slot->wake.notify_one();
        }
        for (std::thread& thread : threads) thread.join();
        threads.clear();
        slots.clear();
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> ticket{0};
        // The last ticket whose body someone has taken on.
        std::atomic<std::uint64_t> claimed{0};
        const std::function<void(int)>* job = nullptr;
        bool sleeping = false;
        std::condition_variable wake;
    };

    // Takes on the body of the slot's current ticket; false when it was
    // taken already. Every ticket is claimed once, by one of two threads.
    static bool claim(Slot& slot) {
        const std::uint64_t ticket = slot.ticket.load(std::memory_order_acquire);
        std::uint64_t before = ticket - 1;
        return slot.claimed.compare_exchange_strong(before, ticket, std::memory_order_acq_rel);
    }

    void serve(int index, Slot& slot) {
        std::uint64_t seen = 0;
        for (;;) {
            const auto given = [&] { return slot.ticket.load(std::memory_order_acquire) != seen; };
            if (!given()) {
                std::unique_lock<std::mutex> lock(mutex);
                slot.sleeping = true;
                slot.wake.wait(lock, [&] { return stopping || given(); });
                slot.sleeping = false;
                if (stopping) return;
            }
            seen = slot.ticket.load(std::memory_order_acquire);
            if (!claim(slot)) continue;
            try {
                (*slot.job)(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
            }
            if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex);
                if (waiting) finished.notify_one();
            }
        }
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    // The team of the current region.
    int members = 0;
    bool waiting = false, stopping = false;
    std::exception_ptr error;
};

// Made on the first team. Never destroyed at exit: its threads stay blocked
// until the process ends, and no destructor may join them then.
Workers* workers = nullptr;

// A forked child has none of the parent's threads, only a copy of their
// state, which it must neither use nor destroy (a condition variable with
// waiters): it sets the copy aside, still reachable, and makes its own
// workers when it needs them.
Workers* parents_workers = nullptr;

void forget_workers_in_child() {
    parents_workers = workers;
    workers = nullptr;
}

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_workers_in_child);

}  // namespace

void run_team(int team, const std::function<void(int)>& body) {
    if (team <= 1) {
        body(0);
        return;
    }
    if (workers == nullptr) workers = new Workers;
    const int started = workers->reserve(team);
    workers->start(started, body);
    std::exception_ptr first_error;
    try {
        body(0);
        for (int t = started; t < team; ++t) body(t);
    } catch (...) {
        first_error = std::current_exception();
    }
    const std::exception_ptr claimed_error = workers->claim_unstarted();
    const std::exception_ptr worker_error = workers->wait();
    if (first_error) std::rethrow_exception(first_error);
    if (claimed_error) std::rethrow_exception(claimed_error);
    if (worker_error) std::rethrow_exception(worker_error);
}

void stop_workers() {
    if (workers == nullptr) return;
    workers->stop();
    delete workers;
    workers = nullptr;
}

int allowed_cpus() {
#ifdef __linux__
    // Masks beyond CPU_SETSIZE (1024 CPUs) need a larger set: EINVAL asks for it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int got = sched_getaffinity(0, size, mask);
        const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
        CPU_FREE(mask);
        if (got == 0 || errno != EINVAL) return count;
    }
#endif
    return 0;
}

}  // namespace vintor
