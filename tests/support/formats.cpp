// Fixtures in the formats besides MP3: a sox tone encoded by the format's own tool.

#include "support/player.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace cadenza::test {

namespace {

std::string shell_quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

std::string synth_command(const ToneSpec& spec, const std::string& out) {
    return "sox -q -R -D -n -r " + std::to_string(spec.rate) + " -c " + std::to_string(spec.channels) +
           " -b " + std::to_string(spec.bits) + " " + out + " synth " + std::to_string(spec.secs) + " " +
           spec.synth + " vol " + std::to_string(spec.amplitude);
}

// The command that turns the WAV file `in` into `out` in the format.
std::string encode_command(Encoding e, const std::string& in, const std::string& out, int rate) {
    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -i " + in + " ";
    switch (e) {
    case Encoding::Flac:
    case Encoding::FlacAsMp3:
        return "flac --silent --force -o " + out + " " + in;
    case Encoding::OggFlac:
        return "flac --silent --force --ogg -o " + out + " " + in;
    case Encoding::Vorbis:
        return "oggenc -Q -q 6 -o " + out + " " + in;
    case Encoding::Opus:
    case Encoding::OpusInOgg:
        return "opusenc --quiet --bitrate 192 " + in + " " + out;
    case Encoding::Aac:
        // The edit list that trims the encoder's delay and padding counts in the
        // movie's time scale, by default milliseconds: at the sample rate it is exact.
        return ffmpeg + "-c:a aac -b:a 256k -movie_timescale " + std::to_string(rate) + " " + out;
    case Encoding::Alac:
        return ffmpeg + "-c:a alac " + out;
    case Encoding::Wav:
    case Encoding::Aiff:
        return "sox -q " + in + " " + out;
    case Encoding::WavFloat:
        return "sox -q " + in + " -e floating-point -b 32 " + out;
    case Encoding::WavPack:
        return ffmpeg + "-c:a wavpack " + out;
    }
    return "false";
}

// Encodes the WAV file `wav` into `out` in the format, then removes `wav`.
void encode(const std::filesystem::path& wav, const std::filesystem::path& out, Encoding e, int rate) {
    // Encoders that pick their container by the name get a name they know.
    const bool renamed = e == Encoding::FlacAsMp3 || e == Encoding::OpusInOgg;
    auto target = renamed ? out.string() + (e == Encoding::FlacAsMp3 ? ".flac" : ".opus") : out.string();
    auto cmd = encode_command(e, shell_quoted(wav), shell_quoted(target), rate) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (renamed) std::filesystem::rename(target, out);
    std::filesystem::remove(wav);
}

} // namespace

EncodingInfo encoding_info(Encoding e) {
    switch (e) {
    case Encoding::Flac:
        return {"flac", ".flac", true};
    case Encoding::OggFlac:
        return {"ogg-flac", ".oga", true};
    case Encoding::Vorbis:
        return {"vorbis", ".ogg", false};
    case Encoding::Opus:
        return {"opus", ".opus", false};
    case Encoding::OpusInOgg:
        return {"opus-in-ogg", ".ogg", false};
    case Encoding::Aac:
        return {"aac", ".m4a", false};
    case Encoding::Alac:
        return {"alac", ".m4a", true};
    case Encoding::Wav:
        return {"wav", ".wav", true};
    case Encoding::WavFloat:
        return {"wav-float", ".wav", true};
    case Encoding::Aiff:
        return {"aiff", ".aiff", true};
    case Encoding::WavPack:
        return {"wavpack", ".wv", true};
    case Encoding::FlacAsMp3:
        return {"flac-named-mp3", ".mp3", true};
    }
    return {"?", "", false};
}

void make_audio(const std::filesystem::path& out, Encoding e, const ToneSpec& spec) {
    auto wav = out.string() + ".src.wav";
    auto cmd = synth_command(spec, shell_quoted(wav)) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    encode(wav, out, e, spec.rate);
}

void make_split_audio(const std::filesystem::path& first, const std::filesystem::path& second, Encoding e,
                      const ToneSpec& spec, std::size_t split) {
    auto whole = first.string() + ".whole.wav";
    auto cmd = synth_command(spec, shell_quoted(whole)) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string cut = std::to_string(split) + "s";
    for (const auto& [out, trim] : {std::pair{first, "0 " + cut}, std::pair{second, cut}}) {
        auto part = out.string() + ".part.wav";
        cmd = "sox -q " + shell_quoted(whole) + " " + shell_quoted(part) + " trim " + trim;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        encode(part, out, e, spec.rate);
    }
    std::filesystem::remove(whole);
}

std::vector<float> synth_reference(const ToneSpec& spec) {
    static int made = 0;
    auto raw = std::filesystem::temp_directory_path() /
               ("cadenza-ref-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".f32");
    // Synthesised at the tone's bits, as the fixtures are, then widened to float.
    auto cmd = synth_command(spec, "-t wav -") +
               " 2>/dev/null | sox -q -t wav - -e floating-point -b 32 -t raw " + shell_quoted(raw) +
               " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto out = read_capture(raw);
    std::filesystem::remove(raw);
    return out;
}

} // namespace cadenza::test
