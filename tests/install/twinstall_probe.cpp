// Calls one export of libTWINSTALL.so the way a setup program does (loaded
// by path, found by name) and exits with its answer, so tests can run it
// with a chosen environment and see what a dying process leaves behind.
//   twinstall_probe LIBRARY FUNCTION VALUE [TEXT]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

typedef int (*Export)(void*, uint32_t*, const char*);

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: twinstall_probe LIBRARY FUNCTION VALUE [TEXT]\n");
        return 100;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 101;
    }
    auto function = reinterpret_cast<Export>(::dlsym(library, argv[2]));
    if (!function)
        return 102;
    uint32_t value = uint32_t(std::strtoul(argv[3], nullptr, 10));
    return function(nullptr, &value, argc > 4 ? argv[4] : nullptr);
}
