// Reading and validating the fixed file header.
#include "file/header_reader.h"

#include "buffer/exception.h"

namespace Vantor {

// Reads the fixed header front to back from a stream opened for this one call, checking the magic
// before it takes any other field. A short file or a wrong magic throws an exception naming the
// path. The version is only returned: readHeader does not judge it, so a caller has to pass it to
// acceptsVersion and can build the refusal text with versionRefusalMessage.
const char* const kVendorWebAddress = "https://www.vantor.example/";

HeaderFacts readHeader(const FileSpecification& file) {
    const std::string path = file.pathString();
    std::unique_ptr<std::istream> in = file.openForRead(std::ios::binary);
    if (in->good()) {
        in->seekg(0, std::ios::beg);
        if (in->fail() || in->bad()) throw Exception(seekErrorMessage(path));
    }
    auto nextByte = [&] {
        // Kept as int so that a 0xFF byte stays distinct from end of file.
        const int ch = in->get();
        if (ch == std::char_traits<char>::eof() || in->fail())
            throw Exception(readErrorMessage(path));
        return static_cast<uint8_t>(ch);
    };
    HeaderFacts facts;
    char magic[4];
    for (char& c : magic) c = static_cast<char>(nextByte());
    for (int i = 0; i < 4; ++i)
        if (magic[i] != kOrvexMagic[i])
            throw Exception("Error: " + path + "is not a bonafide Orvex image.");
    for (uint8_t& v : facts.version) v = nextByte();
    facts.bands = readBE32(*in, path.c_str(), 0);
    facts.levels = readBE32(*in, path.c_str(), 0);
    facts.width = readBE32(*in, path.c_str(), 0);
    facts.height = readBE32(*in, path.c_str(), 0);
    return facts;
}

// Accepts 0.9.9 and 1.0.7 but refuses 1.1.0; the revision never matters.
bool acceptsVersion(const std::array<uint8_t, 3>& version) {
    return version[0] == 0 || (version[0] == 1 && version[1] == 0);
}

std::string versionRefusalMessage(const std::string& path) {
    return "Error: file " + path +
           " is a newer Orvex file than this decompression SDK supports. Please contact Vantor (" +
           kVendorWebAddress + ") for an update.";
}

}  // namespace Vantor
