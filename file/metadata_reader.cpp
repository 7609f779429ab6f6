// Lookup and listing of metadata elements.
#include "file/metadata_reader.h"

#include <algorithm>

#include "buffer/exception.h"

namespace Vantor {

// Finds metadata elements by key and prints them as text. A lookup that finds nothing answers with
// the shared empty_ element instead of throwing, so callers test isEmpty(). The listing takes its
// format from the type of an element's first cell and passes each numeric cell it shows through
// writeCell, which throws when a cell does not fit that type.
const MetadataElement& MetadataReaderImp::get(const std::string& key) const {
    auto it = elements_.find(key);
    return it == elements_.end() ? empty_ : it->second;
}

void MetadataReaderImp::insert(const MetadataElement& element) {
    // upper_bound keeps elements of one key in insertion order, so get()
    // answers the first one inserted.
    elements_.emplace_hint(elements_.upper_bound(element.key()), element.key(), element);
}

namespace {

bool oneOf(int32_t type, std::initializer_list<int32_t> accepted) {
    return std::find(accepted.begin(), accepted.end(), type) != accepted.end();
}

// Writes cell v as the listing shows values of an element whose first cell
// has type `first`.
void writeCell(std::ostream& out, int32_t first, const MetadataValue& v) {
    const int32_t t = v.type();
    // The first cell's type sets which cell types may follow: after a TYPE_SHORT first cell a
    // TYPE_BYTE cell holding 7 prints as 7, while a TYPE_SHORT cell after a TYPE_BYTE first cell
    // is refused.
    switch (first) {
        case TYPE_BYTE:
            if (t != TYPE_BYTE) break;
            // Widened to unsigned because a stream would print a uint8_t as a character.
            out << unsigned(v.uint8Value());
            return;
        case TYPE_SHORT:
            if (!oneOf(t, {TYPE_SHORT, TYPE_BYTE})) break;
            out << (t == TYPE_SHORT ? unsigned(v.uint16Value()) : unsigned(v.uint8Value()));
            return;
        case TYPE_LONG:
            if (!oneOf(t, {TYPE_LONG, TYPE_SHORT, TYPE_BYTE})) break;
            out << (t == TYPE_LONG    ? v.uint32Value()
                    : t == TYPE_SHORT ? uint32_t(v.uint16Value())
                                      : uint32_t(v.uint8Value()));
            return;
        case TYPE_SBYTE:
            if (t != TYPE_SBYTE) break;
            out << char(v.int8Value());
            return;
        case TYPE_SSHORT:
            if (t != TYPE_SSHORT) break;
            out << v.int16Value();
            return;
        case TYPE_SLONG:
            if (!oneOf(t, {TYPE_SLONG, TYPE_SSHORT})) break;
            out << (t == TYPE_SLONG ? v.int32Value() : int32_t(v.int16Value()));
            return;
        case TYPE_FLOAT:
            out << v.asFloat();  // asFloat refuses what a float cell may not hold
            return;
        case TYPE_DOUBLE: out << v.asDouble(); return;
        default: break;
    }
    // Reached by each break above, for a mismatched cell as well as for an unlisted first type.
    throw Exception(kBadCastMessage);
}

}  // namespace

void MetadataReader::listElements(std::ostream& out) const {
    for (const MetadataElement& e : *this) {
        out << "Key: " << e.key() << "\n\t--- " << e.width() << " Value(s): ";
        // Throws for an element without cells, after its key line has already been written to out.
        const int32_t first = e.value(0, 0).type();
        if (first == TYPE_ASCII) {
            out << e.value(0, 0).stringValue() << "\n\t--- Type: " << TagSet::cellTypeName(first)
                << "\n";
        } else if (tagValueSize(first) > 0) {
            // Shows at most five cells, all from row 0; further rows of a table are not printed.
            const int32_t n = std::min(e.width(), 5);
            for (int32_t c = 0; c < n; ++c) {
                writeCell(out, first, e.value(0, c));
                out << " ";
            }
            if (n == 5) out << "...";
            out << "\n\t--- Type: " << TagSet::cellTypeName(first) << "\n";
        }
        out << "\n";
    }
}

}  // namespace Vantor
