// The category of a file by its extension: a fixed table of eleven keys, "other" for
// every extension not listed and for none.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace qmh::index {

inline constexpr std::string_view kOther = "other";

// Each key with its extensions (lower case, separated by single spaces). No extension
// stands under two keys; "other" has no list.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCategoryLists{{
    {"photos", "jpg jpeg png gif bmp webp heic heif tif tiff raw cr2 cr3 nef arw dng orf rw2 svg ico avif"},
    {"videos", "mp4 mov avi mkv wmv flv webm m4v 3gp mpg mpeg mts m2ts"},
    {"music", "mp3 wav flac aac ogg m4a wma opus aiff alac mid midi"},
    {"pdf", "pdf"},
    {"word", "doc docx odt rtf pages"},
    {"excel", "xls xlsx xlsm ods csv numbers"},
    {"slides", "ppt pptx odp key"},
    {"text", "txt md log json xml html htm ini cfg yaml yml"},
    {"archives", "zip rar 7z tar gz bz2 xz tgz iso"},
    {"apps", "exe msi apk bat cmd ps1 jar appx msix"},
}};

// The key for an extension (without the dot, any letter case).
std::string_view Category(std::string_view ext);

// Extensions whose files are read as plain text for the document index.
bool IsPlainText(std::string_view ext);

}  // namespace qmh::index
