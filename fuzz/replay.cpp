// Replay driver: feeds every file of the given directories (or the given files) to the fuzz
// target once, so saved crash inputs and the seed corpus run as ordinary tests. A named path
// that is absent, unreadable or holds no input fails the run: a corpus that went missing must
// not pass as "replayed 0 inputs".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

// Replays one named path; the number of inputs it held, or -1 when it cannot be replayed.
int replay_path(const std::filesystem::path& arg) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(arg, ec)) return replay_file(arg) ? 1 : -1;
    if (!std::filesystem::is_directory(arg, ec)) {
        std::fprintf(stderr, "replay: %s does not exist\n", arg.c_str());
        return -1;
    }
    int count = 0;
    std::filesystem::recursive_directory_iterator it(arg, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (!replay_file(it->path())) return -1;
        ++count;
    }
    if (ec) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return -1;
    }
    if (count == 0) std::fprintf(stderr, "replay: %s holds no inputs\n", arg.c_str());
    return count > 0 ? count : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS-DIR-OR-FILE...\n", argv[0]);
        return 2;
    }
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const int n = replay_path(argv[i]);
        if (n < 0) return 1;
        count += n;
    }
    // An empty input is always worth one run: it is the smallest edge case of every parser.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %d inputs\n", count);
    return 0;
}
