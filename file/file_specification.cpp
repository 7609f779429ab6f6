// File paths, opening through a pluggable stream source, and big-endian reads.
#include "file/file_specification.h"

#include <fstream>

#include "buffer/exception.h"
#include "file/os_file_stream.h"

namespace Vantor {

namespace {
// Keeps a file's path together with the source its streams come from, and opens the file through
// that source. The constructors and setSource replace a null source with the shared
// operating-system one, so the opening methods use source_ without checking it. The name methods
// edit only the stored string. The message builders and readBE32 work without the class, from a
// bare path or stream.
class OsStreamSource final : public StreamSource {
public:
    std::unique_ptr<std::istream> open(const std::string& path,
                                       std::ios::openmode mode) const override {
#ifdef _WIN32
        return std::make_unique<std::ifstream>(path, mode | std::ios::in);
#else
        // Reading is the common case and takes the positional-read stream;
        // a caller asking to write as well gets a file stream.
        if (mode & (std::ios::out | std::ios::app | std::ios::trunc))
            return std::make_unique<std::fstream>(path, mode | std::ios::in);
        // Only the ate bit is handed on; other mode bits do not affect this stream.
        return std::make_unique<OsFileStream>(path, (mode & std::ios::ate) != 0);
#endif
    }
};
}  // namespace

// The function-local static gives one instance for the whole program, which openFile relies on
// when it compares source pointers.
std::shared_ptr<const StreamSource> osStreamSource() {
    static const std::shared_ptr<const StreamSource> source = std::make_shared<OsStreamSource>();
    return source;
}

const char* const FileSpecification::kUninitialized = "///:::\\\\\\UNITIALIZED_FILESPEC";

FileSpecification::FileSpecification() : path_(kUninitialized), source_(osStreamSource()) {}

// A null path becomes the empty string, because building a std::string from null is undefined.
FileSpecification::FileSpecification(const char* path)
    : path_(path ? path : ""), source_(osStreamSource()) {}

FileSpecification::FileSpecification(const std::string& path)
    : path_(path), source_(osStreamSource()) {}

FileSpecification::FileSpecification(const std::string& path,
                                     std::shared_ptr<const StreamSource> source)
    : path_(path), source_(source ? std::move(source) : osStreamSource()) {}

void FileSpecification::setSource(std::shared_ptr<const StreamSource> source) {
    source_ = source ? std::move(source) : osStreamSource();
}

bool FileSpecification::isUninitialized() const { return path_ == kUninitialized; }

bool FileSpecification::exists() const {
    if (isUninitialized()) return false;
    auto s = source_->open(path_, std::ios::binary | std::ios::in);
    return s && s->good();
}

FILE* FileSpecification::openFile(const char* mode) const {
    // std::fopen reaches only the operating system's files, so a path served by another source
    // yields nullptr rather than an unrelated file of the same name.
    if (isUninitialized() || source_ != osStreamSource()) return nullptr;
    return std::fopen(path_.c_str(), mode);
}

std::unique_ptr<std::istream> FileSpecification::openForRead(std::ios::openmode mode) const {
    std::unique_ptr<std::istream> s;
    // An uninitialised path leaves s null and so ends in the same exception as a failed open.
    if (!isUninitialized()) s = source_->open(path_, mode | std::ios::in);
    if (!s || !s->good()) throw Exception(openErrorMessage(path_));
    return s;
}

std::string FileSpecification::fileName() const {
    size_t slash = path_.rfind('\\');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void FileSpecification::setFileName(const std::string& name) {
    size_t slash = path_.rfind('\\');
    if (slash == std::string::npos)
        path_ = name;
    else
        path_ = path_.substr(0, slash + 1) + name;
}

// Cuts at the last dot of the file name only, so c.tar.gz with txt becomes c.tar.txt, and a name
// without a dot just gains the extension.
void FileSpecification::setExtension(const std::string& extension) {
    std::string name = fileName();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    setFileName(name + "." + extension);
}

std::string openErrorMessage(const std::string& path) {
    return "Error opening " + path + " for read.";
}

std::string readErrorMessage(const std::string& path) {
    return path.empty() ? std::string("Error reading from stream.") : "Error reading " + path + ".";
}

std::string seekErrorMessage(const std::string& path) {
    return "Error seeking in  " + path + " for ios::beg.";
}

int32_t readBE32(std::istream& in, const char* path, int byteOrder) {
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    if (in.fail() || in.bad()) throw Exception(readErrorMessage(path ? path : ""));
    // The shifts below take b[0] as the lowest byte, so big-endian input is reversed first: 00 00
    // 01 00 becomes 00 01 00 00 and gives 256.
    if (byteOrder != 1) {
        std::swap(b[0], b[3]);
        std::swap(b[1], b[2]);
    }
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return static_cast<int32_t>(v);
}

}  // namespace Vantor
