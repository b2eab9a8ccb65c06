// Floor (b) of the scan benchmark: a first scan on one core. Walks the folder and
// reads every MP3 file's tag, audio properties and first picture with TagLib, one
// file after the other, keeping nothing.
// Usage: floor_taglib FOLDER
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    size_t files = 0, text = 0, picture = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(argv[1], fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".mp3") continue;
        TagLib::MPEG::File f(it->path().c_str());
        if (!f.isValid()) continue;
        ++files;
        if (auto* p = f.audioProperties()) text += static_cast<size_t>(p->lengthInMilliseconds() + p->sampleRate());
        if (!f.hasID3v2Tag()) continue;
        auto* tag = f.ID3v2Tag();
        text += tag->title().to8Bit(true).size() + tag->artist().to8Bit(true).size() +
                tag->album().to8Bit(true).size() + tag->genre().to8Bit(true).size() + tag->year();
        for (auto* frame : tag->frameList())
            if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
                picture += pic->picture().size();
                break;
            }
    }
    std::printf("%zu files, %zu text, %zu picture bytes\n", files, text, picture);
    return 0;
}
