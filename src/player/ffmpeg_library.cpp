/*
 * Opens FFmpeg's three shared libraries, looks up each function by its symbol name and hands out
 * one table of pointers shared by the whole process. The public function runs the loader once and
 * keeps its outcome, be it the table or an error text. Inside the loader the order matters:
 * symbols are looked up first, lookup errors are checked next, and only then are any of the
 * pointers called, to compare versions and silence logging.
 */
#include "player/ffmpeg_library.hpp"

#include "base/shared_library.hpp"

namespace cadenza {

namespace {

constexpr const char* kUnavailable = "decodificatore FFmpeg non disponibile: ";

std::expected<FfmpegLibrary, std::string> load() {
    // libavformat first: it brings libavcodec and libavutil in, and the two later
    // opens find them already loaded.
    LibraryLoader format("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
    // The file name is built from the headers' major version, so with libavcodec 59 it asks for
    // libavcodec.so.59.
    LibraryLoader codec("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
    LibraryLoader util("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    // Value-initialised, so every pointer starts null; none may be called before the error check
    // below.
    FfmpegLibrary av{};
    util.need("avutil_version", av.avutil_version);
    util.need("av_log_set_level", av.log_set_level);
    util.need("av_strerror", av.strerror);
    util.need("av_frame_alloc", av.frame_alloc);
    util.need("av_frame_free", av.frame_free);
    util.need("av_frame_unref", av.frame_unref);
    util.need("av_dict_set", av.dict_set);
    util.need("av_dict_free", av.dict_free);
    util.need("av_channel_layout_channel_from_index", av.channel_layout_channel_from_index);
    util.need("av_channel_layout_default", av.channel_layout_default);
    util.need("av_channel_layout_uninit", av.channel_layout_uninit);
    codec.need("avcodec_version", av.avcodec_version);
    codec.need("avcodec_find_decoder", av.find_decoder);
    codec.need("avcodec_alloc_context3", av.alloc_context3);
    codec.need("avcodec_free_context", av.free_context);
    codec.need("avcodec_parameters_to_context", av.parameters_to_context);
    codec.need("avcodec_open2", av.open2);
    codec.need("avcodec_send_packet", av.send_packet);
    codec.need("avcodec_receive_frame", av.receive_frame);
    codec.need("avcodec_flush_buffers", av.flush_buffers);
    codec.need("av_packet_alloc", av.packet_alloc);
    codec.need("av_packet_free", av.packet_free);
    codec.need("av_packet_unref", av.packet_unref);
    format.need("avformat_version", av.avformat_version);
    format.need("avformat_open_input", av.open_input);
    format.need("avformat_find_stream_info", av.find_stream_info);
    format.need("avformat_close_input", av.close_input);
    format.need("av_find_best_stream", av.find_best_stream);
    format.need("av_read_frame", av.read_frame);
    format.need("av_seek_frame", av.seek_frame);
    for (const auto* lib : {&format, &codec, &util})
        if (lib->error()) return std::unexpected(kUnavailable + *lib->error());
    // The decoder reads FFmpeg's structures directly: a library of another major
    // version lays them out differently.
    if (AV_VERSION_MAJOR(av.avutil_version()) != LIBAVUTIL_VERSION_MAJOR ||
        AV_VERSION_MAJOR(av.avcodec_version()) != LIBAVCODEC_VERSION_MAJOR ||
        AV_VERSION_MAJOR(av.avformat_version()) != LIBAVFORMAT_VERSION_MAJOR)
        return std::unexpected(std::string(kUnavailable) + "versione diversa da quella di compilazione");
    // Damaged files are reported by the decoder's own error path; FFmpeg's messages
    // on standard error would only repeat them.
    av.log_set_level(AV_LOG_QUIET);
    return av;
}

} // namespace

std::expected<const FfmpegLibrary*, std::string> ffmpeg_library() {
    // Initialisation of a local static runs once even when threads arrive together: the others
    // wait for it. A failure is kept as well, so installing the libraries later has no effect
    // until the program restarts.
    static const std::expected<FfmpegLibrary, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    // Points into the static, so callers share the table and must not free it.
    return &*loaded;
}

} // namespace cadenza
