// `orvex info FILE [--json]`: the description of an Orvex file, as text or JSON.
#include <iostream>
#include <memory>
#include <string>

#include "buffer/exception.h"
#include "buffer/image_buffer_info.h"
#include "decoder/orvex_decoder.h"
#include "file/file_specification.h"
#include "file/metadata_value.h"
#include "file/orvex_file.h"
#include "file/tag_set.h"
#include "tools/command_registry.h"
#include "tools/decode_json.h"

namespace orvex::tool {

namespace {

// Registers the `info` subcommand, which opens an Orvex file and describes it on standard output.
// Plain text comes from the file object's own describe(), while --json walks the same object
// through a JsonWriter, from the basic facts over the resolution levels to the metadata cells. The
// writer keeps track of nesting and commas, so the code here has to pair each begin with its end
// and put a key before each value inside an object. The output stream is checked at the end, so
// that a failed write is reported as an error.
struct InfoOptions {
    std::string path;
    bool json = false;
};

const char* kindName(int32_t kind) {
    switch (kind) {
        case Vantor::MetadataElement::kSingle: return "single";
        case Vantor::MetadataElement::kArray: return "array";
        case Vantor::MetadataElement::kTable: return "table";
        default: return "unknown";
    }
}

// Writes one metadata cell by its own stored type. Integers are widened to int64_t, which keeps a
// large unsigned 32-bit value such as 4294967295 positive. A type outside the list becomes null,
// so the row keeps its number of columns.
void writeCell(JsonWriter& json, const Vantor::MetadataValue& v) {
    using namespace Vantor;
    switch (v.type()) {
        case TYPE_BYTE: json.value(int64_t(v.uint8Value())); break;
        case TYPE_SHORT: json.value(int64_t(v.uint16Value())); break;
        case TYPE_LONG: json.value(int64_t(v.uint32Value())); break;
        case TYPE_SBYTE: json.value(int64_t(v.int8Value())); break;
        case TYPE_SSHORT: json.value(int64_t(v.int16Value())); break;
        case TYPE_SLONG: json.value(int64_t(v.int32Value())); break;
        // The float is widened before printing, so the text shows the exact stored value: 0.1f
        // comes out as 0.10000000149011612.
        case TYPE_FLOAT: json.value(double(v.floatValue())); break;
        case TYPE_DOUBLE: json.value(v.doubleValue()); break;
        case TYPE_ASCII: json.value(v.stringValue()); break;
        default: json.null(); break;
    }
}

void writeJson(const Vantor::OrvexFile& file, std::ostream& out) {
    using namespace Vantor;
    JsonWriter json(out);
    json.beginObject();
    json.key("file");
    json.value(file.fileSpec().pathString());
    json.key("width");
    json.value(file.width());
    json.key("height");
    json.value(file.height());
    json.key("bands");
    json.value(file.numBands());
    json.key("levels");
    json.value(file.numLevels());
    const auto version = file.version();
    json.key("version");
    json.value(std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
               std::to_string(version[2]));

    const auto scheme = file.colorScheme();
    json.key("colorScheme");
    json.beginObject();
    json.key("colorSpace");
    json.value(scheme.colorSpace);
    json.key("name");
    json.value(colorSpaceName(scheme.colorSpace));
    json.key("bands");
    json.value(scheme.numBands);
    json.endObject();

    json.key("georeferenced");
    json.value(file.georeferenced());
    // These fields are written whether or not the file is georeferenced, so a consumer has to look
    // at "georeferenced" before using them.
    json.key("georeference");
    json.beginObject();
    json.key("ulX");
    json.value(file.ulX());
    json.key("ulY");
    json.value(file.ulY());
    json.key("resX");
    json.value(file.resX());
    json.key("resY");
    json.value(file.resY());
    json.key("xRotation");
    json.value(file.xRotation());
    json.key("yRotation");
    json.value(file.yRotation());
    json.endObject();

    json.key("dither");
    json.value(file.dither());
    json.key("noData");
    // A null pointer means that the file has no no-data value, which is kept distinct from a
    // stored value of 0: the first prints null, the second an array such as [0].
    if (const uint8_t* noData = file.noData()) {
        json.beginInlineArray();
        for (int32_t i = 0; i < file.noDataSize(); ++i) json.value(int64_t(noData[i]));
        json.endArray();
    } else {
        json.null();
    }

    json.key("resolutionLevels");
    json.beginArray();
    // The bound is inclusive because scale 0 is the full resolution and does not count as a level:
    // a file with 5 levels lists 6 entries, scales 0 to 5. These are the non-enlarging scales that
    // planDecode accepts.
    for (int32_t s = 0; s <= file.numLevels(); ++s) {
        const Dimension d =
            imageSizeAtScale(file.width(), file.height(), s, file.fileSpec().pathString());
        json.beginObject();
        json.key("scale");
        json.value(s);
        json.key("width");
        json.value(d.width());
        json.key("height");
        json.value(d.height());
        json.endObject();
    }
    json.endArray();

    json.key("metadata");
    json.beginArray();
    for (const MetadataElement& e : file.metadata()) {
        json.beginObject();
        json.key("key");
        json.value(e.key());
        // The element's type is read from its first cell. The size test comes first because an
        // element without rows or columns has no such cell; it is reported as TYPE_UNKNOWN with an
        // empty "values" array.
        const int32_t type = e.width() > 0 && e.height() > 0 ? e.value(0, 0).type() : TYPE_UNKNOWN;
        json.key("type");
        json.value(type);
        json.key("typeName");
        json.value(TagSet::typeName(type));
        json.key("kind");
        json.value(kindName(e.kind()));
        json.key("width");
        json.value(e.width());
        json.key("height");
        json.value(e.height());
        json.key("values");
        // Values are nested by row whatever the kind, so a reader needs one code path: a single 7
        // is [[7]] and a table of two rows has two inner arrays. The inner arrays are inline,
        // which puts each row on a line of its own.
        json.beginArray();
        for (int32_t r = 0; r < e.height(); ++r) {
            json.beginInlineArray();
            for (int32_t c = 0; c < e.width(); ++c) writeCell(json, e.value(r, c));
            json.endArray();
        }
        json.endArray();
        json.endObject();
    }
    json.endArray();
    json.endObject();
    json.finish();
}

void runInfo(const InfoOptions& options) {
    const Vantor::OrvexFile file(Vantor::FileSpecification(options.path), 0);
    if (options.json)
        writeJson(file, std::cout);
    else
        file.describe(std::cout);
    // Output may still sit in the stream's buffer, where a full disk goes unnoticed. Flushing
    // first makes such a failure visible to the test that follows.
    std::cout.flush();
    // The message contains the path, so namingFile passes it on without adding the path a second
    // time.
    if (!std::cout) throw Vantor::Exception("Error writing the description of " + options.path + ".");
}

const CommandRegistration registration("info", [](CLI::App& app) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", "Describe an Orvex file: size, bands, levels, version, georeference and metadata");
    sub->add_option("FILE", options->path, "Orvex file to describe")->required();
    sub->add_flag("--json", options->json,
                  "Print the same facts as JSON, with every metadata element's type, shape and values");
    // The lambda's copy of the shared_ptr keeps the bound fields alive from registration until the
    // command line is parsed and the callback runs.
    sub->callback([options] { namingFile(options->path, [&] { runInfo(*options); }); });
});

}  // namespace

}  // namespace orvex::tool
