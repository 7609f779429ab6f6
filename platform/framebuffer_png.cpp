// Saving a context's frame buffer as a PNG file, atomically.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/standin.h"

namespace tvcore {

namespace {

// Reads a context's pixels into a Framebuffer, encodes them as 8-bit RGB into a temporary file
// beside the target, and renames that file over the target once the earlier steps have succeeded.
// On failure an existing target stays as it was and the temporary file is unlinked. The caller
// gets false, plus a message if it passed a string for one.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// libpng reports errors through longjmp; keep the C++ objects outside that frame.
bool writePNG(FILE* out, const Framebuffer& fb, std::string& why) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        why = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // A libpng error in the calls below jumps back here with a nonzero value, so this branch also
    // handles failures in mid-file. info is null only when its own creation failed.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        why = "PNG encoding failed";
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, png_uint_32(fb.width), png_uint_32(fb.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < fb.height; ++y)
        png_write_row(png, fb.rgb.data() + size_t(y) * size_t(fb.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool saveFramebufferPNG(HDC hdc, const std::string& path, std::string* error) {
    const Framebuffer fb = readFramebuffer(hdc);
    if (fb.width == 0) return fail(error, "cannot write " + path + ": the device context has no frame buffer");
    std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary file shares the target's directory because rename cannot move a file across
    // file systems. mkstemp fills in the six X's in place.
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) return fail(error, "cannot write " + path + ": " + std::strerror(errno));
    fchmod(fd, 0644);  // mkstemp makes it private; an image is an ordinary file
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        // close and unlink may overwrite errno.
        const int e = errno;
        close(fd);
        unlink(temp.c_str());
        return fail(error, "cannot write " + path + ": " + std::strerror(e));
    }
    std::string why;
    bool ok = writePNG(out, fb, why);
    // From here on the first failure's text is kept: later steps set why only while ok still
    // holds.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        if (ok) why = std::strerror(errno);
        ok = false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && fsync(fileno(out)) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    if (std::fclose(out) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return fail(error, "cannot write " + path + ": " + why);
    }
    return true;
}

}  // namespace tvcore
