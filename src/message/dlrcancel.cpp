// STAND-IN: cancelling and modifying report records of the report store (dlr_delete_qe, dlr_forward_cancel, dlr_modify_status)
#include "message/dlr.h"

#include "message/qe.h"

int dlr_delete_qe(const char *, const char *, const char *, const char *, std::vector<QE *> *)
{
    // STAND-IN: the report store's cancel by source, destination and message id
    return 0;
}

void dlr_forward_cancel(std::vector<QE *> *forward, int, int)
{
    // STAND-IN: cancels forwarded to the connectors that sent the messages
    for (QE *qe : *forward)
        qe_free0(qe);
    forward->clear();
}

void dlr_modify_status(const char *, int)
{
    // STAND-IN: the report store's update of a record's report request
}
