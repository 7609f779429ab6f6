// The regression corpus and its manifest agree, and every damaged file in it
// that is a whole Orvex file ends, when opened and decoded from disk through
// the operating system's files, in a Vantor::Exception (with the refusal the
// manifest names, if any) or in pixels: never a crash or a foreign exception.
// (The replay tests run the same files through the fuzz targets over
// in-memory streams.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

fs::path corpusDir() { return orvex_test::sourceDir() / "tests" / "corpus"; }

struct Entry {
    std::string why;      // what the file pins down
    std::string refusal;  // part of the message the decode must end in, or empty
};

// "<target>/<file>" -> its entry.
std::map<std::string, Entry> manifest() {
    std::map<std::string, Entry> entries;
    std::ifstream in(corpusDir() / "MANIFEST");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << "manifest line without a tab: " << line;
        if (tab == std::string::npos) continue;
        Entry e;
        e.why = line.substr(tab + 1);
        const size_t second = e.why.find('\t');
        if (second != std::string::npos) {
            const std::string expect = e.why.substr(second + 1);
            e.why.resize(second);
            const std::string prefix = "refused: ";
            EXPECT_EQ(expect.rfind(prefix, 0), 0u) << "third column of " << line.substr(0, tab);
            if (expect.rfind(prefix, 0) == 0) e.refusal = expect.substr(prefix.size());
        }
        EXPECT_GT(e.why.size(), 20u) << "say what " << line.substr(0, tab) << " pins down";
        EXPECT_TRUE(entries.emplace(line.substr(0, tab), e).second)
            << "listed twice: " << line.substr(0, tab);
    }
    return entries;
}

// Regression files: one directory per fuzz target.
std::set<std::string> filesOnDisk() {
    std::set<std::string> files;
    for (const auto& dir : fs::directory_iterator(corpusDir())) {
        if (!dir.is_directory()) continue;
        for (const auto& f : fs::directory_iterator(dir.path()))
            if (f.is_regular_file())
                files.insert(dir.path().filename().string() + "/" + f.path().filename().string());
    }
    return files;
}

TEST(RegressionCorpus, ManifestListsExactlyTheFiles) {
    const auto listed = manifest();
    const auto present = filesOnDisk();
    for (const auto& entry : listed)
        EXPECT_TRUE(present.count(entry.first)) << "listed but missing: " << entry.first;
    for (const auto& file : present) EXPECT_TRUE(listed.count(file)) << "not in MANIFEST: " << file;
}

// Files of the open, decode and host targets, with the decode request or draw
// trailer cut off where the target has one, opened from disk.
TEST(RegressionCorpus, DamagedFilesEndInAnExceptionOrPixelsThroughTheFileSystem) {
    const std::map<std::string, size_t> trailers = {{"open", 0}, {"decode", 12}, {"host", 8}};
    const fs::path scratch = orvex_test::scratchDir();
    for (const auto& entry : manifest()) {
        const std::string& name = entry.first;
        const std::string target = name.substr(0, name.find('/'));
        const auto trailer = trailers.find(target);
        if (trailer == trailers.end()) continue;
        std::ifstream in(corpusDir() / name, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.resize(bytes.size() - std::min(bytes.size(), trailer->second));
        const fs::path path = scratch / "regression.orx";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

        SCOPED_TRACE(name);
        const std::string& refusal = entry.second.refusal;
        try {
            const Vantor::OrvexFile file{Vantor::FileSpecification(path.string())};
            Vantor::OrvexNavigator navigator(file);
            navigator.setRegion(0, Vantor::Rectangle(0, 0, std::min(file.width(), 256) - 1,
                                                     std::min(file.height(), 256) - 1));
            Vantor::ImageBuffer buffer(Vantor::ImageBufferInfo(
                Vantor::Layout::BIP, Vantor::ColorSpace::RGB, 3, Vantor::SampleType::Uint8));
            buffer.setStripHeight(16);
            navigator.decode(buffer);
            EXPECT_TRUE(refusal.empty()) << "decoded where it must be refused with \"" << refusal << "\"";
        } catch (const Vantor::Exception& e) {
            const std::string m = Vantor::messageOf(e);
            EXPECT_FALSE(m.empty());
            if (!refusal.empty()) {
                EXPECT_NE(m.find(refusal), std::string::npos) << m;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "foreign exception: " << e.what();
        }
    }
}

}  // namespace
