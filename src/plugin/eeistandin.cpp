// Empty EEI entry points until the codec and the client land.
#include "plugin/eei.h"

// Satisfies the EEI interface without building, sending or receiving anything: creators and the
// codec return null, appenders leave their buffers as they were, and sends and commands report
// failure. Callers therefore run their no-message paths. The only state is the pair of atomic
// time-outs, in milliseconds, which threads can read and change without a lock.
std::atomic<int> eei_reply_timeout_ms{20000};
std::atomic<int> eei_exit_timeout_ms{5000};

// STAND-IN: the EEI message codec.
eei_data_t *eei_data_create(eei_cmd_t) { return nullptr; }
void eei_data_free(eei_data_t *) {}
// Nulls the caller's variable so that no stale pointer stays behind; a null msg is accepted.
void eei_data_free_ptr(eei_data_t **msg) { if (msg) *msg = nullptr; }
eei_named_value_t *eei_named_value_create(void) { return nullptr; }
eei_named_value_t *eei_named_value_create_string(const char *, const char *, int) { return nullptr; }
eei_named_value_t *eei_named_value_create_int(const char *, int64_t) { return nullptr; }
eei_named_value_t *eei_named_value_create_decimal(const char *, double) { return nullptr; }
eei_named_value_t *eei_named_value_create_array(const char *, int) { return nullptr; }
eei_named_value_t *eei_named_value_create_map(const char *, int) { return nullptr; }
void eei_named_value_map_replace_int(pbuf_t *, const char *, int64_t) {}
// Hands back def for every input, null included, just as if the value were absent.
int64_t eei_named_value_get_int(const eei_named_value_t *, int64_t def) { return def; }
void eei_named_value_free(eei_named_value_t *) {}
void eei_append_pair(pbuf_t **, eei_named_value_t *) {}
void eei_append_list(pbuf_t **, eei_named_value_t *) {}
void eei_append_int(pbuf_t **, const char *, int, int64_t) {}
void eei_append_string(pbuf_t **, const char *, int, const char *, int) {}
void eei_add_group(const vbuf_t *, pbuf_t *, pbuf_t **) {}
vbuf_t *eei_create_logmsg(void) { return nullptr; }
// The size output is not written, so it means nothing after the null result.
unsigned char *eei_serialize(eei_data_t *, size_t *, int) { return nullptr; }
eei_data_t *eei_deserialize(const unsigned char *, size_t) { return nullptr; }
int eei_send(nng_socket, eei_data_t *, int) { return -1; }
bool eei_cbor_add_qe(QE *, cbor_item_t *, vbuf_t *) { return false; }

// STAND-IN: the EEI client.
eei_client_t *eei_client_create(const char *, const char *, const char *) { return nullptr; }
void eei_client_free(eei_client_t *) {}
int eei_start(eei_client_t *client) { return client == nullptr ? 1 : 1; }
// Clears *reply before failing, so a caller that tests it finds null, not an old pointer; reply
// itself may be null.
int eei_cmd(eei_client_t *, eei_data_t *, eei_data_t **reply) { if (reply) *reply = nullptr; return 1; }
