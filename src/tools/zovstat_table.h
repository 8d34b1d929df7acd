// zovstat's tables: the status replies of the daemon (connectors with their instances,
// database profiles, plug-ins, connector groups, the Corvane cluster link) printed as the
// fixed-width text that operators read and scripts parse. These functions only print a
// reply already read; asking the server is zovstat's own business.
//
// No state beyond the zovstat_t given; single-threaded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct mgp_oh_t;

// What the command line chose.
struct zovstat_t {
    int detailed = 0;      // instance lines
    int db = 0;            // database profiles table
    int plugin = 0;        // plug-ins table
    int groups = 0;        // connector groups table
    int corvane = 0;       // cluster link report
    int wide = 0;          // name column as wide as the longest name
    int skip_inactive = 0; // --nz
    int format = 1;        // connector table layout, 1 or 2
    const char *selected_entry = nullptr; // --entry (not owned)
    const char *selected_user = nullptr;  // --client (not owned)
    int namewidth = 0;     // 0 until the terminal or the data sets it
    int isadmin = 0;
};

// The name column for a terminal of columns: what is left of the fixed columns, between
// 14 and 30.
int zovstat_namewidth_for_columns(int columns);
// A connector or instance STATE: the state name of the low four bits, "*" when on hold
// (0x10), "!" when force-closed (0x1000).
std::string zovstat_state_text(int32_t value);
// A database handle STATE: DEAD, BOUND, ERROR for 0 to 2; any other value as its number,
// so that a state this tool does not know still shows.
std::string zovstat_db_state_text(int32_t value);
// The queue cell of a connector row, 7 characters: the size, or "size/max" when the
// server sent a maximum (max >= 0), right-aligned in 6, and a space.
std::string zovstat_queue_cell(int queuesize, int maxqueuesize);
// Seconds since a cluster peer's last data as "never", "now", seconds, minutes, hours or
// days.
std::string zovstat_age_text(long age);
// Whether a rate text counts: above 0.005 read as a decimal number; NULL does not.
int zovstat_rate_active(const char *text);

// The tables, from the reply's live options in order. The administrator line and the
// refusal check are the caller's; these print the header and the rows.
void zovstat_print_connectors(zovstat_t *zs, const mgp_oh_t *reply, FILE *out);
void zovstat_print_dbprofiles(zovstat_t *zs, const mgp_oh_t *reply, FILE *out);
void zovstat_print_plugins(const zovstat_t *zs, const mgp_oh_t *reply, FILE *out);
void zovstat_print_groups(const mgp_oh_t *reply, FILE *out);
// The cluster report, "Corvane is not configured on this node." included.
void zovstat_print_corvane(const mgp_oh_t *reply, FILE *out);
