/*
 * Joins a caller's release with two fixed build strings into a version text, then frames it with
 * product and platform as a banner on standard output.
 */
#include "runtime/version.h"

#include <cstdio>
#include <cstring>
#include <string>

static const char build_id[] = "ru9532";
static const char build_date[] = "2026-03-09";

char *version_get(char *buf, const char *release)
{
    if (buf == nullptr)
        return nullptr;
    // Release "8.0.15" gives "8.0.15.ru9532/2026-03-09".
    snprintf(buf, VERSION_BUFSIZE, "%s.%s/%s", release ? release : "", build_id, build_date);
    return buf;
}

const char *version_getos(void)
{
    return "Linux 64-bit, x86";
}

void version_info2(const char *product, const char *release)
{
    char version[VERSION_BUFSIZE];
    char text[VERSION_BUFSIZE];
    // A banner longer than the buffer is cut on purpose.
    if (snprintf(text, sizeof(text), "%s %s (%s)", product ? product : "",
                 version_get(version, release), version_getos()) >= (int)sizeof(text))
        text[sizeof(text) - 1] = '\0';
    // Measured after any cut, so the rules match the printed line, at most 255 characters.
    std::string dashes(strlen(text), '-');
    printf("%s\n%s\n%s\n", dashes.c_str(), text, dashes.c_str());
}

void version_info(void)
{
    version_info2(ZOV_PRODUCT, ZOV_RELEASE);
}
