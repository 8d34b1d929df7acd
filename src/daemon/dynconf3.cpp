#include "daemon/dynconf3.h"

int64_t dynconf3_get_long_value(dynconf3_t *, conf_name_t, int64_t default_value)
{
    return default_value;
}

double dynconf3_get_float_value(dynconf3_t *, conf_name_t, double default_value)
{
    return default_value;
}

void dynconf3_get_string_value(dynconf3_t *, conf_name_t, vbuf_t **vp)
{
    if (vp == nullptr)
        return;
    if (*vp == nullptr)
        *vp = vbuf_create(0, 0);
    else
        vbuf_init(*vp);
}
