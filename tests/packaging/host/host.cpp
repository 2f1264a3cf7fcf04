// A host that uses both installed libraries through their public headers.
#include <IQNHaulmaster.h>
#include <ZoHashCryptoUtils/ZoSha256CryptoUtils.h>
#include <ZoString/ZoString.h>
#include <environment/ZoEnvironment.h>

#include <cstdio>
#include <string>

int main() {
    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    const bool queued = AppendHaulmasterItem(engine, "http://127.0.0.1/none", "/tmp/none", 1, 7);
    const unsigned int task = engine->taskID();
    Destory_QNHaulmaster(engine);

    std::string text = "Host";
    ZoString::toLowercase(text);
    setupEnviromentValue("ZO_PACKAGING_HOST", text.c_str());
    const std::string digest = ZoSha256CryptoUtils::sha256_evp_string(getEnviromentValue("ZO_PACKAGING_HOST"));

    const bool ok = queued && task == 7 && text == "host" &&
                    digest == "4740ae6347b0172c01254ff55bae5aff5199f4446e7f6d643d40185b3f475145";
    std::puts(ok ? "host linked both libraries" : "host saw wrong results");
    return ok ? 0 : 1;
}
