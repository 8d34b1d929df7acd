// The programs' own library-driver argument blocks.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/dllencoder.h"

#include "runtime/memory.h"

// No driver runs, so the block never gets buffers or lists of its own.
dll_encoder_arg_t *dll_encoder_arg_create(void)
{
    return static_cast<dll_encoder_arg_t *>(kax_calloc(1, sizeof(dll_encoder_arg_t)));
}

void dll_encoder_arg_free(dll_encoder_arg_t *arg)
{
    kax_free(arg);
}
