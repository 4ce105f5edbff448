// The media kind of a file name over every listed extension, upper and mixed
// case, names without a usable extension and extensions outside the table.
#include "vx/records/media_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace vx::records {
namespace {

// Classifies file names as video, audio, image or plain file by the text after the last dot. The
// listed extensions are tried in lower and upper case, and a second table holds the edge cases.
TEST(MediaKind, OfNames) {
    struct Case {
        const char* kind;
        std::vector<std::string> extensions;
    } listed[] = {
        {"video", {"mp4", "mov", "mkv", "avi", "webm"}},
        {"audio", {"wav", "mp3", "m4a", "aac", "ogg", "flac"}},
        {"image", {"png", "jpg", "jpeg", "gif", "bmp", "webp"}},
    };
    for (const auto& c : listed)
        for (const auto& ext : c.extensions) {
            std::string upper = ext;
            // Shifts ASCII letters only, so the digit in mp4 stays and the result is MP4.
            for (char& ch : upper)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            EXPECT_EQ(media_kind_of_name("clip." + ext), c.kind) << ext;
            // The dot in the folder name must not be taken for the start of the extension.
            EXPECT_EQ(media_kind_of_name("dir.v2/Clip." + upper), c.kind) << upper;
        }
    // A leading dot counts here, so .png is an image. A trailing space or a non-ASCII letter
    // belongs to the extension and makes it unknown.
    struct Named {
        const char* name;
        const char* kind;
    } named[] = {
        {"clip.MP4", "video"}, {"Song.FLAC", "audio"}, {"photo.JPeG", "image"}, {".png", "image"},
        {"a.tar.mp3", "audio"}, {"name.", "file"}, {"README", "file"}, {"", "file"},
        {"archive.tar.gz", "file"}, {"a.tiff", "file"}, {"a.opus", "file"}, {"a.m4v", "file"},
        {"a.wmv", "file"}, {"a.mp4 ", "file"}, {"a.\xC3\x89PNG", "file"}, {"png", "file"},
    };
    for (const auto& n : named) EXPECT_EQ(media_kind_of_name(n.name), n.kind) << n.name;
}

}  // namespace
}  // namespace vx::records
