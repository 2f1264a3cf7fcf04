// A stand-in for the outside content-decryption-module library: the helper
// only loads and unloads it, so it just says when that happens.
#include <cstdio>

namespace {

__attribute__((constructor)) void announceLoad() {
    std::fputs("stand-in module: loaded into the helper\n", stderr);
}

__attribute__((destructor)) void announceUnload() {
    std::fputs("stand-in module: unloaded from the helper\n", stderr);
}

} // namespace
