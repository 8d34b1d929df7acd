// Version of this build: the release number, the full version text that the banner and
// the first line of every general log file show, the platform text, and the banner that
// --version and --help print.
#pragma once

#define ZOV_RELEASE "8.0.15"
#define ZOV_PRODUCT "QUILLON"

// Size of the caller's buffer for version_get.
#define VERSION_BUFSIZE 256

// Writes "<release>.<build id>/<build date>" into buf (VERSION_BUFSIZE bytes; longer text
// is cut) and returns buf. A NULL release counts as an empty one.
char *version_get(char *buf, const char *release);
const char *version_getos(void);

// Prints "<product> <version> (<platform>)" between two lines of dashes of its length.
void version_info2(const char *product, const char *release);
// The banner of this product and release.
void version_info(void);
