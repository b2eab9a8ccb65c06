// Floor (b) of the scan benchmark: a first scan on one core. Walks the folder and
// reads every audio file's tag, audio properties and first picture with TagLib, one
// file after the other, keeping nothing. The reader is TagLib's own choice by the
// file's extension; MP3 files are read by their ID3v2 tag alone, as the program does.
// Usage: floor_taglib FOLDER
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

size_t first_picture_size(TagLib::File* f) {
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f)) {
        if (!mpeg->hasID3v2Tag()) return 0;
        for (auto* frame : mpeg->ID3v2Tag()->frameList())
            if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
                return pic->picture().size();
        return 0;
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
        auto pictures = flac->pictureList();
        return pictures.isEmpty() ? 0 : pictures.front()->data().size();
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
        if (!mp4->hasMP4Tag() || !mp4->tag()->contains("covr")) return 0;
        auto covers = mp4->tag()->item("covr").toCoverArtList();
        return covers.isEmpty() ? 0 : covers.front().data().size();
    }
    if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) {
        auto pictures = xiph->pictureList();
        return pictures.isEmpty() ? 0 : pictures.front()->data().size();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    size_t files = 0, text = 0, picture = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(argv[1], fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto ext = it->path().extension();
        if (!it->is_regular_file(ec) ||
            (ext != ".mp3" && ext != ".flac" && ext != ".m4a" && ext != ".ogg" && ext != ".opus"))
            continue;
        TagLib::FileRef ref(it->path().c_str());
        TagLib::File* f = ref.file();
        if (!f || !f->isValid()) continue;
        ++files;
        if (auto* p = f->audioProperties())
            text += static_cast<size_t>(p->lengthInMilliseconds() + p->sampleRate());
        TagLib::Tag* tag = f->tag();
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f))
            tag = mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr;
        if (!tag) continue;
        text += tag->title().to8Bit(true).size() + tag->artist().to8Bit(true).size() +
                tag->album().to8Bit(true).size() + tag->genre().to8Bit(true).size() + tag->year();
        picture += first_picture_size(f);
    }
    std::printf("%zu files, %zu text, %zu picture bytes\n", files, text, picture);
    return 0;
}
