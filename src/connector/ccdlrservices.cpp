/*
 * Fills dlr_services, the table of function pointers through which the report engine calls the
 * connector core. Most entries point straight at the function that does the work; two go through
 * small adapters that supply a fixed argument.
 */
#include "connector/ccdlrservices.h"

#include "connector/ccaddress.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/failure.h"
#include "message/kwstore.h"

// Adapter for a table entry with four arguments: the fifth argument of connector_plugin_result is
// fixed to a null pointer.
static void plugin_result(connectorchild_t *cc, int function, QE *qe, int status)
{
    connector_plugin_result(cc, function, qe, status, nullptr);
}

// Adapter that fixes the event to a receive, so the engine need not name connector events itself.
static void log_received(connectorchild_t *cc, QE *qe)
{
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, nullptr);
}

void connector_dlr_services(void)
{
    dlr_services.handle_received = connector_handle_received;
    dlr_services.handle_received_then = connector_handle_received_then;
    dlr_services.createqe = connector_createqe;
    dlr_services.routeto = connector_routeto;
    dlr_services.getbyname = connector_getbyname;
    dlr_services.getmyproxycc = connector_getmyproxycc;
    dlr_services.plugin_dlr = connector_plugin_dlr;
    dlr_services.plugin_result = plugin_result;
    dlr_services.log_received = log_received;
    dlr_services.build_forward_delete_qe = connector_build_forward_delete_qe;
    dlr_services.getdummychild = connector_getdummychild;
    dlr_services.delete_qe = connector_delete_qe;
    dlr_services.setformattedaddresses = connector_setformattedaddresses;
    dlr_services.failure_update = failure_update;
    dlr_services.kwstore_remove = kwstore_remove;
    dlr_services.reaches_same_smsc = connector_reaches_same_smsc;
}
