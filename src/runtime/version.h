// Version of this build: the release number, the full version text that the banner and
// the first line of every general log file show, and the platform text.
#pragma once

#define ZOV_RELEASE "8.0.15"

// Size of the caller's buffer for version_get.
#define VERSION_BUFSIZE 256

// Writes "<release>.<build id>/<build date>" into buf (VERSION_BUFSIZE bytes; longer text
// is cut) and returns buf. A NULL release counts as an empty one.
char *version_get(char *buf, const char *release);
const char *version_getos(void);
