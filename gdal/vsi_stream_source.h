// VsiStreamSource: opens a file's bytes through GDAL's virtual file system
// (local files, /vsimem/, /vsizip/, /vsicurl/, ...) for every reader of the
// decompression library.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "cpl_vsi.h"
#include "file/file_specification.h"

namespace orvex_gdal {

// A read-only, seekable stream buffer over a VSILFILE*, which it owns.
class VsiStreambuf final : public std::streambuf {
public:
    static constexpr size_t kDefaultBufferSize = 4096;

    explicit VsiStreambuf(VSILFILE* file, size_t bufferSize = kDefaultBufferSize);
    VsiStreambuf(const VsiStreambuf&) = delete;
    VsiStreambuf& operator=(const VsiStreambuf&) = delete;
    ~VsiStreambuf() override;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios::openmode which) override;

private:
    // File offset of the byte at gptr().
    uint64_t position() const;
    // Discards the buffer and moves the file to `offset`.
    bool seekTo(uint64_t offset);
    uint64_t fileSize();

    VSILFILE* file_;
    std::vector<char> buffer_;
    uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    int64_t size_ = -1;         // known file size, -1 before the first query
};

// An input stream that owns its VsiStreambuf.
class VsiInputStream final : public std::istream {
public:
    explicit VsiInputStream(VSILFILE* file);

private:
    VsiStreambuf buf_;
};

// The StreamSource that a FileSpecification uses for paths GDAL opens.
class VsiStreamSource final : public Vantor::StreamSource {
public:
    VsiStreamSource() = default;
    // `mainPath` is the dataset's file and `siblings` the directory listing
    // GDAL made while opening it (a CSL list, may be null: then every path is
    // tried). Paths beside the main file that the listing does not hold are
    // refused without touching the file system, which saves remote requests
    // for the optional side files.
    VsiStreamSource(const std::string& mainPath, char** siblings);

    std::unique_ptr<std::istream> open(const std::string& path,
                                       std::ios::openmode mode) const override;

private:
    bool knownAbsent(const std::string& path) const;

    std::string directory_;
    std::string mainPath_;
    bool haveSiblings_ = false;
    std::vector<std::string> siblings_;  // upper-cased names
};

}  // namespace orvex_gdal
