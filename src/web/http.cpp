// STAND-IN: the HTTP client and server connectors.
#include "web/http.h"

int http_func_setup(connector_t *)
{
    return 0;
}
