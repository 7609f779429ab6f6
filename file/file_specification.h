// FileSpecification: the path of one file and the only way the decompression
// library reaches the file system; readBE32 and the shared reader messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ios>
#include <istream>
#include <memory>
#include <string>

namespace Vantor {

// Where a FileSpecification's bytes come from. The default reads the
// operating system's files; other sources (an in-memory store, a virtual file
// system) plug in here so that every reader of the library works on them.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // A new stream on path, or nullptr (or a stream that is not good) when the
    // file cannot be opened.
    virtual std::unique_ptr<std::istream> open(const std::string& path,
                                               std::ios::openmode mode) const = 0;
};

// The operating system's files, read with positional reads (OsFileStream).
std::shared_ptr<const StreamSource> osStreamSource();

class FileSpecification {
public:
    // The marker held by a specification made without a path.
    static const char* const kUninitialized;

    FileSpecification();
    FileSpecification(const char* path);         // NOLINT: implicit by design
    FileSpecification(const std::string& path);  // NOLINT: implicit by design
    FileSpecification(const std::string& path, std::shared_ptr<const StreamSource> source);
    FileSpecification(const FileSpecification&) = default;
    FileSpecification& operator=(const FileSpecification&) = default;
    virtual ~FileSpecification() = default;

    const char* path() const { return path_.c_str(); }
    const std::string& pathString() const { return path_; }
    bool isUninitialized() const;
    bool exists() const;

    // C-library handle on the path (operating-system files only), or nullptr.
    FILE* openFile(const char* mode) const;
    // A new input stream opened with mode | in, owned by the caller. Throws
    // "Error opening <path> for read." when it is not good.
    std::unique_ptr<std::istream> openForRead(std::ios::openmode mode = std::ios::binary) const;

    std::string fileName() const;
    void setFileName(const std::string& name);
    void setExtension(const std::string& extension);

    const std::shared_ptr<const StreamSource>& source() const { return source_; }
    void setSource(std::shared_ptr<const StreamSource> source);

private:
    std::string path_;
    std::shared_ptr<const StreamSource> source_;
};

// Reader messages composed around a path.
std::string openErrorMessage(const std::string& path);   // "Error opening P for read."
std::string readErrorMessage(const std::string& path);   // "Error reading P." / "Error reading from stream."
std::string seekErrorMessage(const std::string& path);   // "Error seeking in  P for ios::beg."

// Reads 4 bytes; byteOrder 1 takes them least significant first, any other
// value most significant first (the file format's order; every caller passes 0).
int32_t readBE32(std::istream& in, const char* path, int byteOrder = 0);

}  // namespace Vantor
