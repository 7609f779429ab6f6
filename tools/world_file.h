// World files: the six-line text files beside an image that place it in world
// coordinates (x size, x rotation, y rotation, y size, x and y of the centre
// of the upper-left pixel).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/geo_reference.h"

namespace orvex::io {

// Extensions a world file of imagePath may have, most specific first:
// first and last letter of the image extension + "w" (".tfw" for ".tif",
// ".pgw" for ".png", ".jgw" for ".jpeg"), the whole extension + "w"
// (".tifw"), and ".wld". All lower case, without the dot.
std::vector<std::string> worldFileExtensions(const std::string& imagePath);

// The world file beside imagePath, if one exists. Names are compared without
// regard to case; an exact-case match wins over another one.
std::optional<std::string> findWorldFile(const std::string& imagePath);

// Parses the world file text; `path` is only used in messages. Blank lines are
// skipped; the first six lines must each hold one number. Throws
// Vantor::Exception naming path and the offending line.
GeoReference parseWorldFile(const std::string& text, const std::string& path);

// Reads and parses the world file at path (through Vantor::FileSpecification).
GeoReference readWorldFile(const std::string& path);

// The six lines for geo, each number written with the fewest digits that read
// back to the same double.
std::string formatWorldFile(const GeoReference& geo);

// Writes formatWorldFile(geo) to path through an OutputFile (all or nothing).
void writeWorldFile(const std::string& path, const GeoReference& geo);

// The world file an Orvex reader looks for beside imagePath: the extension
// replaced by "OXW", exactly as the file layer derives it.
std::string oxwPathFor(const std::string& imagePath);

// The conventional world file for an image written at imagePath: first and
// last letter of its extension + "w" (".pgw" for ".png"), or ".wld" when the
// extension is shorter than two letters or missing.
std::string worldFilePathFor(const std::string& imagePath);

}  // namespace orvex::io
