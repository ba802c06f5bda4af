// The thread pool behind for_chunks.
//
// One job at a time: a caller that finds the pool busy (another Python thread
// running a kernel) does its own job on its own thread, which gives the same
// result.  After fork() the child has none of the parent's threads, so a pool
// made by another process runs everything on the caller.
#include "nimbrel/kernels/parallel.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace nimbrel::kernels {

namespace {

struct Pool {
    unsigned threads = 1;  // the caller included
#if defined(__linux__)
    pid_t pid = 0;
#endif
    std::mutex busy;  // held by the caller whose job runs

    std::mutex m;
    std::condition_variable wake;
    std::condition_variable done;
    bool started = false;
    unsigned workers = 0;          // threads actually started
    std::uint64_t generation = 0;  // one per job
    unsigned active = 0;           // workers still in the current job
    std::int64_t chunks = 0;
    void (*task)(void*, std::int64_t) = nullptr;
    void* ctx = nullptr;
    std::atomic<std::int64_t> next{0};

    void work() {
        for (std::int64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) task(ctx, c);
    }

    void worker_loop() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            wake.wait(lk, [&] { return generation != seen; });
            seen = generation;
            lk.unlock();
            work();
            lk.lock();
            if (--active == 0) done.notify_one();
        }
    }

    void start() {
        started = true;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                std::thread(&Pool::worker_loop, this).detach();
                ++workers;
            } catch (...) {
                break;  // no more threads to be had: the ones running share the work
            }
        }
    }
};

void run_serial(std::int64_t chunks, void (*task)(void*, std::int64_t), void* ctx) {
    for (std::int64_t c = 0; c < chunks; ++c) task(ctx, c);
}

void run(void* state, std::int64_t chunks, void (*task)(void*, std::int64_t), void* ctx) {
    Pool& p = *static_cast<Pool*>(state);
#if defined(__linux__)
    if (getpid() != p.pid) return run_serial(chunks, task, ctx);
#endif
    std::unique_lock<std::mutex> busy(p.busy, std::try_to_lock);
    if (!busy.owns_lock()) return run_serial(chunks, task, ctx);
    {
        std::lock_guard<std::mutex> lk(p.m);
        if (!p.started) p.start();
        if (p.workers == 0) return run_serial(chunks, task, ctx);
        p.chunks = chunks;
        p.task = task;
        p.ctx = ctx;
        p.next.store(0);
        p.active = p.workers;
        ++p.generation;
    }
    p.wake.notify_all();
    p.work();
    std::unique_lock<std::mutex> lk(p.m);
    p.done.wait(lk, [&] { return p.active == 0; });
}

std::atomic<const Executor*> g_executor{nullptr};

}  // namespace

Executor* make_pool_executor(unsigned threads) {
    auto* pool = new Pool;  // lives as long as the process: its threads may still wait on it
    pool->threads = std::max(1u, threads);
#if defined(__linux__)
    pool->pid = getpid();
#endif
    return new Executor{kExecutorAbi, pool->threads, pool, &run};
}

const Executor* executor() { return g_executor.load(std::memory_order_acquire); }

void set_executor(const Executor* e) { g_executor.store(e, std::memory_order_release); }

unsigned available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nimbrel::kernels
