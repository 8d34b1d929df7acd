// Named services: one per SERVICE section, each a pool of connections to an HTTP service
// that can keep the message store or the credits. None is built yet: the list stays empty
// and no name is found.
#pragma once

struct dynconf3_t;

struct service_t {
    char *name;
};

// Creates the empty list of services.
void services_init(void);
// Creates a service per SERVICE section; 0.
int services_create_all(dynconf3_t *dc3);
// Empties every service's pool of instances and marks it stopped.
void services_stop_all(void);
// Frees the list.
void services_cleanup(void);
// The service of that name, or NULL.
service_t *service_find(const char *name);
