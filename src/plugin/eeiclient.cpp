#include "plugin/eei.h"
std::atomic<int> eei_reply_timeout_ms{20000};
std::atomic<int> eei_exit_timeout_ms{5000};
// STAND-IN: the EEI client.
eei_client_t *eei_client_create(const char *, const char *, const char *) { return nullptr; }
void eei_client_free(eei_client_t *) {}
int eei_start(eei_client_t *) { return 1; }
int eei_cmd(eei_client_t *, eei_data_t *, eei_data_t **reply) { if (reply) *reply = nullptr; return 1; }
