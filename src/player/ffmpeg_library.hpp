#pragma once
// The FFmpeg functions the decoder of the formats other than MP3 uses, from the
// libraries opened on first use (see base/shared_library.hpp): libavformat and
// libavcodec pull in dozens of shared objects (codecs, hardware acceleration,
// network), loaded when the first such file is played rather than before the
// program starts. Only the headers are used at build time; the libraries must be
// the ones of the same major versions (FFmpeg 5.1: libavformat 59, libavcodec 59,
// libavutil 57), since the decoder reads their structures directly.
//
// Threads: the table is built once under a function-local static and only read
// afterwards; each decoder's contexts belong to one thread at a time.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include <expected>
#include <string>

namespace cadenza {

struct FfmpegLibrary {
    // libavutil
    decltype(&::avutil_version) avutil_version;
    decltype(&::av_log_set_level) log_set_level;
    decltype(&::av_strerror) strerror;
    decltype(&::av_frame_alloc) frame_alloc;
    decltype(&::av_frame_free) frame_free;
    decltype(&::av_frame_unref) frame_unref;
    decltype(&::av_dict_set) dict_set;
    decltype(&::av_dict_free) dict_free;
    decltype(&::av_channel_layout_channel_from_index) channel_layout_channel_from_index;
    decltype(&::av_channel_layout_default) channel_layout_default;
    decltype(&::av_channel_layout_uninit) channel_layout_uninit;
    // libavcodec
    decltype(&::avcodec_version) avcodec_version;
    decltype(&::avcodec_find_decoder) find_decoder;
    decltype(&::avcodec_alloc_context3) alloc_context3;
    decltype(&::avcodec_free_context) free_context;
    decltype(&::avcodec_parameters_to_context) parameters_to_context;
    decltype(&::avcodec_open2) open2;
    decltype(&::avcodec_send_packet) send_packet;
    decltype(&::avcodec_receive_frame) receive_frame;
    decltype(&::avcodec_flush_buffers) flush_buffers;
    decltype(&::av_packet_alloc) packet_alloc;
    decltype(&::av_packet_free) packet_free;
    decltype(&::av_packet_unref) packet_unref;
    // libavformat
    decltype(&::avformat_version) avformat_version;
    decltype(&::avformat_open_input) open_input;
    decltype(&::avformat_find_stream_info) find_stream_info;
    decltype(&::avformat_close_input) close_input;
    decltype(&::av_find_best_stream) find_best_stream;
    decltype(&::av_read_frame) read_frame;
    decltype(&::av_seek_frame) seek_frame;
};

// The functions, loading FFmpeg on the first call; "decodificatore FFmpeg non
// disponibile: ..." when it cannot be loaded or is of other major versions. Later
// calls answer the same.
std::expected<const FfmpegLibrary*, std::string> ffmpeg_library();

} // namespace cadenza
