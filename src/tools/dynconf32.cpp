// The programs' own configuration store: no configuration is read, every getter gives its default.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "daemon/dynconf3.h"

conf_section_t *dynconf3_find_section(dynconf3_t *, conf_section_no_t, const char *)
{
    return nullptr;
}

void dynconf3_foreach_section(dynconf3_t *, conf_section_no_t, dynconf3_func_foreach_section_t, void *) {}

double dynconf3_get_float_value(dynconf3_t *, conf_name_t, double default_value)
{
    return default_value;
}

int64_t dynconf3_get_long_value(dynconf3_t *, conf_name_t, int64_t default_value)
{
    return default_value;
}

void dynconf3_get_string_value(dynconf3_t *, conf_name_t, vbuf_t **) {}

int dynconf3_parsefile(dynconf3_t *, const char *, int)
{
    return 0;
}

void dynconf3_section_append_pbuf(conf_section_t *, conf_name_t, conf_type_t, pbuf_t *) {}

int64_t dynconf3_section_get_long_value(conf_section_t *, conf_name_t, int64_t default_value)
{
    return default_value;
}

void dynconf3_section_get_string_value(conf_section_t *, conf_name_t, vbuf_t **) {}

int dynconf_parse_rotate_values(const char *, const char *, int64_t *, int *, char *)
{
    return 0;
}

int64_t dynconf_size_unit(char)
{
    return 0;
}

int64_t dynconf_time_unit(char)
{
    return 0;
}
