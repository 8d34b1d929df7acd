// An external plug-in server for the EEI benchmark: greets with the message functions and
// answers every call at once with result 0, so that what is measured is the gateway's
// side of the exchange. Run by the gateway as "zovperl ADDRESS FILE NAME".
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <cstdlib>

#include "plugin/eei.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    nng_socket s;
    if (nng_pair0_open(&s) != 0 || nng_dial(s, argv[1], nullptr, 0) != 0)
        return 1;
    eei_data_t *hello = eei_data_create(EEI_CMD_ALIVE);
    for (int f = 1; f <= 8; f++)
        hello->function_mask |= (uint64_t)1 << f;
    eei_send(s, hello, 0);
    eei_data_free(hello);
    for (;;) {
        void *buf = nullptr;
        size_t size = 0;
        if (nng_recv(s, &buf, &size, NNG_FLAG_ALLOC) != 0)
            return 1;
        eei_data_t *req = eei_deserialize(static_cast<unsigned char *>(buf), size);
        nng_free(buf, size);
        int cmd = req != nullptr ? req->cmd : EEI_CMD_NOOP;
        eei_data_free(req);
        if (cmd == EEI_CMD_EXIT)
            return 0;
        eei_data_t *reply = eei_data_create(static_cast<eei_cmd_t>(cmd + 1));
        eei_send(s, reply, 0);
        eei_data_free(reply);
    }
}
