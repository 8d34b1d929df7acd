// STAND-IN: the multimedia record and its free function, built with the MM7 and MM1 connectors.
#include "web/mms.h"

void mms_destroy(mms_t *) {}

void mms_createfromqe(QE *) {}

int mms_serve(connectorthread_t *)
{
    // STAND-IN: the multimedia client loops.
    return 0;
}
