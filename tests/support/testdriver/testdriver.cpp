// A protocol driver library for the tests that load drivers: driver_setup returns the
// number in its configuration text as the driver flags (1: the library brings its own
// transport), and a few optional entry points exist so that their lookup shows.
#include <cstdlib>

struct QE;
struct connector_t;
struct connectorthread_t;
struct vbuf_t;

extern "C" {

int driver_setup(const char *config, connector_t *)
{
    return config != nullptr ? atoi(config) : 0;
}

void driver_shutdown(connector_t *) {}

int driver_encodemessage(connectorthread_t *, QE *, vbuf_t *)
{
    return 0;
}

int transport_write(connectorthread_t *, vbuf_t *)
{
    return 0;
}

int transport_read2(connectorthread_t *, vbuf_t *)
{
    return 0;
}
}
