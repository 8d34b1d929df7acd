// The status of the cluster link that replicates credits between nodes, for MGP clients.
#pragma once

struct mgp_oh_t;

// Appends the link's status options to oh; the MGP result code of the query.
int mgp_gencorvaneinfo(mgp_oh_t *oh);
