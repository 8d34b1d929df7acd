// The instance loops of connectors driven by a plug-in: EBE (one program per message) and
// library drivers (DLL), and the driver dialogs of the latter.
#pragma once

#include <ctime>

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct dll_encoder_arg_t;
struct message_t;

// Each runs the outgoing session of its instance until it ends: 0, or -1 when it could serve
// no session (counted as a failed connect, so the instance waits before it tries again).
int ebe_serve(connectorthread_t *ct);
int dll_serve(connectorthread_t *ct);

// Calls the driver function of that number (DLL_FUNCNO_*) on the block, with first as the
// block's first flag; 0 when the driver lacks it, else the function's result (0 for the
// transport's set-up and release and for the set-status call).
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first);
// One dialog of the driver function funcno: its encoder, then as long as it asks for it a
// write, a read and the encoder again. The last status (0 done, 2 failure); *forceclose
// says the connection is to be closed, *error is the transport's last error code.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error);
// A poll dialog on the block (the poll-receive slot); the block's forceclose carries the
// wish to close.
int dll_poll(connectorthread_t *ct, void *arg);
// When connected: a logout dialog on a fresh block, then the disconnect. 0.
int dll_logout(connectorthread_t *ct);
// Hands over what the driver produced: the receipt of the message being sent, its reports
// (with ALLOW_INJECT_DLR) and the messages it received, each of which the driver is then
// told the outcome of. Every list is emptied.
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg);
// The same for a request whose client is answered after it (an external URL handler's):
// its reports in report form wait for their submit responses, and -1 tells that one could
// not be saved, so that the client hears a refusal and sends it again; else 0. A driver's
// dialog has no such answer to give and does not wait.
int dll_handle_incoming_answered(connectorchild_t *cc, dll_encoder_arg_t *arg);
// One report in message form, with ALLOW_INJECT_DLR: matched through its receipt.
void dll_handle_dlr(message_t *dlr, connectorchild_t *cc);
// One received message to the connector core: 0 taken (its id replaced by the new one), 2
// refused; its status gets the core's result.
int dll_dohandle_message(message_t *message, connectorchild_t *cc);

// The clock of the driver's periodic restart (monotonic seconds when NULL); tests set it.
struct dll_serve_ops_t {
    time_t (*now)(void);
};
extern dll_serve_ops_t dll_serve_ops;
