// A small host of the download engine: queues the files named on the command
// line, runs them as one task and shows the progress and the finished files.
//
//   haulmaster_download [-v] [-s SIZE] URL PATH [[-s SIZE] URL PATH]...
//
// SIZE is the file's size in bytes; only a file whose size is given is split
// into blocks that download in parallel. -v prints the engine's log lines.

#include <IQNHaulmaster.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kTaskID = 1;
constexpr int kBarWidth = 40;

struct FileRequest {
    std::string url;
    std::string path;
    long long size = -1;
};

class ConsoleCallBack : public IQNHaulmaster_CallBack {
public:
    explicit ConsoleCallBack(bool verbose) : mVerbose(verbose) {}

    void onTransferProgress(unsigned int, int progress) override {
        std::lock_guard<std::mutex> lock(mMutex);
        const int filled = progress * kBarWidth / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(kBarWidth - filled, '.').c_str(), progress);
        std::fflush(stderr);
        mBarOnLine = true;
    }

    void onUniqueItemDidFinished(unsigned int, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        endBarLine();
        std::printf("finished file %u (files are numbered in the order of the command line)\n",
                    uniqueID);
        std::fflush(stdout);
    }

    void onWriteTxtLog(const char*, const char* text) override {
        if (!mVerbose)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        endBarLine();
        std::fprintf(stderr, "%s\n", text);
    }

    // Ends the progress bar's line, so that what follows starts a line.
    void finishOutput() {
        std::lock_guard<std::mutex> lock(mMutex);
        endBarLine();
    }

private:
    void endBarLine() {
        if (mBarOnLine)
            std::fputc('\n', stderr);
        mBarOnLine = false;
    }

    std::mutex mMutex;
    bool mVerbose;
    bool mBarOnLine = false;
};

bool parseSize(const char* text, long long& size) {
    char* end = nullptr;
    size = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && size >= 0;
}

bool parseArguments(int argc, char** argv, bool& verbose, std::vector<FileRequest>& files) {
    long long size = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[i], "-s") == 0) {
            if (++i == argc || !parseSize(argv[i], size))
                return false;
        } else {
            if (i + 1 == argc)
                return false;
            files.push_back({argv[i], argv[i + 1], size});
            size = -1;
            ++i;
        }
    }
    return !files.empty() && size == -1;
}

} // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::vector<FileRequest> files;
    if (!parseArguments(argc, argv, verbose, files)) {
        std::fprintf(stderr, "usage: %s [-v] [-s SIZE] URL PATH [[-s SIZE] URL PATH]...\n",
                     argv[0]);
        return 2;
    }

    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    ConsoleCallBack callBack(verbose);
    engine->setTransferCallBack(callBack);
    for (size_t i = 0; i < files.size(); ++i) {
        const FileRequest& file = files[i];
        const auto uniqueID = static_cast<unsigned int>(i + 1);
        if (!AppendHaulmasterItemEx(engine, file.url.c_str(), file.path.c_str(), uniqueID, kTaskID,
                                    false, file.size, -1, -1)) {
            std::fprintf(stderr, "cannot queue %s\n", file.url.c_str());
            Destory_QNHaulmaster(engine);
            return 1;
        }
    }
    const int result = engine->start();
    Destory_QNHaulmaster(engine);
    callBack.finishOutput();
    std::fprintf(stderr, "%s\n", result == 0 ? "done" : "failed");
    return result == 0 ? 0 : 1;
}
