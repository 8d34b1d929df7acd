// Names of the TLS protocol versions accepted as a configured minimum.
#include <cstring>
#include "runtime/ssl.h"

int ssl_version_by_name(const char *ssl_proto)
{
    static const struct {
        const char *name;
        int version;
    } versions[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301},
                    {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
    if (ssl_proto == nullptr)
        return 0;
    for (const auto &v : versions)
        if (strcmp(ssl_proto, v.name) == 0)
            return v.version;
    return 0;
}
