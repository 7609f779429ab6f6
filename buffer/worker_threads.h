// Worker threads that start their work together, once all of them exist.
//
// A thread that starts working as soon as it is made competes with the
// making of the rest: it may run on its maker's processor until the next
// scheduler tick, and its first page faults and file opens contend with the
// stack mappings the next threads need. Made first and released together,
// fifteen decoder threads start within about a millisecond instead of two to
// ten. The threads are joined when the object goes.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Vantor {

// Threads to use when the caller asked for `requested` (0 or less: one per
// processor).
inline int32_t threadsFor(int32_t requested) {
    return requested > 0 ? requested : int32_t(std::max(1u, std::thread::hardware_concurrency()));
}

class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join(); }

    // Runs body(i) for i = 0 ... count - 1, each on a thread of its own with
    // its own copy of `body`, all released at once when they exist. Returns
    // how many threads run: fewer than `count` only when the system would
    // not make more (the ones made still run; work shared through a counter
    // goes on with them). Any other failure passes on, and the threads made
    // end without running `body`. Call once.
    template <typename Body>
    int32_t start(int32_t count, const Body& body) {
        try {
            if (count > 0) threads_.reserve(size_t(count));
            for (int32_t i = 0; i < count; ++i)
                threads_.emplace_back([this, body, i] {
                    takeAllocatorArena();
                    if (passGate()) body(i);
                });
        } catch (const std::system_error&) {
            // Out of threads: go on with those made.
        } catch (...) {
            release(true);
            join();
            throw;
        }
        release();
        return int32_t(threads_.size());
    }

    // Waits for every thread to end.
    void join() {
        release();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    // A thread's first allocation sets up its own heap in the C library's
    // allocator, which maps and trims address space under the process-wide
    // lock on the memory map. Done before the gate, each thread's meets only
    // the making of the next thread; after it, all of them queue on that lock
    // together with each other's page faults (fifteen threads: 2-6 ms).
    static void takeAllocatorArena() {
        void* volatile block = std::malloc(1);
        std::free(block);
    }

    // The gate is a mutex and a condition variable rather than a std::latch,
    // whose waiting hung under the Windows cross build's threads.
    void release(bool cancel = false) {
        {
            std::lock_guard<std::mutex> lock(gateLock_);
            if (released_) return;
            released_ = true;
            cancelled_ = cancel;
        }
        gateOpen_.notify_all();
    }
    // Waits for the gate; whether the thread is to run its body.
    bool passGate() {
        std::unique_lock<std::mutex> lock(gateLock_);
        gateOpen_.wait(lock, [this] { return released_; });
        return !cancelled_;
    }

    std::mutex gateLock_;
    std::condition_variable gateOpen_;
    bool released_ = false;
    bool cancelled_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace Vantor
