// A host that uses both installed libraries through their public headers,
// the log's spdlog logger included. Usage: host <scratch-folder>
#include <IQNHaulmaster.h>
#include <ZoEncodingUtils/ZoEncodingUtils.h>
#include <ZoFileCryptoUtils.h>
#include <ZoHashCryptoUtils/ZoSha256CryptoUtils.h>
#include <ZoLoggerUtils/ZoSecureLogger.h>
#include <ZoString/ZoString.h>
#include <environment/ZoEnvironment.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

// libsealbook compiles spdlog from its headers, and the logger it hands out
// was made by that code; a host given spdlog's compiled-library mode would
// run libspdlog.so's build of spdlog on it instead, one library built two
// ways in one process.
#if defined(SPDLOG_COMPILED_LIB)
#error "the host was given spdlog's compiled-library mode"
#endif

namespace {

bool engineWorks() {
    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    const bool queued = AppendHaulmasterItem(engine, "http://127.0.0.1/none", "/tmp/none", 1, 7);
    const unsigned int task = engine->taskID();
    Destory_QNHaulmaster(engine);
    return queued && task == 7;
}

bool helpersWork() {
    std::string text = "Host";
    ZoString::toLowercase(text);
    setupEnviromentValue("ZO_PACKAGING_HOST", text.c_str());
    const std::string digest =
        ZoSha256CryptoUtils::sha256_evp_string(getEnviromentValue("ZO_PACKAGING_HOST"));
    return text == "host" &&
           digest == "4740ae6347b0172c01254ff55bae5aff5199f4446e7f6d643d40185b3f475145";
}

// Writes a record through the spdlog logger the library hands out and reads
// it back with the file tool.
bool logWorks(const std::filesystem::path& folder) {
    const std::filesystem::path log = folder / "host_20260101000000.log";
    const std::filesystem::path plain = folder / "host.txt";
    const std::string key =
        ZoEncodingUtils::fromHex(ZoFileCryptoUtils::defaultKeyHex(log.string()));
    if (!ZoSecureLogger::buildShareInstance(log.string(), key))
        return false;
    std::shared_ptr<spdlog::logger> logger = ZoSecureLogger::shareInstance().get();
    logger->info("record {} of the host", 7);
    logger->flush();
    if (ZoFileCryptoUtils::decrypt_file(log, "", plain) != 0)
        return false;
    std::ifstream in(plain, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return text.find("[info] record 7 of the host\n") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const bool ok = engineWorks() && helpersWork() && logWorks(argv[1]);
    std::puts(ok ? "host linked both libraries" : "host saw wrong results");
    return ok ? 0 : 1;
}
