// OutputFile: writes a file under a temporary name beside its target and puts
// it in place only when the whole output has succeeded.
//
// Interrupts: a tool calls installInterruptHandler() once at start-up and polls
// interruptRequested() (for instance as the decoder's or encoder's interrupt
// function). The first SIGINT or SIGTERM only sets that flag, so the work
// unwinds normally and every OutputFile destructor removes its temporary. A
// second signal, for work that does not poll, removes all pending temporaries
// from within the handler and ends the process with status 128 + signal.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace orvex::io {

class OutputFile {
public:
    // Creates the temporary file exclusively (same directory as target,
    // unique name starting with "." + target's file name). Throws
    // Vantor::Exception naming target when it cannot be created.
    explicit OutputFile(const std::string& target);
    // Removes the temporary unless commit() succeeded.
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& targetPath() const { return target_; }
    const std::string& temporaryPath() const { return temporary_; }

    // Buffered, seekable byte stream on the temporary file.
    std::ostream& stream();
    // The temporary's descriptor (open for reading and writing) for libraries
    // that do their own I/O. Use either the stream or the descriptor.
    int descriptor() const { return fd_; }

    // Flushes, syncs and closes the temporary, then renames it over the
    // target. Throws naming the target on any failure; the temporary is then
    // removed and the target left as it was.
    void commit();
    // Removes the temporary now (the destructor does the same).
    void discard() noexcept;
    bool committed() const { return committed_; }

private:
    class Buffer;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;
    bool committed_ = false;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// SIGINT and SIGTERM handling as described above. Safe to call more than once.
void installInterruptHandler();
// True once SIGINT or SIGTERM arrived (or requestInterrupt() was called).
bool interruptRequested();
// Sets the flag as a signal would (for tests and for callers' own handlers).
void requestInterrupt();
void clearInterruptRequest();
// Unlinks every temporary still pending; async-signal-safe.
void removePendingTemporaries() noexcept;

}  // namespace orvex::io
