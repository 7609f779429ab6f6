// Page allocation for bitmap memory (VirtualAlloc / VirtualFree) on anonymous
// mappings; allocation sizes are remembered so that a release needs only the address.
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/device_context.h"

namespace {

// One mutex-guarded table ties the functions together: VirtualAlloc enters each new mapping under
// its address, VirtualFree takes the entry out before unmapping, and liveVirtualAllocationCount
// reports how many entries remain. Failures set the last error and return null or FALSE.
struct Allocations {
    std::mutex mutex;
    std::unordered_map<void*, size_t> sizes;
};

Allocations& allocations() {
    static Allocations* a = new Allocations;  // outlives every static destructor
    return *a;
}

}  // namespace

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    int protection;
    switch (flProtect) {
    case PAGE_NOACCESS: protection = PROT_NONE; break;
    case PAGE_READONLY: protection = PROT_READ; break;
    case PAGE_READWRITE: protection = PROT_READ | PROT_WRITE; break;
    // PROT_NONE is 0, so an unsupported protection needs a negative marker to stay distinct from
    // PAGE_NOACCESS.
    default: protection = -1;
    }
    if (lpAddress || dwSize == 0 || protection < 0 ||
        flAllocationType != (MEM_COMMIT | MEM_RESERVE)) {
        tvcore::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Keeps the rounding below from wrapping around to a tiny size.
    if (dwSize > SIZE_MAX - page) {
        tvcore::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
    const size_t size = (dwSize + page - 1) / page * page;
    void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        tvcore::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.sizes[p] = size;
    return p;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    if (!lpAddress || dwSize != 0 || dwFreeType != MEM_RELEASE) {
        tvcore::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t size;
    {
        Allocations& a = allocations();
        std::lock_guard<std::mutex> lock(a.mutex);
        auto it = a.sizes.find(lpAddress);
        // Only the exact start address of a live block is found; an inner address or a second
        // release fails here, before munmap.
        if (it == a.sizes.end()) {
            tvcore::setLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        size = it->second;
        // Must precede munmap: once unmapped, the address can be reused by a concurrent
        // VirtualAlloc, whose new entry a later erase would remove.
        a.sizes.erase(it);
    }
    munmap(lpAddress, size);
    return TRUE;
}

}  // extern "C"

namespace tvcore {

size_t liveVirtualAllocationCount() {
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.sizes.size();
}

}  // namespace tvcore
