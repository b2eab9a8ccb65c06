// The floor for playback cost of the formats FFmpeg decodes: CPU time of demuxing
// and decoding a file with libavformat and libavcodec alone, samples left in the
// decoder's own format. Prints CPU seconds and the audio's length in seconds.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::clock_t c0 = std::clock();
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0) return 1;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return 1;
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0) return 1;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long long samples = 0;
    int rate = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            samples += frame->nb_samples;
            rate = frame->sample_rate;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(ctx, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("%.6f %.3f\n", cpu, rate ? double(samples) / rate : 0.0);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
}
