// The floor for playback cost: CPU time of decoding a file to 32-bit float with
// libmpg123 alone, nothing else. Prints CPU seconds and the audio's length.
#include <mpg123.h>

#include <cstdio>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::clock_t c0 = std::clock();
    mpg123_init();
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0);
    if (mpg123_open(mh, argv[1]) != MPG123_OK) return 1;
    long rate = 0;
    int ch = 0, enc = 0;
    mpg123_getformat(mh, &rate, &ch, &enc);
    std::vector<unsigned char> buf(1 << 16);
    size_t done = 0, total = 0;
    int r;
    while ((r = mpg123_read(mh, buf.data(), buf.size(), &done)) == MPG123_OK || r == MPG123_NEW_FORMAT)
        total += done;
    total += done;
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("%.6f %.3f\n", cpu, double(total) / (sizeof(float) * ch) / rate);
    mpg123_close(mh);
    mpg123_delete(mh);
}
