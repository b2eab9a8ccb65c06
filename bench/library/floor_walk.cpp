// Floor (a) of the scan benchmark: the least a rescan of an unchanged library can
// do. Walks the folder without following links, stats every entry, and reads the
// bytes of the scan cache file (without parsing them).
// Usage: floor_walk FOLDER CACHE_FILE
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::vector<std::string> pending{argv[1]};
    size_t files = 0, bytes = 0;
    while (!pending.empty()) {
        std::string dir_path = std::move(pending.back());
        pending.pop_back();
        int dfd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) continue;
        DIR* dir = fdopendir(dfd);
        if (!dir) {
            close(dfd);
            continue;
        }
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            struct stat st;
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(dir_path + "/" + e->d_name);
            else if (S_ISREG(st.st_mode))
                ++files;
        }
        closedir(dir);
    }
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        static char buf[1 << 16];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            bytes += static_cast<size_t>(n);
        close(fd);
    }
    std::printf("%zu files, %zu cache bytes\n", files, bytes);
    return 0;
}
