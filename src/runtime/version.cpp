#include "runtime/version.h"
#include <cstdio>

static const char build_id[] = "ru9532";
static const char build_date[] = "2026-03-09";

char *version_get(char *buf, const char *release)
{
    if (buf == nullptr)
        return nullptr;
    snprintf(buf, VERSION_BUFSIZE, "%s.%s/%s", release ? release : "", build_id, build_date);
    return buf;
}

const char *version_getos(void)
{
    return "Linux 64-bit, x86";
}
