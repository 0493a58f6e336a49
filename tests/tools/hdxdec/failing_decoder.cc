/*
 * failing_decoder.cc - preloaded into hdxdec by its tests: the second input
 * fails where HDXDEC_TEST_FAIL says ("alloc": the state's size is more than
 * can be allocated; "init": initialisation fails). Every other call goes to
 * the real library.
 */
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char *what)
{
    const char *mode = std::getenv("HDXDEC_TEST_FAIL");
    return mode && std::strcmp(mode, what) == 0;
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int g_sizes = 0;
int g_inits = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) size_t SizeofAptxhdbtdec(void)
{
    if (++g_sizes == 2 && failing("alloc"))
        return static_cast<size_t>(-1) / 2;
    return real<size_t (*)()>("SizeofAptxhdbtdec")();
}

extern "C" __attribute__((visibility("default"))) int aptxhdbtdec_init(void *state, int mode)
{
    if (++g_inits == 2 && failing("init"))
        return -1;
    return real<int (*)(void *, int)>("aptxhdbtdec_init")(state, mode);
}
