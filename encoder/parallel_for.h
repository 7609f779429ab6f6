// A plain work-sharing loop for the encoder's independent items (blocks, row
// chunks, column stripes), with interrupt polling and the first failure rethrown.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "buffer/exception.h"
#include "buffer/worker_threads.h"
#include "decoder/callbacks.h"

namespace Vantor {

// Runs work(i, worker) for i in [0, count) on up to `threads` threads (worker
// 0 is the calling thread, which polls `interrupt` between items; workers are
// numbered below `threads`). The first exception stops the rest and is rethrown.
template <typename Work>
void parallelFor(size_t count, int32_t threads, const InterruptFunction& interrupt, Work&& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&](size_t worker) {
        try {
            for (;;) {
                if (stop.load()) return;
                if (worker == 0 && interrupt && interrupt()) throw Interrupt();
                const size_t i = next.fetch_add(1);
                if (i >= count) return;
                work(i, worker);
            }
        } catch (...) {
            std::lock_guard<std::mutex> g(failureLock);
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
    };
    const size_t helpers =
        std::min<size_t>(count > 0 ? count - 1 : 0, size_t(std::max(threads, 1) - 1));
    {
        // Items the helpers do not take (also when none could be made) fall
        // to the calling thread.
        WorkerThreads pool;
        pool.start(int32_t(helpers), [&](int32_t t) { run(size_t(t) + 1); });
        run(0);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace Vantor
